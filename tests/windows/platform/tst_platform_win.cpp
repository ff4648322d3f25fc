// The Windows side of the platform layer, run under Wine (scripts/windows-test): core
// configurations written with an access list of their own, and children that start
// suspended until they are in the job object.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "child_process.h"
#include "owner_only_file.h"

namespace {

// The DACL of PATH in SDDL ("D:P(A;;FA;;;SY)…"), or why it cannot be read.
QString daclOf(const QString& path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
    const DWORD status = GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                               nullptr, nullptr, nullptr, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        return QStringLiteral("GetNamedSecurityInfo error %1").arg(status);
    }
    wchar_t* text = nullptr;
    QString sddl;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr)) {
        sddl = QString::fromWCharArray(text);
        LocalFree(text);
    }
    LocalFree(descriptor);
    return sddl;
}

bool underWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

QString currentUserSid()
{
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    BYTE buffer[256];
    DWORD size = sizeof buffer;
    QString sid;
    if (GetTokenInformation(token, TokenUser, buffer, size, &size)) {
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
            sid = QString::fromWCharArray(text);
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return sid;
}

}  // namespace

class TestPlatformWin : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

private slots:
    // A new file and one that replaces a file everyone could read both end up with the
    // protected list of three: this user, SYSTEM and Administrators.
    void ownerOnlyFileHasItsOwnAccessList_data()
    {
        QTest::addColumn<bool>("replacesReadableFile");
        QTest::newRow("new file") << false;
        QTest::newRow("replaces a file everyone reads") << true;
    }

    void ownerOnlyFileHasItsOwnAccessList()
    {
        QFETCH(bool, replacesReadableFile);
        const QString path = _dir.filePath(replacesReadableFile ? "replaced.json" : "new.json");
        if (replacesReadableFile) {
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old");
            old.close();
            const std::wstring file = QDir::toNativeSeparators(path).toStdWString();
            PSECURITY_DESCRIPTOR open = nullptr;
            QVERIFY(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;FA;;;WD)", SDDL_REVISION_1, &open,
                                                                         nullptr));
            QVERIFY(SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, open));
            LocalFree(open);
            QVERIFY2(daclOf(path).contains("WD"), qPrintable(daclOf(path)));
        }

        QCOMPARE(platform::writeOwnerOnlyFile(path, "{\"secret\": 1}"), QString());
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), QByteArray("{\"secret\": 1}"));
        written.close();

        // Nobody but this user (and SYSTEM, Administrators) is let in.
        const QString dacl = daclOf(path);
        for (const char* everyone : {";;;WD)", ";;;BU)", ";;;AU)", ";;;IU)"}) {
            QVERIFY2(!dacl.contains(everyone), qPrintable(dacl));
        }
        QVERIFY2(dacl.contains(";;;" + currentUserSid() + ")"), qPrintable(dacl));
        QVERIFY(!QFile::exists(path + ".new"));
        if (underWine() && !dacl.startsWith("D:P")) {
            // Wine keeps a file's access list as its Unix mode bits: it can show who is let
            // in, not that the list is protected nor the Administrators entry.
            qInfo("NOT JUDGED: the protected DACL with SYSTEM, Administrators and the user (Wine: %s)",
                  qPrintable(dacl));
            return;
        }
        QVERIFY2(dacl.startsWith("D:P"), qPrintable(dacl));
        QVERIFY2(dacl.contains(";;;SY)") && dacl.contains(";;;BA)"), qPrintable(dacl));
        QCOMPARE(dacl.count("(A;"), 3);
    }

    // A prepared child does nothing until it is resumed.
    void preparedChildRunsOnlyWhenResumed()
    {
        const QString marker = _dir.filePath("ran.txt");
        QProcess child;
        platform::prepareChildProcess(child);
        // cmd parses its own command line: the redirection goes as written.
        child.setProgram("cmd.exe");
        child.setNativeArguments("/c echo ran>\"" + QDir::toNativeSeparators(marker) + "\"");
        child.start();
        QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
        QTest::qWait(1500);
        QVERIFY2(!QFile::exists(marker), "the child ran before it was resumed");
        QCOMPARE(child.state(), QProcess::Running);

        QCOMPARE(platform::resumeChildProcess(child.processId()), QString());
        QVERIFY(child.waitForFinished(15000));
        QVERIFY(QFile::exists(marker));
    }

    void resumingNothingIsAnError()
    {
        QVERIFY(!platform::resumeChildProcess(0x7ffffff0).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPlatformWin)
#include "tst_platform_win.moc"

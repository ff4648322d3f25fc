#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "dll.h"

// The binding against libraries that are missing or incomplete; the complete library is
// exercised by the native integration tests.
class TestDll : public QObject {
    Q_OBJECT

private:
    QString _defaultPath;
    QString _startDirectory;
    QTemporaryDir _dir;

    template <typename Call>
    static QString raisedText(Call call)
    {
        try {
            call();
        } catch (const DllError& error) {
            return QString::fromUtf8(error.what());
        }
        return QStringLiteral("<nothing raised>");
    }

private slots:
    void initTestCase()
    {
        _defaultPath = Dll::libraryPath();
        _startDirectory = QDir::currentPath();
        QVERIFY(_dir.isValid());
    }

    void cleanup()
    {
        QDir::setCurrent(_startDirectory);
        Dll::setLibraryPath(_defaultPath);
    }

    void missingLibraryRaisesAtEachCall()
    {
        Dll::setLibraryPath(_dir.filePath("nowhere/libkorvavpn.so"));
        const QString text = raisedText([] { Dll::truncateDllLog(); });
        QVERIFY2(text.contains("could not be loaded"), qPrintable(text));
        QVERIFY2(text.contains("nowhere/libkorvavpn.so"), qPrintable(text));
        // Nothing is remembered from a failed load: every call reports it again.
        QVERIFY(raisedText([] { Dll::stopSingBox(); }).contains("could not be loaded"));
        QVERIFY(raisedText([] { Dll::setSystemProxy(std::nullopt); }).contains("could not be loaded"));
    }

    void missingExportRaisesAtThatCallOnly()
    {
        Dll::setLibraryPath(QStringLiteral(KORVA_PARTIAL_LIBRARY));
        QCOMPARE(Dll::checkFirewallRule(), QStringLiteral("partial library"));
        const QString text = raisedText([] { Dll::stopSingBox(); });
        QVERIFY2(text.contains("has no export StopSingBox"), qPrintable(text));
        QVERIFY(raisedText([] { Dll::assignToJobObject(42); }).contains("AssignToJobObject"));
        // The exports that exist keep working after a missing one.
        QCOMPARE(Dll::checkFirewallRule(), QStringLiteral("partial library"));
    }

    void relativePathUsesTheWorkingDirectoryAtFirstCall()
    {
        QVERIFY(QDir(_dir.path()).mkpath("lib_win"));
        const QString copy = _dir.filePath("lib_win/libkorvavpn.so");
        QFile::remove(copy);
        QVERIFY(QFile::copy(QStringLiteral(KORVA_PARTIAL_LIBRARY), copy));
        Dll::setLibraryPath(_defaultPath);
        QVERIFY(QDir::setCurrent(_dir.path()));
        QCOMPARE(Dll::checkFirewallRule(), QStringLiteral("partial library"));
    }
};

QTEST_GUILESS_MAIN(TestDll)
#include "tst_dll.moc"

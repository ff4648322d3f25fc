#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "installer_runner.h"
#include "installer_signature.h"
#include "run_task.h"
#include "test_pe.h"
#include "update_download.h"

namespace {

// What `osslsigncode verify` prints for a good signature (shortened).
QString verifiedOutput(const QString& subject)
{
    return QStringLiteral(
               "PE checksum   : 0000D14D\n\n"
               "Signature Index: 0  (Primary Signature)\n\n"
               "Signer's certificate:\n"
               "\t------------------\n"
               "\tSigner #0:\n"
               "\t\tSubject: %1\n"
               "\t\tIssuer : /CN=Korva Test Code CA\n\n"
               "Signing certificate chain verified using:\n"
               "\t------------------\n"
               "\tSigner #1:\n"
               "\t\tSubject: /CN=Korva Test Code CA\n"
               "Signature verification: ok\n\nNumber of verified signatures: 1\nSucceeded\n")
        .arg(subject);
}

// Counts runs and answers each with RESULT.
struct RecordingRunner {
    int calls = 0;
    QStringList lastArguments;
    QString lastFile;
    InstallerRun result;

    InstallerRunner runner()
    {
        return [this](const QString& file, const QStringList& arguments) -> QCoro::Task<InstallerRun> {
            ++calls;
            lastFile = file;
            lastArguments = arguments;
            co_return result;
        };
    }
};

}  // namespace

class TestUpdateState : public QObject {
    Q_OBJECT

private slots:
    void barCells_data()
    {
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("filled");
        QTest::addColumn<int>("empty");
        QTest::newRow("nothing yet") << 0 << 0 << 20;
        QTest::newRow("one percent starts a cell") << 1 << 1 << 20;
        QTest::newRow("five") << 5 << 1 << 19;
        QTest::newRow("forty, on a cell border") << 40 << 8 << 12;
        QTest::newRow("forty-two, between borders") << 42 << 9 << 12;
        QTest::newRow("ninety-nine") << 99 << 20 << 1;
        QTest::newRow("complete") << 100 << 20 << 0;
        QTest::newRow("above 100 draws a full bar") << 130 << 20 << 0;
        QTest::newRow("negative draws an empty bar") << -4 << 0 << 20;
    }

    void barCells()
    {
        QFETCH(int, percent);
        QFETCH(int, filled);
        QFETCH(int, empty);
        const auto cells = UpdateDownload::barCells(percent);
        QCOMPARE(cells.filled, filled);
        QCOMPARE(cells.empty, empty);
    }

    void percentOf_data()
    {
        QTest::addColumn<qint64>("progress");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("percent");
        QTest::newRow("start") << qint64(0) << qint64(1000) << 0;
        QTest::newRow("truncated, not rounded") << qint64(2) << qint64(3) << 66;
        QTest::newRow("complete") << qint64(1000) << qint64(1000) << 100;
        QTest::newRow("unknown size") << qint64(5000) << UpdateDownload::unknownSize << 0;
        QTest::newRow("zero size") << qint64(10) << qint64(0) << 0;
        QTest::newRow("more than announced") << qint64(1500) << qint64(1000) << 100;
        QTest::newRow("large file without overflow") << qint64(3'000'000'000) << qint64(6'000'000'000) << 50;
    }

    void percentOf()
    {
        QFETCH(qint64, progress);
        QFETCH(qint64, total);
        QFETCH(int, percent);
        QCOMPARE(UpdateDownload::percentOf(progress, total), percent);
    }

    void announcedSize_data()
    {
        QTest::addColumn<QByteArray>("contentLength");
        QTest::addColumn<QByteArray>("contentEncoding");
        QTest::addColumn<qint64>("size");
        QTest::newRow("plain") << QByteArray("1234") << QByteArray() << qint64(1234);
        QTest::newRow("identity encoding") << QByteArray("1234") << QByteArray("identity") << qint64(1234);
        QTest::newRow("no content-length") << QByteArray() << QByteArray() << UpdateDownload::unknownSize;
        QTest::newRow("gzip") << QByteArray("1234") << QByteArray("gzip") << UpdateDownload::unknownSize;
        QTest::newRow("deflate") << QByteArray("1234") << QByteArray("deflate") << UpdateDownload::unknownSize;
        QTest::newRow("compress, upper case") << QByteArray("1234") << QByteArray("Compress") << UpdateDownload::unknownSize;
        QTest::newRow("not a number") << QByteArray("12ab") << QByteArray() << UpdateDownload::unknownSize;
        QTest::newRow("negative") << QByteArray("-5") << QByteArray() << UpdateDownload::unknownSize;
    }

    void announcedSize()
    {
        QFETCH(QByteArray, contentLength);
        QFETCH(QByteArray, contentEncoding);
        QFETCH(qint64, size);
        QCOMPARE(UpdateDownload::announcedSize(contentLength, contentEncoding), size);
    }

    void markerTail_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("tail");
        QTest::newRow("usual offer")
            << "https://cdn.korva.example/v/1.4.23/WINDOWS_KorvaVPN_1.4.23_setup.exe"
            << "WINDOWS_KorvaVPN_1.4.23_setup.exe";
        QTest::newRow("from the first marker on")
            << "https://x.example/WINDOWS_KorvaVPN/WINDOWS_KorvaVPN_2.exe?t=1"
            << "WINDOWS_KorvaVPN/WINDOWS_KorvaVPN_2.exe?t=1";
        QTest::newRow("no marker") << "https://x.example/setup.exe" << "";
        QTest::newRow("marker in another case is not the marker")
            << "https://x.example/windows_korvavpn.exe" << "";
    }

    void markerTail()
    {
        QFETCH(QString, url);
        QFETCH(QString, tail);
        QCOMPARE(UpdateDownload::markerTail(url), tail);
    }

    void signerFromVerifyOutput_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("signer");  // "<none>" for none
        QTest::newRow("organisation and common name")
            << verifiedOutput("/O=Korva/CN=Korva VPN Example Publisher") << "Korva VPN Example Publisher";
        QTest::newRow("common name followed by other parts")
            << verifiedOutput("/CN=Korva VPN Example Publisher/emailAddress=a@b.example")
            << "Korva VPN Example Publisher";
        QTest::newRow("no common name") << verifiedOutput("/O=Korva") << "<none>";
        QTest::newRow("a second CN hidden in a value is refused")
            << verifiedOutput("/O=x/CN=Korva VPN Example Publisher/CN=Evil") << "<none>";
        QTest::newRow("no signer section")
            << QString("No signature found\nFailed\n") << "<none>";
        QTest::newRow("only the chain's subjects")
            << QString("Signing certificate chain verified using:\n\t\tSubject: /CN=Korva Test Code CA\n")
            << "<none>";
    }

    void signerFromVerifyOutput()
    {
        QFETCH(QString, output);
        QFETCH(QString, signer);
        const auto found = InstallerSignature::signerFromVerifyOutput(output);
        QCOMPARE(found.value_or("<none>"), signer);
    }

    void verdictForSigner_data()
    {
        QTest::addColumn<QString>("signer");
        QTest::addColumn<bool>("valid");
        QTest::newRow("the publisher") << "Korva VPN Example Publisher" << true;
        QTest::newRow("another publisher") << "Someone Else Ltd" << false;
        QTest::newRow("different case") << "korva vpn example publisher" << false;
        QTest::newRow("a longer name") << "Korva VPN Example Publisher Ltd" << false;
    }

    void verdictForSigner()
    {
        QFETCH(QString, signer);
        QFETCH(bool, valid);
        const InstallerSignature signature("Korva VPN Example Publisher");
        const SignatureVerdict verdict = signature.verdictForSigner(signer);
        QCOMPARE(verdict.valid, valid);
        QCOMPARE(verdict.description.isEmpty(), valid);
        if (!valid) {
            QVERIFY(verdict.description.contains(signer));
        }
        QVERIFY(!signature.verdictForSigner(std::nullopt).valid);
    }

    void runProgram_data()
    {
        QTest::addColumn<QString>("exitCode");
        QTest::addColumn<QByteArray>("standardError");
        QTest::newRow("success") << "0" << QByteArray();
        QTest::newRow("exit code 3") << "3" << QByteArray();
        QTest::newRow("error output") << "0" << QByteArray("disk full");
    }

    // The runner that production uses on Windows, with a real program standing in.
    void runProgram()
    {
        QFETCH(QString, exitCode);
        QFETCH(QByteArray, standardError);
        QTemporaryDir dir;
        const QString installer = dir.filePath("update.exe");
        QFile file(installer);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(minimalPeFile());
        file.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KORVA_FAKE_INSTALLER_RECORD", dir.filePath("record"));
        environment.insert("KORVA_FAKE_INSTALLER_EXIT", exitCode);
        if (!standardError.isEmpty()) {
            environment.insert("KORVA_FAKE_INSTALLER_STDERR", QString::fromUtf8(standardError));
        }
        const InstallerRun run = runTask(
            ::runProgram(KORVA_FAKE_INSTALLER, {installer, "/s"}, environment));
        QVERIFY(run.started);
        QVERIFY(!run.crashed);
        QCOMPARE(run.exitCode, exitCode.toInt());
        QCOMPARE(run.standardError, standardError);

        QFile record(dir.filePath("record"));
        QVERIFY(record.open(QIODevice::ReadOnly));
        QCOMPARE(record.readAll(), (installer + "\n/s\n").toUtf8());
    }

    void runProgramThatCannotStart()
    {
        QTemporaryDir dir;
        const InstallerRun run = runTask(::runProgram(dir.filePath("missing.exe"), {"/s"}));
        QVERIFY(!run.started);
        QVERIFY(!run.error.isEmpty());
    }

    void linuxRunnerDoesNotExecuteWindowsInstallers()
    {
#ifdef Q_OS_WIN
        QSKIP("Windows runs installers");
#else
        QTemporaryDir dir;
        const QString path = dir.filePath("update.exe");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(minimalPeFile());
        file.close();
        const InstallerRun run = runTask(platformInstallerRunner()(path, {"/s"}));
        QVERIFY(!run.started);
        QCOMPARE(run.error, QString("a Windows installer cannot be run on this system"));
#endif
    }

    void leftoverInstallerNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("leftover");
        QTest::newRow("the old single file") << "update.exe" << true;
        QTest::newRow("one download's file") << "update-4242-3.exe" << true;
        QTest::newRow("upper case, as Windows may report it") << "UPDATE-1-1.EXE" << true;
        QTest::newRow("no download number") << "update-4242.exe" << false;
        QTest::newRow("letters for numbers") << "update-a-1.exe" << false;
        QTest::newRow("another program") << "myupdate.exe" << false;
        QTest::newRow("another extension") << "update-1-1.exe.log" << false;
    }

    // What the start-up clean-up removes: only files that a download names.
    void leftoverInstallerNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, leftover);
        QCOMPARE(UpdateDownload::isLeftoverInstallerName(name), leftover);
    }

    void dismissKeepsTransfersButClosesOnce()
    {
        UpdateDownload download("https://cdn.korva.example/WINDOWS_KorvaVPN.exe");
        QSignalSpy changed(&download, &UpdateDownload::changed);
        QVERIFY(download.isOpen());
        download.dismiss();
        download.dismiss();
        QCOMPARE(changed.size(), 1);
        QVERIFY(!download.isOpen());
        QCOMPARE(download.outcome(), UpdateDownload::Outcome::closed);
        QVERIFY(download.errorText().isEmpty());
    }

    void cancelClosesWithoutErrorText()
    {
        UpdateDownload download("https://cdn.korva.example/WINDOWS_KorvaVPN.exe");
        download.cancel();
        QVERIFY(!download.isOpen());
        QVERIFY(download.isCancelled());
        QCOMPARE(download.outcome(), UpdateDownload::Outcome::cancelled);
        QVERIFY(download.errorText().isEmpty());
    }

    void candelShowsTextOnlyWhileOpen()
    {
        UpdateDownload download("https://cdn.korva.example/WINDOWS_KorvaVPN.exe");
        download.candel("first");
        QCOMPARE(download.errorText(), QString("first"));
        download.candel("second");
        QCOMPARE(download.errorText(), QString("first"));

        UpdateDownload dismissed("https://cdn.korva.example/WINDOWS_KorvaVPN.exe");
        dismissed.dismiss();
        dismissed.candel("late failure");
        QVERIFY(dismissed.errorText().isEmpty());
    }

    void runUpdateRules_data()
    {
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<QString>("before");  // "", "cancel", "dismiss"
        QTest::addColumn<bool>("started");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("standardError");
        QTest::addColumn<int>("runs");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<bool>("open");

        QTest::newRow("success keeps the dialog open")
            << true << "" << true << 0 << QByteArray() << 1 << "" << true;
        QTest::newRow("exit code 3")
            << true << "" << true << 3 << QByteArray() << 1
            << "Error: run update failed. Exit code: 3" << false;
        QTest::newRow("negative exit code")
            << true << "" << true << -1 << QByteArray() << 1
            << "Error: run update failed. Exit code: -1" << false;
        QTest::newRow("error output with exit code 0")
            << true << "" << true << 0 << QByteArray("warning") << 1
            << "Error: run update failed" << false;
        QTest::newRow("cannot be started")
            << true << "" << false << 0 << QByteArray() << 1
            << "Run update unknown error: no such program" << false;
        QTest::newRow("file missing")
            << false << "" << true << 0 << QByteArray() << 0 << "Update file not found" << false;
        QTest::newRow("cancelled first")
            << true << "cancel" << true << 0 << QByteArray() << 0 << "" << false;
        QTest::newRow("dismissed first")
            << true << "dismiss" << true << 0 << QByteArray() << 0 << "" << false;
    }

    void runUpdateRules()
    {
        QFETCH(bool, fileExists);
        QFETCH(QString, before);
        QFETCH(bool, started);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, standardError);
        QFETCH(int, runs);
        QFETCH(QString, errorText);
        QFETCH(bool, open);

        QTemporaryDir dir;
        RecordingRunner runner;
        runner.result.started = started;
        runner.result.exitCode = exitCode;
        runner.result.standardError = standardError;
        if (!started) {
            runner.result.error = "no such program";
        }
        UpdateDownload download("https://cdn.korva.example/WINDOWS_KorvaVPN.exe",
                                {dir.path(), runner.runner(), QString()});
        if (fileExists) {
            QFile file(download.installerPath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(minimalPeFile());
        }
        if (before == "cancel") {
            download.cancel();
        } else if (before == "dismiss") {
            download.dismiss();
        }
        runTask(download.runUpdate());
        QCOMPARE(runner.calls, runs);
        if (runs > 0) {
            QCOMPARE(runner.lastFile, download.installerPath());
            QCOMPARE(runner.lastArguments, QStringList{"/s"});
        }
        QCOMPARE(download.errorText(), errorText);
        QCOMPARE(download.isOpen(), open);
    }
};

QTEST_GUILESS_MAIN(TestUpdateState)
#include "tst_update_state.moc"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "code_signing.h"
#include "installer_signature.h"
#include "run_task.h"
#include "test_pe.h"

namespace {

const QString publisher = QStringLiteral("Korva VPN Example Publisher");

}  // namespace

// The signature check on this host: the real osslsigncode against files signed at test time.
class TestInstallerSignature : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TestCodeSigning> _signing;
    QTemporaryDir _dir;

    QString write(const QString& name, const QByteArray& content)
    {
        const QString path = _dir.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
            return QString();
        }
        return path;
    }

private slots:
    void initTestCase()
    {
        _signing = std::make_unique<TestCodeSigning>(publisher);
        QVERIFY2(_signing->error().isEmpty(), qPrintable(_signing->error()));
    }

    void check_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("description");  // a part of it

        QTest::newRow("signed by the publisher") << "publisher" << true << "";
        QTest::newRow("signed by another publisher")
            << "other" << false << "signed by \"Someone Else Ltd\", not by the expected publisher";
        // The reasons name the cause with osslsigncode 2.5 (Debian 12) as with 2.9.
        QTest::newRow("publisher name from an untrusted CA")
            << "untrusted" << false
            << "signature verification failed: the signer's certificate is not trusted: unable "
               "to get local issuer certificate";
        QTest::newRow("unsigned") << "unsigned" << false
                                  << "signature verification failed: No signature found";
        QTest::newRow("changed after signing")
            << "tampered" << false
            << "signature verification failed: the file was changed after it was signed";
        QTest::newRow("an error page instead of a program")
            << "html" << false << "signature verification failed: the file is not a signed program";
        QTest::newRow("missing file") << "missing" << false
                                      << "signature verification failed: the file cannot be opened";
    }

    void check()
    {
        QFETCH(QString, kind);
        QFETCH(bool, valid);
        QFETCH(QString, description);

        const QByteArray pe = minimalPeFile("installer " + kind.toUtf8());
        QByteArray content;
        if (kind == "publisher") {
            content = _signing->sign(pe, TestCodeSigning::Signer::publisher);
        } else if (kind == "other") {
            content = _signing->sign(pe, TestCodeSigning::Signer::otherPublisher);
        } else if (kind == "untrusted") {
            content = _signing->sign(pe, TestCodeSigning::Signer::untrustedIssuer);
        } else if (kind == "unsigned") {
            content = pe;
        } else if (kind == "tampered") {
            content = _signing->sign(pe, TestCodeSigning::Signer::publisher);
            content[0x200 + 20] = 'X';  // inside the signed section data
        } else if (kind == "html") {
            content = "<html><body>Not Found</body></html>";
        }
        QVERIFY2(_signing->error().isEmpty(), qPrintable(_signing->error()));
        const QString path = kind == "missing" ? _dir.filePath("missing.exe")
                                               : write(kind + ".exe", content);
        QVERIFY(!path.isEmpty());

        const InstallerSignature signature(publisher, _signing->caPath());
        const SignatureVerdict verdict = runTask(signature.check(path));
        QCOMPARE(verdict.valid, valid);
        QVERIFY2(verdict.description.contains(description), qPrintable(verdict.description));
        QCOMPARE(verdict.description.isEmpty(), valid);
    }

    // The trusted CA is a setting, not a switch that turns checking off: the same file fails
    // against the system bundle, which does not hold the test CA.
    void trustComesFromTheCaFile()
    {
        const QString path = write("system.exe", _signing->sign(minimalPeFile("system"),
                                                               TestCodeSigning::Signer::publisher));
        QVERIFY(!path.isEmpty());
        const InstallerSignature systemTrust(publisher);
        QCOMPARE(systemTrust.trustedCaFile(), InstallerSignature::systemCaBundle());
        QVERIFY(!runTask(systemTrust.check(path)).valid);
        QVERIFY(runTask(InstallerSignature(publisher, _signing->caPath()).check(path)).valid);
    }
};

QTEST_GUILESS_MAIN(TestInstallerSignature)
#include "tst_installer_signature.moc"

#include "code_signing.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>

namespace {

const char* leafExtensions =
    "[korva_leaf]\n"
    "basicConstraints = critical, CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = codeSigning\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid\n";

}  // namespace

TestCodeSigning::TestCodeSigning(QString publisher)
    : _temporary(std::make_unique<QTemporaryDir>()), _publisher(std::move(publisher))
{
    if (!_temporary->isValid()) {
        _error = QStringLiteral("cannot create a temporary folder");
        return;
    }
    _folder = _temporary->path();
    make();
}

TestCodeSigning::TestCodeSigning(QString publisher, const QString& folder, int validDays)
    : _folder(folder), _validDays(validDays), _publisher(std::move(publisher))
{
    if (!QDir().mkpath(_folder)) {
        _error = QStringLiteral("cannot create ") + _folder;
        return;
    }
    make();
}

void TestCodeSigning::make()
{
    QFile extensions(filePath("leaf.ext"));
    if (!extensions.open(QIODevice::WriteOnly) || extensions.write(leafExtensions) < 0) {
        _error = QStringLiteral("cannot write leaf.ext");
        return;
    }
    extensions.close();
    // RSA keys, as publishers' code-signing certificates have: Wine's WinVerifyTrust cannot
    // check an ECDSA signature (TRUST_E_CERT_SIGNATURE), so the Windows suite's self-update
    // needs them. A folder made with other keys is made again.
    const QList<QSslCertificate> ca = QSslCertificate::fromPath(caPath(), QSsl::Pem);
    if (!ca.isEmpty() && ca.first().publicKey().algorithm() != QSsl::Rsa) {
        for (const QString& name : QDir(_folder).entryList(
                 {QStringLiteral("*.pem"), QStringLiteral("*.key"), QStringLiteral("*.csr"), QStringLiteral("*.srl")},
                 QDir::Files)) {
            QFile::remove(filePath(name));
        }
    }
    (void)(makeCa("ca") && makeCa("rogue-ca") && makeLeaf("publisher", _publisher, "ca") &&
           makeLeaf("other", otherPublisherName(), "ca") &&
           makeLeaf("untrusted", _publisher, "rogue-ca"));
}

QString TestCodeSigning::filePath(const QString& name) const
{
    return QDir(_folder).filePath(name);
}

QString TestCodeSigning::caPath() const
{
    return filePath("ca.pem");
}

QString TestCodeSigning::caKeyPath() const
{
    return filePath("ca.key");
}

bool TestCodeSigning::run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(_folder);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        _error = program + ' ' + arguments.join(' ') + ": " +
                 QString::fromUtf8(process.readAllStandardError()) + process.errorString();
        return false;
    }
    return true;
}

bool TestCodeSigning::makeCa(const QString& name)
{
    if (QFile::exists(filePath(name + ".pem")) && QFile::exists(filePath(name + ".key"))) {
        return true;
    }
    return run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                           "-out", name + ".pem", "-subj", "/CN=Korva Test " + name, "-days",
                           QString::number(_validDays),
                           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
}

bool TestCodeSigning::makeLeaf(const QString& name, const QString& commonName, const QString& ca)
{
    if (QFile::exists(filePath(name + ".pem")) && QFile::exists(filePath(name + ".key"))) {
        return true;
    }
    return run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                           "/O=Korva Tests/CN=" + commonName}) &&
           run("openssl", {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                           ca + ".key", "-CAcreateserial", "-days",
                           QString::number(std::max(1, _validDays - 1)), "-extfile", "leaf.ext",
                           "-extensions", "korva_leaf", "-out", name + ".pem"});
}

QByteArray TestCodeSigning::sign(const QByteArray& peFile, Signer signer)
{
    if (!_error.isEmpty()) {
        return QByteArray();
    }
    const QString name = signer == Signer::publisher        ? QStringLiteral("publisher")
                         : signer == Signer::otherPublisher ? QStringLiteral("other")
                                                            : QStringLiteral("untrusted");
    const QString in = filePath(QStringLiteral("in-%1.exe").arg(_signed));
    const QString out = filePath(QStringLiteral("out-%1.exe").arg(_signed));
    QFile::remove(out);  // osslsigncode does not overwrite
    ++_signed;
    QFile input(in);
    if (!input.open(QIODevice::WriteOnly) || input.write(peFile) != peFile.size()) {
        _error = QStringLiteral("cannot write ") + in;
        return QByteArray();
    }
    input.close();
    if (!run("osslsigncode", {"sign", "-certs", name + ".pem", "-key", name + ".key", "-h",
                              "sha256", "-in", in, "-out", out})) {
        return QByteArray();
    }
    QFile output(out);
    return output.open(QIODevice::ReadOnly) ? output.readAll() : QByteArray();
}

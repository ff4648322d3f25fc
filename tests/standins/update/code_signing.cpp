#include "code_signing.h"

#include <QFile>
#include <QProcess>

namespace {

const char* leafExtensions =
    "[korva_leaf]\n"
    "basicConstraints = critical, CA:FALSE\n"
    "keyUsage = critical, digitalSignature\n"
    "extendedKeyUsage = codeSigning\n"
    "subjectKeyIdentifier = hash\n"
    "authorityKeyIdentifier = keyid\n";

}  // namespace

TestCodeSigning::TestCodeSigning(QString publisher) : _publisher(std::move(publisher))
{
    if (!_dir.isValid()) {
        _error = QStringLiteral("cannot create a temporary folder");
        return;
    }
    QFile extensions(_dir.filePath("leaf.ext"));
    if (!extensions.open(QIODevice::WriteOnly) || extensions.write(leafExtensions) < 0) {
        _error = QStringLiteral("cannot write leaf.ext");
        return;
    }
    extensions.close();
    (void)(makeCa("ca") && makeCa("rogue-ca") && makeLeaf("publisher", _publisher, "ca") &&
           makeLeaf("other", otherPublisherName(), "ca") &&
           makeLeaf("untrusted", _publisher, "rogue-ca"));
}

QString TestCodeSigning::caPath() const
{
    return _dir.filePath("ca.pem");
}

bool TestCodeSigning::run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setWorkingDirectory(_dir.path());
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
    return run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key",
                           "-out", name + ".pem", "-subj", "/CN=Korva Test " + name, "-days", "3",
                           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
}

bool TestCodeSigning::makeLeaf(const QString& name, const QString& commonName, const QString& ca)
{
    return run("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                           "/O=Korva Tests/CN=" + commonName}) &&
           run("openssl", {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                           ca + ".key", "-CAcreateserial", "-days", "2", "-extfile", "leaf.ext",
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
    const QString in = _dir.filePath(QStringLiteral("in-%1.exe").arg(_signed));
    const QString out = _dir.filePath(QStringLiteral("out-%1.exe").arg(_signed));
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

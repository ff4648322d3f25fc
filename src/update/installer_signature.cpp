#include "installer_signature.h"

#include <QRegularExpression>
#include <QStringList>

InstallerSignature::InstallerSignature(QString publisher, QString trustedCaFile)
    : _publisher(std::move(publisher)),
      _trustedCaFile(trustedCaFile.isEmpty() ? systemCaBundle() : std::move(trustedCaFile))
{
}

std::optional<QString> InstallerSignature::signerFromVerifyOutput(const QString& output)
{
    // The first "Subject:" after "Signer's certificate:" belongs to the primary signature's
    // signer, printed as "/K=V/K=V". A value may itself contain "/CN=", so a subject with
    // more than one common name is refused rather than guessed at.
    const QStringList lines = output.split(QLatin1Char('\n'));
    qsizetype i = 0;
    while (i < lines.size() && lines[i].trimmed() != QLatin1String("Signer's certificate:")) {
        ++i;
    }
    for (; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (!line.startsWith(QLatin1String("Subject:"))) {
            continue;
        }
        const QString subject = line.mid(int(qstrlen("Subject:"))).trimmed();
        const QLatin1String key("/CN=");
        const qsizetype at = subject.indexOf(key);
        if (at < 0 || subject.indexOf(key, at + 1) >= 0) {
            return std::nullopt;
        }
        QString name = subject.mid(at + key.size());
        const qsizetype next = name.indexOf(QRegularExpression(QStringLiteral("/[A-Za-z.0-9]+=")));
        if (next >= 0) {
            name.truncate(next);
        }
        return name;
    }
    return std::nullopt;
}

SignatureVerdict InstallerSignature::verdictForSigner(const std::optional<QString>& signer) const
{
    if (!signer || signer->isEmpty()) {
        return {false, QStringLiteral("the signer's name cannot be read from the signature")};
    }
    if (*signer != _publisher) {
        return {false, QStringLiteral("the file is signed by \"%1\", not by the expected publisher")
                           .arg(*signer)};
    }
    return {true, QString()};
}

#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

/// A throw-away Authenticode setup for tests, made with openssl in a temporary folder:
/// a test CA, a code-signing certificate for the publisher name given, one for another
/// publisher, and one for the publisher name issued by a CA nobody trusts.
class TestCodeSigning {
public:
    enum class Signer { publisher, otherPublisher, untrustedIssuer };

    explicit TestCodeSigning(QString publisher);

    /// Empty when everything was made; otherwise what failed.
    const QString& error() const { return _error; }
    /// The PEM file of the trusted test CA.
    QString caPath() const;
    const QString& publisher() const { return _publisher; }
    static QString otherPublisherName() { return QStringLiteral("Someone Else Ltd"); }

    /// PE_FILE signed by SIGNER with osslsigncode; empty on failure (see error()).
    QByteArray sign(const QByteArray& peFile, Signer signer);

private:
    bool run(const QString& program, const QStringList& arguments);
    bool makeCa(const QString& name);
    bool makeLeaf(const QString& name, const QString& commonName, const QString& ca);

    QTemporaryDir _dir;
    QString _publisher;
    QString _error;
    int _signed = 0;
};

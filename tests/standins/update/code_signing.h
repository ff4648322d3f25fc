#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

/// A throw-away Authenticode setup for tests, made with openssl in a temporary folder:
/// a test CA, a code-signing certificate for the publisher name given, one for another
/// publisher, and one for the publisher name issued by a CA nobody trusts.
class TestCodeSigning {
public:
    enum class Signer { publisher, otherPublisher, untrustedIssuer };

    explicit TestCodeSigning(QString publisher);
    /// The same setup kept in FOLDER (made when missing) with certificates valid for
    /// VALID_DAYS; files already there are used as they are, so a later run signs with the
    /// same CA. The private keys stay in FOLDER.
    TestCodeSigning(QString publisher, const QString& folder, int validDays);

    /// Empty when everything was made; otherwise what failed.
    const QString& error() const { return _error; }
    /// The PEM file of the trusted test CA, and its private key.
    QString caPath() const;
    QString caKeyPath() const;
    const QString& publisher() const { return _publisher; }
    static QString otherPublisherName() { return QStringLiteral("Someone Else Ltd"); }

    /// PE_FILE signed by SIGNER with osslsigncode; empty on failure (see error()).
    QByteArray sign(const QByteArray& peFile, Signer signer);

private:
    void make();
    bool run(const QString& program, const QStringList& arguments);
    bool makeCa(const QString& name);
    bool makeLeaf(const QString& name, const QString& commonName, const QString& ca);
    QString filePath(const QString& name) const;

    std::unique_ptr<QTemporaryDir> _temporary;
    QString _folder;
    int _validDays = 3;
    QString _publisher;
    QString _error;
    int _signed = 0;
};

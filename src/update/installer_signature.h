#pragma once

#include <optional>

#include <QString>
#include <qcoro/qcorotask.h>

/// The result of one signature check.
struct SignatureVerdict {
    bool valid = false;
    QString description;  // why the check failed; empty when valid
};

/// Checks that an installer carries a valid Authenticode signature by an expected publisher.
/// Windows asks WinVerifyTrust and reads the signer's name from its certificate; other hosts
/// run `osslsigncode verify` against a file of trusted CA certificates.
class InstallerSignature {
public:
    /// PUBLISHER is the signer's name the file must carry. TRUSTED_CA_FILE (PEM) is the trust
    /// store of hosts without a native Authenticode check; empty means the system bundle.
    explicit InstallerSignature(QString publisher, QString trustedCaFile = QString());

    const QString& publisher() const { return _publisher; }
    const QString& trustedCaFile() const { return _trustedCaFile; }

    /// Checks the file at PATH. HANDLE, when given, is the platform handle of that file held
    /// open by the caller (InstallerLock::nativeHandle()); where the platform's check takes a
    /// handle it reads the file through it, so it checks the bytes the caller holds.
    QCoro::Task<SignatureVerdict> check(QString path, qintptr handle = -1) const;

    /// The system's bundle of trusted CA certificates on hosts without WinVerifyTrust.
    static QString systemCaBundle();

    /// The primary signer's common name in the text that `osslsigncode verify` prints, or
    /// none when there is none or it cannot be read unambiguously.
    static std::optional<QString> signerFromVerifyOutput(const QString& output);

    /// The verdict for a signature that verified with signer SIGNER.
    SignatureVerdict verdictForSigner(const std::optional<QString>& signer) const;

private:
    QString _publisher;
    QString _trustedCaFile;
};

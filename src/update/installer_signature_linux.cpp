#include "installer_signature.h"

#include <QRegularExpression>
#include <QStandardPaths>

#include "installer_runner.h"

namespace {

// The first line of the tool's error output says what failed ("No signature found"); an
// OpenSSL error line carries its reason after the last colon.
QString failureReason(const QByteArray& standardError)
{
    static const QRegularExpression opensslError(QStringLiteral("^[0-9A-F]+:error:"));
    for (const QString& line : QString::fromUtf8(standardError).split(QLatin1Char('\n'))) {
        QString text = line.trimmed();
        if (opensslError.match(text).hasMatch()) {
            text = text.mid(text.lastIndexOf(QLatin1Char(':')) + 1).trimmed();
        }
        if (!text.isEmpty()) {
            return text;
        }
    }
    return QStringLiteral("unknown reason");
}

}  // namespace

QString InstallerSignature::systemCaBundle()
{
    return QStringLiteral("/etc/ssl/certs/ca-certificates.crt");
}

QCoro::Task<SignatureVerdict> InstallerSignature::check(QString path) const
{
    // This object may be gone when the tool ends: keep what the verdict needs.
    const InstallerSignature self = *this;
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("osslsigncode"));
    if (tool.isEmpty()) {
        co_return SignatureVerdict{false, QStringLiteral("osslsigncode is not installed")};
    }
    // An argument vector, never a shell line: the path comes from outside.
    const QStringList arguments{QStringLiteral("verify"), QStringLiteral("-in"), path,
                                QStringLiteral("-CAfile"), self._trustedCaFile};
    const InstallerRun run = co_await runProgram(tool, arguments);
    if (!run.started) {
        co_return SignatureVerdict{false,
                                   QStringLiteral("osslsigncode could not be started: ") + run.error};
    }
    if (run.crashed || run.exitCode != 0) {
        co_return SignatureVerdict{false, QStringLiteral("signature verification failed: ") +
                                              failureReason(run.standardError)};
    }
    co_return self.verdictForSigner(signerFromVerifyOutput(QString::fromUtf8(run.standardOutput)));
}

#include "installer_signature.h"

#include <algorithm>

#include <QRegularExpression>
#include <QStandardPaths>

#include "installer_runner.h"

namespace {

// Why `osslsigncode verify` refused a file. Versions differ in which stream they use (2.5
// prints everything to standard output, 2.9 its errors to standard error) and in their
// wording, so both streams are searched for the evidence of each cause, most specific first.
// Only the explanation comes from here; the verdict is the tool's exit status.
QString failureReason(const QByteArray& standardError, const QByteArray& standardOutput)
{
    const QStringList lines = (QString::fromUtf8(standardError) + QLatin1Char('\n') +
                               QString::fromUtf8(standardOutput))
                                  .split(QLatin1Char('\n'));
    const auto anyLine = [&lines](const auto& predicate) {
        return std::any_of(lines.begin(), lines.end(), predicate);
    };
    const auto containing = [](const char* text) {
        return [text](const QString& line) {
            return line.contains(QLatin1String(text), Qt::CaseInsensitive);
        };
    };

    if (anyLine(containing("No signature found"))) {
        return QStringLiteral("No signature found");
    }
    // A certificate that does not chain to a trusted CA, or another OpenSSL failure: its reason
    // is the text after the last colon of OpenSSL's error line.
    static const QRegularExpression opensslError(QStringLiteral("^[0-9A-F]+:error:"));
    for (const QString& line : lines) {
        const QString text = line.trimmed();
        if (!opensslError.match(text).hasMatch()) {
            continue;
        }
        const QString reason = text.mid(text.lastIndexOf(QLatin1Char(':')) + 1).trimmed();
        if (text.contains(QLatin1String("verify error"), Qt::CaseInsensitive) &&
            !reason.isEmpty()) {
            return QStringLiteral("the signer's certificate is not trusted: ") + reason;
        }
    }
    if (anyLine([](const QString& line) {
            return line.contains(QLatin1String("message digest"), Qt::CaseInsensitive) &&
                   line.contains(QLatin1String("MISMATCH"));
        })) {
        return QStringLiteral("the file was changed after it was signed");
    }
    if (anyLine(containing("Failed to open file"))) {
        return QStringLiteral("the file cannot be opened");
    }
    if (anyLine(containing("Unrecognized file type")) ||
        anyLine(containing("unsupported input file type"))) {
        return QStringLiteral("the file is not a signed program");
    }
    for (const QString& line : lines) {
        const QString text = line.trimmed();
        const QString tail = text.mid(text.lastIndexOf(QLatin1Char(':')) + 1).trimmed();
        if (text.contains(QLatin1String("error"), Qt::CaseInsensitive) && !tail.isEmpty()) {
            return tail;
        }
    }
    return QStringLiteral("unknown reason");
}

}  // namespace

QString InstallerSignature::systemCaBundle()
{
    return QStringLiteral("/etc/ssl/certs/ca-certificates.crt");
}

QCoro::Task<SignatureVerdict> InstallerSignature::check(QString path, qintptr) const
{
    // osslsigncode opens the file by its path; the caller's read-only descriptor is all
    // this system offers against a change in between.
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
                                              failureReason(run.standardError, run.standardOutput)};
    }
    co_return self.verdictForSigner(signerFromVerifyOutput(QString::fromUtf8(run.standardOutput)));
}

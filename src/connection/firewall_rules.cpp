/*
 * Renews the firewall rule of each of two child programs, sing-box first and then xray. For each
 * one it asks the library whether a rule exists, deletes rules while the answer is "true" (at most
 * maxDeletions times), then adds a rule for the program's file under the working directory's
 * lib_win folder. Anything the calls raise becomes text, and any text containing "Error" goes to
 * the error sink. native() binds every call to Dll.
 */
#include "firewall_rules.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include <QDir>

#include "channels.h"
#include "child_process.h"
#include "dll.h"
#include "log.h"

namespace {

// One program's calls and wording, so that renew treats sing-box and xray alike.
struct Program {
    QString baseName;          // "sing-box", "xray"
    QString errorPrefix;       // wording of a raised error, for the check and the addition
    std::function<QString()> check;
    std::function<QString()> remove;
    std::function<QString(const QString&)> add;
};

// Returns the library's answer, or the prefix plus the raised message; a text containing "Error"
// is also shown, and since it is not "true" it ends renew's loop.
QString checkRule(const Program& program, const FirewallRules::ErrorSink& showError)
{
    QString text;
    try {
        text = program.check();
    } catch (const std::exception& error) {
        text = program.errorPrefix + QString::fromUtf8(error.what());
    }
    if (text.contains(QStringLiteral("Error"))) {
        showError(text);
    }
    return text;
}

// Without a working directory the reason is shown and no rule is added.
void addRule(const Program& program, const FirewallCalls& calls,
             const FirewallRules::ErrorSink& showError)
{
    QString error;
    const QString directory = calls.currentDirectory(&error);
    if (directory.isEmpty()) {
        showError(QStringLiteral("Error get current directory (): ") + error);
        return;
    }
    const QString path = QDir::toNativeSeparators(
        directory + QStringLiteral("/lib_win/") + platform::executableFileName(program.baseName));
    Log::log(QStringLiteral("CURRENT DIRECTORY: ") + path);

    QString text;
    try {
        text = program.add(path);
    } catch (const std::exception& raised) {
        text = program.errorPrefix + QString::fromUtf8(raised.what());
    }
    if (text.contains(QStringLiteral("Error"))) {
        showError(text);
    }
}

void renew(const Program& program, const FirewallCalls& calls,
           const FirewallRules::ErrorSink& showError)
{
    int deletions = 0;
    // Only an exact "true" continues; any other answer, an error included, stops deleting.
    while (checkRule(program, showError) == QStringLiteral("true")) {
        // Past the cap the loop stops, is logged, and a rule is still added.
        if (deletions == FirewallRules::maxDeletions) {
            Log::log(QStringLiteral("Firewall rule for %1 still reported after %2 deletions")
                         .arg(program.baseName)
                         .arg(deletions));
            break;
        }
        // A failed deletion is logged but still counted, so a library that keeps raising stops at
        // the cap.
        try {
            program.remove();
        } catch (const std::exception& error) {
            KORVA_DIAG() << "ERROR delete firewall rule for " + program.baseName + ": " +
                                QString::fromUtf8(error.what());
        }
        ++deletions;
    }
    addRule(program, calls, showError);
}

}  // namespace

FirewallCalls FirewallCalls::native()
{
    FirewallCalls calls;
    calls.checkFirewallRule = &Dll::checkFirewallRule;
    calls.checkXrayFirewallRule = &Dll::checkXrayFirewallRule;
    calls.deleteFirewallRule = &Dll::deleteFirewallRule;
    calls.deleteXrayFirewallRule = &Dll::deleteXrayFirewallRule;
    calls.addFirewallRule = &Dll::addFirewallRule;
    calls.addXrayFirewallRule = &Dll::addXrayFirewallRule;
    // The error_code overload reports failure without raising, as an empty text with the reason.
    calls.currentDirectory = [](QString* error) {
        std::error_code failure;
        const std::filesystem::path directory = std::filesystem::current_path(failure);
        if (failure) {
            *error = QString::fromStdString(failure.message());
            return QString();
        }
        return QString::fromStdU16String(directory.u16string());
    };
    return calls;
}

void FirewallRules::handleFirewallRules(const ErrorSink& showError, const FirewallCalls& calls)
{
    // Xray is renewed even when sing-box's renewal showed errors.
    renew({QStringLiteral("sing-box"), QStringLiteral("Error rule check func: "),
           calls.checkFirewallRule, calls.deleteFirewallRule, calls.addFirewallRule},
          calls, showError);
    renew({QStringLiteral("xray"), QStringLiteral("Error xray rule check func: "),
           calls.checkXrayFirewallRule, calls.deleteXrayFirewallRule, calls.addXrayFirewallRule},
          calls, showError);
}

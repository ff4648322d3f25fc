#include "program_install.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace e2e {

Install makeInstall(const QString& root, const QProcessEnvironment& session, bool withLibrary)
{
    Install install;
    install.root = root;
    install.home = root + "/home";
    const QString program = root + "/program";
    // Creating lib_win also creates program/ as its parent.
    QDir().mkpath(program + "/lib_win");
    QDir().mkpath(install.home + "/Documents");
    install.program = program + "/korva-vpn";
    // A copy, not a link: the program finds its folder from its own path.
    QFile::copy(QStringLiteral(KORVA_PROGRAM), install.program);
    // Gives the copy the built program's permissions, including the execute bits it needs to be
    // started.
    QFile::setPermissions(install.program, QFile::permissions(QStringLiteral(KORVA_PROGRAM)));
    const QString module = QStringLiteral(KORVA_XRAY_RPC_MODULE);
    // The link keeps the module's own file name, placed directly beside the program.
    QFile::link(module, program + "/" + QFileInfo(module).fileName());
    if (withLibrary) {
        QFile::link(QStringLiteral(KORVA_LIBRARY_FILE), program + "/lib_win/libkorvavpn.so");
    }
    QFile::link(QStringLiteral(KORVA_XRAY_STANDIN), program + "/lib_win/xray");
    QFile::link(QStringLiteral(KORVA_SINGBOX_STANDIN), program + "/lib_win/sing-box");

    install.env = session;
    // HOME and XDG_DATA_HOME point into ROOT/home, so each Install gets its own profile.
    install.env.insert("HOME", install.home);
    install.env.insert("XDG_DATA_HOME", install.home + "/.local/share");
    // Forces Qt's X11 platform plugin for the session's display.
    install.env.insert("QT_QPA_PLATFORM", "xcb");
    // The log goes to HOME/Documents, whatever the desktop's own folders are.
    install.env.remove("XDG_DOCUMENTS_DIR");
    return install;
}

QString programFolder(const Install& install)
{
    return QFileInfo(install.program).path();
}

std::unique_ptr<QProcess> startProgram(const Install& install, Output output)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(install.env);
    process->setWorkingDirectory(install.root);
    if (output == Output::Forwarded) {
        process->setProcessChannelMode(QProcess::ForwardedChannels);
    } else {
        // Append mode keeps the output of earlier runs that used the same root.
        process->setStandardOutputFile(install.root + "/client.out", QIODevice::Append);
        process->setStandardErrorFile(install.root + "/client.err", QIODevice::Append);
    }
    process->start(install.program, {});
    return process;
}

void stopProgram(QProcess& program)
{
    if (program.state() != QProcess::NotRunning) {
        program.terminate();
        // After 5000 ms without an exit, the process is killed and then waited on with Qt's
        // default timeout.
        if (!program.waitForFinished(5000)) {
            program.kill();
            program.waitForFinished();
        }
    }
}

}  // namespace e2e

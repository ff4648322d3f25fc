#pragma once

#include <memory>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace e2e {

/// One installation of the program with a profile of its own, laid out as the installer
/// lays it out: korva-vpn with its control module beside it, lib_win/ with the stand-in
/// cores (and the helper library when asked), and a home folder with Documents/.
struct Install {
    QString root;
    QString program;  // ROOT/program/korva-vpn
    QString home;     // ROOT/home
    QProcessEnvironment env;
};

/// Lays out an installation under ROOT for a program started on the display of SESSION
/// (its environment), without a deployment.json: the caller writes the one it needs into
/// programFolder(). Without WITH_LIBRARY, lib_win/ lacks the helper library.
Install makeInstall(const QString& root, const QProcessEnvironment& session, bool withLibrary = true);

/// The folder that holds the program of INSTALL.
QString programFolder(const Install& install);

/// Where the program's output goes.
enum class Output { Forwarded, Files };

/// Starts the program of INSTALL in its root; with Output::Files its output is appended to
/// ROOT/client.out and ROOT/client.err.
std::unique_ptr<QProcess> startProgram(const Install& install, Output output);

/// Ends PROGRAM: a polite request first, killed after 5 s.
void stopProgram(QProcess& program);

}  // namespace e2e

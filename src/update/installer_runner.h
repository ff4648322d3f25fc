#pragma once

#include <functional>

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

/// What became of one installer run.
struct InstallerRun {
    bool started = false;      // false: the program could not be started (see error)
    bool crashed = false;      // it started but ended abnormally (see error)
    int exitCode = 0;
    QByteArray standardOutput;
    QByteArray standardError;
    QString error;             // why it did not start or did not end normally
};

/// Runs an installer FILE with ARGUMENTS, waits until it exits and collects its output.
using InstallerRunner =
    std::function<QCoro::Task<InstallerRun>(const QString& file, const QStringList& arguments)>;

/// Starts PROGRAM directly (no shell) with ARGUMENTS and ENVIRONMENT, waits as long as it
/// takes for it to exit, and collects both outputs.
QCoro::Task<InstallerRun> runProgram(QString program, QStringList arguments,
                                     QProcessEnvironment environment =
                                         QProcessEnvironment::systemEnvironment());

/// How this platform runs a downloaded installer.
InstallerRunner platformInstallerRunner();

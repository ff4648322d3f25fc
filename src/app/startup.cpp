#include "startup.h"

#include <exception>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <qcoro/qcorotask.h>

#include "allowed_domains.h"
#include "dll.h"
#include "log.h"
#include "net_adapters.h"
#include "update_download.h"

namespace {

void truncateLog(void (*call)(), const QString& what)
{
    try {
        call();
    } catch (const std::exception& error) {
        Log::log(QStringLiteral("Truncate ") + what + QStringLiteral(" log error: ") +
                 QString::fromUtf8(error.what()) + QLatin1Char('.'));
    }
}

} // namespace

void runStartupHousekeeping()
{
    AllowedDomains::start();
    QCoro::connect(NetAdapters::deleteUnknowns(), qApp, [] {});
    // The installers of earlier updates ("update.exe" and each download's own file); none is
    // the usual case.
    const QDir folder = QDir::current();
    for (const QString& name : folder.entryList({QStringLiteral("update*.exe")}, QDir::Files)) {
        if (UpdateDownload::isLeftoverInstallerName(name)) {
            QFile::remove(folder.filePath(name));
        }
    }
    truncateLog(&Dll::truncateDllLog, QStringLiteral("dll"));
    truncateLog(&Dll::truncateSingLog, QStringLiteral("sing"));
    Log::initFile();
}

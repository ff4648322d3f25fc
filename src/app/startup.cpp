#include "startup.h"

#include <exception>

#include <QCoreApplication>
#include <QFile>
#include <qcoro/qcorotask.h>

#include "allowed_domains.h"
#include "dll.h"
#include "log.h"
#include "net_adapters.h"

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
    // The installer of an earlier update; a missing file is the usual case.
    QFile::remove(QStringLiteral("update.exe"));
    truncateLog(&Dll::truncateDllLog, QStringLiteral("dll"));
    truncateLog(&Dll::truncateSingLog, QStringLiteral("sing"));
    Log::initFile();
}

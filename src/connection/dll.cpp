#include "dll.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include <QFileInfo>
#include <QHash>
#include <QLibrary>

#include "korvavpn.h"

namespace {

struct Binding {
    QString path = QStringLiteral(KORVA_NATIVE_LIBRARY);
    std::unique_ptr<QLibrary> library;
    QHash<QByteArray, QFunctionPointer> exports;
};

Binding& binding()
{
    static Binding instance;
    return instance;
}

// Exports are called from pool threads too (the calls that may block); the binding itself
// is looked up under this lock, the calls run outside it.
std::mutex& bindingMutex()
{
    static std::mutex mutex;
    return mutex;
}

QLibrary& openLibrary()
{
    Binding& b = binding();
    if (!b.library) {
        // Resolved against the working directory at the first call, as the program's folder.
        auto library = std::make_unique<QLibrary>(QFileInfo(b.path).absoluteFilePath());
        if (!library->load()) {
            throw DllError(QStringLiteral("Native library %1 could not be loaded: %2")
                               .arg(b.path, library->errorString())
                               .toStdString());
        }
        b.library = std::move(library);
    }
    return *b.library;
}

// The export NAME with the type its declaration in korvavpn.h gives it.
template <typename Function>
Function* lookUp(const char* name)
{
    const std::lock_guard lock(bindingMutex());
    Binding& b = binding();
    auto found = b.exports.constFind(name);
    if (found == b.exports.cend()) {
        QLibrary& library = openLibrary();
        const QFunctionPointer address = library.resolve(name);
        if (!address) {
            throw DllError(QStringLiteral("Native library %1 has no export %2")
                               .arg(b.path, QString::fromLatin1(name))
                               .toStdString());
        }
        found = b.exports.insert(name, address);
    }
    return reinterpret_cast<Function*>(*found);
}

#define KORVA_EXPORT(name) lookUp<decltype(::name)>(#name)

// Strings the library keeps: copied at once, never freed here.
QString libraryText(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

}  // namespace

QString Dll::setSystemProxy(std::optional<qint32> port)
{
    auto* call = KORVA_EXPORT(SetSystemProxy);
    if (!port) {
        return libraryText(call(nullptr));
    }
    // The library reads the port from a zeroed 4-byte buffer that the caller releases.
    auto buffer = std::make_unique<std::int32_t>(0);
    *buffer = *port;
    return libraryText(call(buffer.get()));
}

void Dll::stopSingBox()
{
    KORVA_EXPORT(StopSingBox)();
}

QString Dll::assignToJobObject(qint64 processId)
{
    auto* assign = KORVA_EXPORT(AssignToJobObject);
    // Looked up first, so that the result can always be released.
    auto* release = KORVA_EXPORT(FreeString);
    if (processId <= 0 || processId > std::numeric_limits<std::int32_t>::max()) {
        return QStringLiteral("Error: process id %1 out of range").arg(processId);
    }
    char* result = assign(static_cast<std::int32_t>(processId));
    if (!result) {
        return QStringLiteral("Error: AssignToJobObject gave no result");
    }
    const QString text = QString::fromUtf8(result);
    release(result);
    return text;
}

void Dll::cleanProxy()
{
    KORVA_EXPORT(CleanProxy)();
}

void Dll::deleteAutorun()
{
    KORVA_EXPORT(DeleteAutorun)();
}

void Dll::truncateSingLog()
{
    KORVA_EXPORT(TruncateSingLog)();
}

void Dll::truncateDllLog()
{
    KORVA_EXPORT(TruncateDllLog)();
}

QString Dll::checkFirewallRule()
{
    return libraryText(KORVA_EXPORT(CheckFirewallRule)());
}

QString Dll::checkXrayFirewallRule()
{
    return libraryText(KORVA_EXPORT(CheckXrayFirewallRule)());
}

QString Dll::deleteFirewallRule()
{
    return libraryText(KORVA_EXPORT(DeleteFirewallRule)());
}

QString Dll::deleteXrayFirewallRule()
{
    return libraryText(KORVA_EXPORT(DeleteXrayFirewallRule)());
}

QString Dll::addFirewallRule(const QString& programPath)
{
    auto* call = KORVA_EXPORT(AddFirewallRule);
    return libraryText(call(programPath.toUtf8().constData()));
}

QString Dll::addXrayFirewallRule(const QString& programPath)
{
    auto* call = KORVA_EXPORT(AddXrayFirewallRule);
    return libraryText(call(programPath.toUtf8().constData()));
}

QString Dll::libraryPath()
{
    const std::lock_guard lock(bindingMutex());
    return binding().path;
}

void Dll::setLibraryPath(const QString& path)
{
    const std::lock_guard lock(bindingMutex());
    Binding& b = binding();
    // The old library stays mapped: pointers handed out earlier must not dangle.
    b.library.reset();
    b.exports.clear();
    b.path = path;
}

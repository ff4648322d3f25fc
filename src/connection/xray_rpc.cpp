#include "xray_rpc.h"

#include <mutex>
#include <optional>
#include <stdexcept>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include "xray_rpc_module.h"

namespace {

struct Loaded {
    const XrayRpcModule* module = nullptr;
    QString error;
};

// Where a test has the module looked for instead.
std::optional<QStringList> s_foldersForTests;

// The module beside the program; a program run from inside the build tree (a test) also
// finds it where the build puts it. Never unloaded: gRPC keeps threads of its own.
Loaded load()
{
    QStringList places{QCoreApplication::applicationDirPath()};
    const QString buildDir = QStringLiteral(KORVA_XRAY_RPC_BUILD_DIR);
    const QString programDir = QDir::cleanPath(QCoreApplication::applicationDirPath());
    if (programDir == buildDir || programDir.startsWith(buildDir + QLatin1Char('/'))) {
        places.append(buildDir);
    }
    if (s_foldersForTests) {
        places = *s_foldersForTests;
    }
    QString error;
    for (const QString& place : places) {
        QLibrary library(QDir(place).filePath(QStringLiteral("korva_xray_rpc")));
        library.setLoadHints(QLibrary::PreventUnloadHint);
        if (!library.load()) {
            error = library.errorString();
            continue;
        }
        using Entry = const XrayRpcModule* (*)();
        const auto entry = reinterpret_cast<Entry>(library.resolve(xrayRpcModuleEntry));
        const XrayRpcModule* module = entry ? entry() : nullptr;
        if (!module || module->version != XrayRpcModule::currentVersion) {
            error = library.fileName() + QStringLiteral(" is not this program's control module");
            continue;
        }
        return {module, QString()};
    }
    return {nullptr, error};
}

std::mutex s_mutex;
const XrayRpcModule* s_module = nullptr;

// A module once found is kept; one that could not be loaded is looked for again at the next
// use (the next connect's channel), so that a file missing for a moment does not leave the
// client without a control channel until it is restarted.
const XrayRpcModule& module()
{
    const std::lock_guard lock(s_mutex);
    if (!s_module) {
        const Loaded loaded = load();
        if (!loaded.module) {
            throw std::runtime_error("the Xray control module cannot be loaded: " +
                                     loaded.error.toStdString());
        }
        s_module = loaded.module;
    }
    return *s_module;
}

} // namespace

namespace XrayRpc {

void setModuleFoldersForTests(const QStringList& folders)
{
    const std::lock_guard lock(s_mutex);
    s_foldersForTests = folders.isEmpty() ? std::nullopt : std::optional<QStringList>(folders);
    s_module = nullptr;
}

std::shared_ptr<grpc::Channel> createChannel(const QString& host, int port)
{
    return module().createChannel(host, port);
}

Control::Control(std::shared_ptr<grpc::Channel> channel, QObject* owner)
    : _channel(std::move(channel)), _owner(owner)
{
}

namespace {

// Coroutines that take their arguments by value, so that the Control may be a temporary.
// Without a channel the module may not be loaded; the failure is XrayControl's own.
// The calls are named: g++ 12 mishandles temporaries inside a co_await expression.

void requireChannel(const std::shared_ptr<grpc::Channel>& channel)
{
    if (!channel) {
        throw XrayControlError(-1, "no control channel to Xray");
    }
}

QCoro::Task<QList<XrayOutboundStatus>> outboundStatus(std::shared_ptr<grpc::Channel> channel,
                                                      QObject* owner)
{
    requireChannel(channel);
    auto call = module().getOutboundStatus(std::move(channel), owner);
    co_return co_await call;
}

QCoro::Task<XrayBalancerInfo> balancerInfo(std::shared_ptr<grpc::Channel> channel, QObject* owner,
                                           QString tag)
{
    requireChannel(channel);
    auto call = module().getBalancerInfo(std::move(channel), owner, std::move(tag));
    co_return co_await call;
}

QCoro::Task<> overrideTarget(std::shared_ptr<grpc::Channel> channel, QObject* owner,
                             QString balancer, QString target)
{
    requireChannel(channel);
    auto call = module().overrideBalancerTarget(std::move(channel), owner, std::move(balancer),
                                                std::move(target));
    co_await call;
}

} // namespace

QCoro::Task<QList<XrayOutboundStatus>> Control::getOutboundStatus() const
{
    return outboundStatus(_channel, _owner);
}

QCoro::Task<XrayBalancerInfo> Control::getBalancerInfo(QString tag) const
{
    return balancerInfo(_channel, _owner, std::move(tag));
}

QCoro::Task<> Control::overrideBalancerTarget(QString balancer, QString target) const
{
    return overrideTarget(_channel, _owner, std::move(balancer), std::move(target));
}

} // namespace XrayRpc

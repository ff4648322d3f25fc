#include "stale_adapters.h"

namespace platform {

QString tunInterfaceName()
{
    return QStringLiteral("KorvaVPN");
}

Command staleAdaptersQuery()
{
    return {QStringLiteral("ip"),
            {QStringLiteral("-details"), QStringLiteral("-json"), QStringLiteral("link"),
             QStringLiteral("show")}};
}

std::optional<int> countStaleAdapters(const QByteArray& queryOutput, const QString& tunName)
{
    const auto stale = parseStaleTunLinks(queryOutput, tunName);
    return stale ? std::optional<int>(static_cast<int>(stale->size())) : std::nullopt;
}

bool staleAdapterRemovalNeedsQuery()
{
    return true;
}

// Only devices with the client's own TUN name are ever touched.
QList<Command> staleAdapterRemoval(const QByteArray& queryOutput, const QString& tunName)
{
    QList<Command> commands;
    for (const QString& name : parseStaleTunLinks(queryOutput, tunName).value_or(QStringList())) {
        commands.append({QStringLiteral("ip"),
                         {QStringLiteral("link"), QStringLiteral("delete"), QStringLiteral("dev"),
                          name}});
    }
    return commands;
}

}  // namespace platform

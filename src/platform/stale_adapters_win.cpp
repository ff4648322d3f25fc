#include "stale_adapters.h"

namespace platform {

namespace {

// Adapters that sing-box leaves behind stay registered with the status "Unknown".
const char* const countCommand =
    R"ps((Get-PnpDevice | Where-Object { $_.Name -match "sing-tun Tunnel" -and $_.Status -eq "Unknown"}).Count)ps";

const char* const removeCommand =
    R"ps(foreach ($dev in (Get-PnpDevice | Where-Object { $_.Name -match "sing-tun Tunnel" -and $_.Status -eq "Unknown" })) { Start-Process pnputil -ArgumentList "/remove-device", "$($dev.InstanceId)" -NoNewWindow -Wait})ps";

}  // namespace

QString tunInterfaceName()
{
    return QStringLiteral("KorvaVPN");
}

Command staleAdaptersQuery()
{
    return {QStringLiteral("PowerShell.exe"), {QString::fromUtf8(countCommand)}};
}

std::optional<int> countStaleAdapters(const QByteArray& queryOutput, const QString&)
{
    return parseCountOutput(queryOutput);
}

bool staleAdapterRemovalNeedsQuery()
{
    return false;
}

QList<Command> staleAdapterRemoval(const QByteArray&, const QString&)
{
    return {{QStringLiteral("PowerShell.exe"), {QString::fromUtf8(removeCommand)}}};
}

}  // namespace platform

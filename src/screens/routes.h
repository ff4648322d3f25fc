#pragma once

#include <optional>

#include <QString>

#include "vpn_key.h"

class QWidget;
class StateObjects;

/// The one place where a screen is opened from another. The main window and the key card
/// call these; each screen implements its own entry here.
namespace Routes {

/// Pushes the settings page, without transition.
void pushSettings(QWidget* context, StateObjects& state);
/// Pushes the key editor: for KEY, or to add a new key when none is given.
void pushKeyPage(QWidget* context, StateObjects& state, std::optional<VpnKeyNew> key = std::nullopt);
/// Pushes the QR key transfer screen.
void pushQrScreen(QWidget* context, StateObjects& state);
/// Opens the location chooser of the connected key over a 50 % barrier that a click does
/// not close.
void openLocationChooser(QWidget* context, StateObjects& state);
/// Opens the masking (SNI) information dialog.
void showSniInfo(QWidget* context, StateObjects& state);
/// Opens the update dialog for the installer at URL (the settings page's return to the
/// stable version, which is older than the running beta: its installer needs a readable
/// version, not a newer one).
void showNewVersionDialog(QWidget* context, StateObjects& state, const QString& url);

} // namespace Routes

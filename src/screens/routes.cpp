#include "routes.h"

#include "app_state.h"
#include "change_location_dialog.h"
#include "connection_provider.h"
#include "key_page.h"
#include "navigator.h"
#include "new_version_dialog.h"
#include "qr_adding_key_screen.h"
#include "settings_screen.h"
#include "sni_settings.h"
#include "state_objects.h"
#include "vpn_key.h"

namespace Routes {

void pushSettings(QWidget* context, StateObjects& state)
{
    if (Navigator* navigator = Navigator::of(context)) {
        navigator->push(new SettingsScreen(state));
    }
}

void pushKeyPage(QWidget* context, StateObjects& state, std::optional<VpnKeyNew> key)
{
    if (Navigator* navigator = Navigator::of(context)) {
        navigator->push(new KeyPageNew(state, std::move(key)));
    }
}

void pushQrScreen(QWidget* context, StateObjects& state)
{
    if (Navigator* navigator = Navigator::of(context)) {
        navigator->push(new QrAddingKeyScreen(state));
    }
}
void openLocationChooser(QWidget* context, StateObjects& state)
{
    Navigator* navigator = Navigator::of(context);
    const ConnectionProvider& connection = state.connection();
    // Only a connected key has locations to choose from.
    if (!navigator || connection.state() != ConnectionProviderState::connect || !connection.currentKey()) {
        return;
    }
    // Started without waiting; a barrier click does not close the chooser.
    navigator->showDialog(new ChangeLocationDialog(state), DialogOptions{0.5, false, true});
}

void showSniInfo(QWidget* context, StateObjects& state)
{
    // Started without waiting; the navigator ends the route whatever happens.
    SniSettingsInfoDialog::show(context, state.appState().locale());
}

void showNewVersionDialog(QWidget* context, StateObjects& state, const QString& url)
{
    // Started without waiting; the dialog reports its own failures. Version "0": any
    // installer with a readable version resource may run, the older stable one included.
    UpdateDownload::Options options;
    options.runningVersion = QStringLiteral("0");
    NewVersionDialog::show(context, state.appState().locale(), url, std::move(options));
}

} // namespace Routes

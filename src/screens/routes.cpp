#include "routes.h"

#include "vpn_key.h"

// Until a screen exists its entry opens nothing; each screen replaces its own body here.
namespace Routes {

void pushSettings(QWidget*, StateObjects&) {}
void pushKeyPage(QWidget*, StateObjects&, std::optional<VpnKeyNew>) {}
void pushQrScreen(QWidget*, StateObjects&) {}
void openLocationChooser(QWidget*, StateObjects&) {}
void showSniInfo(QWidget*, StateObjects&) {}

} // namespace Routes

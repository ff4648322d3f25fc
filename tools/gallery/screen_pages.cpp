// The program's screens in the gallery. A screen is added with one line in the list below,
// for example:
//     {"settings", {393, 752}, GalleryEntry::Kind::panel,
//      [](GalleryContext& c) -> QWidget* { return new SettingsScreen(galleryState(c)); }},
// galleryState() gives the program's state objects (a key store over a settings folder of
// the gallery's own, the other objects built at first use) in the gallery's language.
#include "gallery.h"

#ifdef KORVA_GALLERY_SCREENS
#include <memory>

#include "app_state.h"
#include "locale_custom.h"
#include "state_objects.h"
#include "vpn_keys_provider.h"

namespace {

[[maybe_unused]] StateObjects& galleryState(GalleryContext& context)
{
    static std::unique_ptr<VpnKeysProvider> keys;
    static std::unique_ptr<StateObjects> state;
    if (!state) {
        keys = std::make_unique<VpnKeysProvider>();
        state = std::make_unique<StateObjects>(*keys);
    }
    LocaleCustom& locale = state->appState().locale();
    const bool english = context.locale().currentLocale() == context.locale().english();
    locale.changeLocale(english ? locale.english() : locale.russian());
    return *state;
}

} // namespace
#endif

QList<GalleryEntry> screenEntries()
{
    return {
    };
}

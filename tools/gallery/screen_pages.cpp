// The program's screens in the gallery. A screen is added with one line in the list below,
// for example:
//     {"settings", {393, 752}, GalleryEntry::Kind::panel, [](GalleryContext& c) { return new SettingsScreen(...); }},
// Only screens that exist in src/screens are listed; korva_screens is linked when present.
#include "gallery.h"

QList<GalleryEntry> screenEntries()
{
    return {
    };
}

#pragma once

#include <QString>

struct GalleryOptions {
    QString out;
    QString scale;   // "1" or "1.5"; empty in the parent process
    QString only;    // one page name, or every page
    bool check = false;
};

/// Renders every page in both languages at the scale this process runs with; 0 on success.
int runGallery(const GalleryOptions& options);

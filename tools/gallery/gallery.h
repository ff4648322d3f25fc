#pragma once

#include <functional>

#include <QList>
#include <QSize>
#include <QString>

class LocaleCustom;
class QWidget;

/// What a gallery page is built from: the active translation (Russian or English, already
/// chosen) and the program's state objects where a screen needs them.
class GalleryContext {
public:
    explicit GalleryContext(LocaleCustom& locale) : _locale(locale) {}
    LocaleCustom& locale() { return _locale; }
    /// A text of the active language.
    QString text(const QString& key) const;

private:
    LocaleCustom& _locale;
};

/// One picture of the gallery: NAME (the file name), the window size in logical pixels,
/// and BUILD, which makes the window's content. A dialog entry returns the dialog; it is
/// then opened over a blue desktop page the way the program opens it.
struct GalleryEntry {
    enum class Kind { panel, dialog };
    QString name;
    QSize size;
    Kind kind;
    std::function<QWidget*(GalleryContext&)> build;
};

/// The toolkit's controls, painters, fonts, icons and dialogs.
QList<GalleryEntry> toolkitEntries();
/// The program's screens: one line each in screen_pages.cpp.
QList<GalleryEntry> screenEntries();

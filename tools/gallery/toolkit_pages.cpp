// The toolkit in the gallery: every control in its states, the painters, the fonts, the
// icons at the sizes the screens use, and every standard dialog.

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "alien_key_dialog.h"
#include "assets.h"
#include "change_connected_key_dialog.h"
#include "controls.h"
#include "delete_key_dialog.h"
#include "error_dialog.h"
#include "gallery.h"
#include "marquee_text.h"
#include "painters.h"
#include "retro_style.h"
#include "style.h"
#include "ui_interfaces.h"

namespace {

class NoLinks : public BuyLinkSource {
public:
    QString buyLink() const override { return {}; }
};

class NoConnection : public Disconnector {
public:
    void startDisconnect() override {}
};

NoLinks noLinks;
NoConnection noConnection;

QWidget* sheet(QRgb background, QVBoxLayout** column)
{
    auto* page = new QWidget;
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(background));
    page->setPalette(palette);
    *column = new QVBoxLayout(page);
    (*column)->setContentsMargins(10, 10, 10, 10);
    (*column)->setSpacing(8);
    return page;
}

QLabel* caption(const QString& text, QColor color = Qt::black)
{
    auto* label = new QLabel(text);
    label->setFont(usualBStyle().font());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

QHBoxLayout* row(QVBoxLayout* column)
{
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    column->addLayout(line);
    return line;
}

template <typename T>
T* named(T* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// Paints a callback into a fixed-size view.
class Canvas : public QWidget {
public:
    using Paint = std::function<void(QPainter&, QSize)>;
    Canvas(QSize size, Paint paint) : _paint(std::move(paint)) { setFixedSize(size); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        _paint(painter, size());
    }

private:
    Paint _paint;
};

// ---------------------------------------------------------------------------------------

QWidget* buttons(GalleryContext& c)
{
    QVBoxLayout* column;
    QWidget* page = sheet(KorvaColors::face, &column);
    column->addWidget(caption(QStringLiteral("MyButton")));
    column->addWidget(new MyButton(c.text(QStringLiteral("connect")), {}));
    column->addWidget(named(new MyButton(c.text(QStringLiteral("disconnect")), {}), "galleryPress"));
    column->addWidget(named(new MyButton(c.text(QStringLiteral("save")), {}), "galleryFocus"));
    auto* loading = new MyButton(c.text(QStringLiteral("save")), {});
    loading->setLoading(true);
    column->addWidget(loading);
    auto* withIcon = new MyButton(c.text(QStringLiteral("pasteKey")), {});
    withIcon->setFullWidth(false);
    auto* icon = new Canvas(QSize(24, 24), [](QPainter& p, QSize s) {
        Assets::draw(p, QStringLiteral("assets/paste.webp"), QRectF(QPointF(0, 0), QSizeF(s)));
    });
    withIcon->setLeadingWidget(icon);
    column->addWidget(withIcon);
    auto* coloured = new MyButton(c.text(QStringLiteral("buyNewKey")), {});
    coloured->setFaceColor(QColor(0xFF, 0xFF, 0x00));
    column->addWidget(coloured);
    auto* full = new MyButton(c.text(QStringLiteral("enterKey")), {});
    full->setFullWidth(true);
    column->addWidget(full);
    // A button at its own preferred width, leading icon included: the label shows whole.
    auto* own = new MyButton(c.text(QStringLiteral("addKey")), {});
    own->setFullWidth(true);
    own->setLeadingWidget(new Canvas(QSize(24, 24), [](QPainter& p, QSize s) {
        Assets::draw(p, QStringLiteral("assets/add.webp"), QRectF(QPointF(0, 0), QSizeF(s)));
    }));
    own->setFixedWidth(own->sizeHint().width());
    column->addWidget(own, 0, Qt::AlignLeft);

    column->addWidget(caption(QStringLiteral("MyButtonB / MyButtonC / MyButtonE")));
    QHBoxLayout* line = row(column);
    for (const char* icon : {"assets/settings.webp", "assets/sort.webp", "assets/update.webp", "qr",
                             "assets/add.webp", "assets/refresh.webp", "assets/keys.webp"}) {
        line->addWidget(new MyButtonB(QLatin1String(icon), {}));
    }
    line->addStretch();
    line = row(column);
    line->addWidget(named(new MyButtonB(QStringLiteral("assets/settings.webp"), {}), "galleryFocus"));
    line->addWidget(named(new MyButtonB(QStringLiteral("assets/sort.webp"), {}), "galleryPress"));
    line->addWidget(new MyButtonC(QStringLiteral("assets/close.webp"), {}, false));
    line->addWidget(new MyButtonC(std::nullopt, {}, true));
    line->addWidget(new MyButtonC(QStringLiteral("assets/flags_circle/Russia.webp"), {}, false));
    line->addWidget(new MyButtonC(QStringLiteral("assets/flags_circle/Nowhere.webp"), {}, false));
    line->addWidget(new MyButtonC(QStringLiteral("assets/missing.webp"), {}, false));
    line->addWidget(new MyButtonC(QStringLiteral("assets/refresh.webp"), {}, true));
    line->addWidget(new MyButtonE(QStringLiteral("assets/question.png"), {}));
    line->addStretch();
    column->addStretch();
    return page;
}

// The same buttons focused one by one is impossible in one picture; this page shows the
// dotted rectangle on each kind of button.
QWidget* focusRectangles(GalleryContext&)
{
    QVBoxLayout* column;
    QWidget* page = sheet(KorvaColors::face, &column);
    column->addWidget(caption(QStringLiteral("DottedBorderPainter: margins 12, 10, 6, 0 and over icons")));
    QHBoxLayout* line = row(column);
    struct Sample {
        qreal margin;
        QSize size;
        const char* icon;
    };
    for (const Sample& s : {Sample{12, {120, 40}, nullptr}, Sample{10, {40, 40}, "assets/settings.webp"},
                            Sample{10, {40, 40}, "assets/keys.webp"}, Sample{6, {28, 28}, "assets/close.webp"},
                            Sample{6, {28, 28}, "assets/question.png"}, Sample{0, {105, 80}, nullptr}}) {
        line->addWidget(new Canvas(s.size, [s](QPainter& p, QSize size) {
            p.fillRect(QRect(QPoint(0, 0), size), QColor::fromRgba(s.margin == 0 ? KorvaColors::desktop : KorvaColors::face));
            QRectF picture;
            if (s.icon) {
                picture = Assets::draw(p, QLatin1String(s.icon), QRectF(QPointF(0, 0), QSizeF(size)));
            }
            if (s.margin > 0) {
                BorderPainter::paint(p, size);
            }
            DottedBorderPainter(s.margin).paint(p, size, picture);
        }));
    }
    line->addStretch();
    column->addStretch();
    return page;
}

QWidget* labels(GalleryContext& c)
{
    QVBoxLayout* column;
    QWidget* page = sheet(KorvaColors::desktop, &column);
    column->addWidget(caption(QStringLiteral("MyLabel: four in a row at 500, two in a row"), Qt::white));
    const QList<std::pair<const char*, const char*>> items{
        {"assets/TG.webp", "telegramBot"},       {"assets/tumblr.png", "telegramChannel"},
        {"assets/Home.webp", "controlPanel"},    {"assets/Messages.webp", "supportChat"},
        {"assets/Notes.webp", "termsOfUse"},     {"assets/Incognito.webp", "privacy"},
        {"assets/Translate.webp", "faq"}};
    auto* grid = new QGridLayout;
    grid->setSpacing(0);
    for (int i = 0; i < 4; ++i) {
        auto* label = new MyLabel(QLatin1String(items[i].first), c.text(QLatin1String(items[i].second)), {});
        if (i == 1) {
            label->setObjectName(QStringLiteral("galleryFocus"));
        }
        grid->addWidget(label, 0, i);
    }
    column->addLayout(grid);
    auto* pairs = new QGridLayout;
    pairs->setSpacing(0);
    for (int i = 4; i < items.size(); ++i) {
        pairs->addWidget(new MyLabel(QLatin1String(items[i].first), c.text(QLatin1String(items[i].second)), {}),
                         (i - 4) / 2, (i - 4) % 2);
    }
    column->addLayout(pairs);
    column->addStretch();
    return page;
}

QWidget* painters(GalleryContext&)
{
    QVBoxLayout* column;
    QWidget* page = sheet(KorvaColors::face, &column);
    column->addWidget(caption(QStringLiteral("BorderPainter / BorderPainterPressed / ChessBoardPainter")));
    QHBoxLayout* line = row(column);
    line->addWidget(new Canvas(QSize(100, 60), [](QPainter& p, QSize s) {
        p.fillRect(QRect(QPoint(0, 0), s), QColor::fromRgba(KorvaColors::face));
        BorderPainter::paint(p, s);
    }));
    line->addWidget(new Canvas(QSize(100, 60), [](QPainter& p, QSize s) {
        p.fillRect(QRect(QPoint(0, 0), s), QColor::fromRgba(KorvaColors::face));
        BorderPainterPressed::paint(p, s);
    }));
    line->addWidget(new Canvas(QSize(100, 60), [](QPainter& p, QSize s) { ChessBoardPainter::paint(p, s); }));
    line->addStretch();

    column->addWidget(caption(QStringLiteral("FlagSlot: flag, placeholder, flag; titles aligned")));
    for (const char* flag : {"assets/flags/Germany.webp", "", "assets/flags/Nowhere.webp", "assets/flags/Japan.webp"}) {
        QHBoxLayout* location = row(column);
        location->addWidget(new FlagSlot(QLatin1String(flag)));
        location->addWidget(caption(QString::fromUtf8(*flag ? flag + 13 : "(no flag)")));
        location->addStretch();
    }

    column->addWidget(caption(QStringLiteral("MarqueeText / ProgressRing")));
    auto* marquee = new MarqueeText(QStringLiteral("#streaming #gaming #youtube #низкий-пинг #без-рекламы"));
    marquee->setFont(usualBStyle().font());
    marquee->setFixedWidth(200);
    column->addWidget(marquee);
    auto* ring = new ProgressRing;
    ring->setFixedSize(24, 24);
    column->addWidget(ring);
    column->addStretch();
    return page;
}

QWidget* fonts(GalleryContext&)
{
    QVBoxLayout* column;
    QWidget* page = sheet(0xFFFFFFFF, &column);
    const QString sample = QStringLiteral("Съешь же ещё этих мягких французских булок, да выпей чаю. "
                                          "вдгжзлф The quick brown fox 0123456789");
    for (const char* family : {"korva", "robotoMono"}) {
        for (const int size : {12, 14, 16, 20}) {
            for (const int weight : {400, 700}) {
                auto* label = new QLabel(QStringLiteral("%1 %2/%3: %4").arg(QLatin1String(family)).arg(size).arg(weight).arg(sample));
                label->setFont(TextStyle{Qt::black, size, weight, QLatin1String(family)}.font());
                column->addWidget(label);
            }
        }
    }
    column->addStretch();
    return page;
}

QWidget* icons(GalleryContext&)
{
    QVBoxLayout* column;
    QWidget* page = sheet(KorvaColors::face, &column);
    column->addWidget(caption(QStringLiteral("Icons in boxes of 14, 24, 28, 40, 45")));
    const QStringList names{
        "keys.webp", "settings.webp", "add.webp", "close.webp", "refresh.webp", "world.png",
        "world_disabled.png", "speed.png", "radioButton.png", "radioButtonActive.png", "question.png",
        "alert.webp", "error.webp", "fdd.webp", "cyber_korva.webp", "win.webp", "Incognito.png",
        "TG.webp", "Home.webp", "Messages.webp", "tumblr.png", "Notes.webp", "Translate.webp",
        "anchor.webp", "paste.webp", "sort.webp", "update.webp", "flags/notfound.webp"};
    auto* grid = new QGridLayout;
    grid->setSpacing(4);
    for (int i = 0; i < names.size(); ++i) {
        const QString path = QStringLiteral("assets/") + names[i];
        grid->addWidget(new Canvas(QSize(14 + 24 + 28 + 40 + 45 + 16, 45), [path](QPainter& p, QSize) {
            qreal x = 0;
            for (const int box : {14, 24, 28, 40, 45}) {
                Assets::draw(p, path, QRectF(x, 45 - box, box, box));
                x += box + 4;
            }
        }), i / 2, i % 2);
    }
    column->addLayout(grid);
    column->addStretch();
    return page;
}

QWidget* appIcons(GalleryContext&)
{
    QVBoxLayout* column;
    QWidget* page = sheet(KorvaColors::face, &column);
    column->addWidget(caption(QStringLiteral("Window and tray icon at 16, 20, 24, 32, 48 on navy, black, white, grey")));
    for (const QRgb background : {KorvaColors::titleBar, 0xFF000000u, 0xFFFFFFFFu, 0xFF3C3C3Cu}) {
        QHBoxLayout* line = row(column);
        line->addWidget(new Canvas(QSize(16 + 20 + 24 + 32 + 48 + 60, 56), [background](QPainter& p, QSize s) {
            p.fillRect(QRect(QPoint(0, 0), s), QColor::fromRgba(background));
            int x = 4;
            for (const int size : {16, 20, 24, 32, 48}) {
                Assets::draw(p, QStringLiteral("assets/app_icon_%1.png").arg(size), QRectF(x, 4, size, size));
                x += size + 10;
            }
        }));
        line->addStretch();
    }
    column->addStretch();
    return page;
}

QWidget* scrolling(GalleryContext& c)
{
    QVBoxLayout* column;
    QWidget* page = sheet(KorvaColors::face, &column);
    column->addWidget(caption(QStringLiteral("Retro scroll bar")));
    auto* area = new QScrollArea;
    area->setFixedHeight(160);
    RetroScrollBarStyle::apply(area);
    auto* text = new QLabel(c.text(QStringLiteral("alienKeyDescr")));
    text->setWordWrap(true);
    text->setFont(TextStyle{Qt::black, 14, 400, QStringLiteral("robotoMono")}.font());
    area->setWidget(text);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    column->addWidget(area);
    column->addStretch();
    return page;
}

} // namespace

QList<GalleryEntry> toolkitEntries()
{
    using K = GalleryEntry::Kind;
    const QSize window(393, 752);
    return {
        {"buttons", {393, 560}, K::panel, buttons},
        {"focus", {500, 122}, K::panel, focusRectangles},
        {"labels", {500, 620}, K::panel, labels},
        {"painters", {470, 420}, K::panel, painters},
        {"fonts", {1400, 560}, K::panel, fonts},
        {"icons", {393, 724}, K::panel, icons},
        {"app_icon", {580, 300}, K::panel, appIcons},
        {"scroll_bar", {393, 240}, K::panel, scrolling},
        {"error_dialog", window, K::dialog,
         [](GalleryContext& c) -> QWidget* {
             return new ErrorDialog(c.locale(), c.text(QStringLiteral("tgAuthFailed")), false, true,
                                    {{QStringLiteral("OK"), {}}});
         }},
        {"warning_dialog", window, K::dialog,
         [](GalleryContext& c) -> QWidget* {
             return new ErrorDialog(c.locale(), c.text(QStringLiteral("disconnectBeforeChange")), true, true,
                                    {{c.text(QStringLiteral("disconnect")), {}}, {QStringLiteral("OK"), {}}});
         }},
        {"inform_dialog", window, K::dialog,
         [](GalleryContext& c) -> QWidget* { return new InformDialog(c.text(QStringLiteral("withoutKeyDescription")), {}); }},
        {"delete_key_dialog", window, K::dialog,
         [](GalleryContext& c) -> QWidget* { return new DeleteKeyDialog(c.locale(), {}); }},
        {"alien_key_dialog", window, K::dialog,
         [](GalleryContext& c) -> QWidget* { return new AlienKeyDialog(c.locale(), &noLinks, false); }},
        {"alien_key_dialog_base64", window, K::dialog,
         [](GalleryContext& c) -> QWidget* { return new AlienKeyDialog(c.locale(), &noLinks, true); }},
        // A short window: the warning's body scrolls.
        {"alien_key_dialog_scrolling", {393, 420}, K::dialog,
         [](GalleryContext& c) -> QWidget* { return new AlienKeyDialog(c.locale(), &noLinks, false); }},
        {"change_connected_key_dialog", window, K::dialog,
         [](GalleryContext& c) -> QWidget* { return new ChangeConnectedKeyDialog(c.locale(), &noConnection); }},
    };
}

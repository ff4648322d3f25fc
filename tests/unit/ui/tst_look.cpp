// Pixel probes of the crisp desktop look: icons on whole device pixels, the pixel font
// without grey, labels that never cut a word, even focus dashes, the retro scroll bar,
// the window icon's sizes and the flag column.

#include <cmath>

#include <QAbstractScrollArea>
#include <QFontInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>

#include "assets.h"
#include "controls.h"
#include "marquee_text.h"
#include "painters.h"
#include "retro_style.h"
#include "style.h"

namespace {

constexpr QRgb background = 0xFF123456; // a colour no icon uses

QImage canvas(QSize logical, qreal dpr, QRgb fill = background)
{
    QImage image(logical * dpr, QImage::Format_ARGB32);
    image.setDevicePixelRatio(dpr);
    image.fill(fill);
    return image;
}

QSet<QRgb> coloursOf(const QImage& source)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            colours.insert(image.pixel(x, y));
        }
    }
    return colours;
}

// A fully transparent pixel leaves the background; any other is drawn as it is (the icons
// use no partial transparency).
QRgb over(QRgb pixel)
{
    return qAlpha(pixel) == 0 ? background : pixel;
}

// Renders WIDGET at device pixel ratio DPR.
QImage shot(QWidget& widget, qreal dpr)
{
    QImage image(widget.size() * dpr, QImage::Format_ARGB32);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Lengths of the runs of pixels of colour INK along row Y between X0 and X1.
QList<int> runs(const QImage& image, int y, int x0, int x1, QRgb ink, QList<int>* gaps = nullptr)
{
    QList<int> result;
    int run = 0;
    int gap = 0;
    for (int x = x0; x < x1; ++x) {
        if (image.pixel(x, y) == ink) {
            if (gap > 0 && !result.isEmpty() && gaps) {
                gaps->append(gap);
            }
            gap = 0;
            ++run;
        } else {
            if (run > 0) {
                result.append(run);
            }
            run = 0;
            ++gap;
        }
    }
    if (run > 0) {
        result.append(run);
    }
    return result;
}

const QStringList pixelIcons{
    "assets/keys.webp",   "assets/settings.webp", "assets/close.webp",      "assets/world.png",
    "assets/speed.png",   "assets/question.png",  "assets/alert.webp",      "assets/error.webp",
    "assets/anchor.webp", "assets/sort.webp",     "assets/radioButton.png", "assets/TG.webp",
    "assets/fdd.webp",    "assets/cyber_korva.webp", "assets/flags/notfound.webp"};

} // namespace

class TestLook : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { Assets::registerFonts(); }

    void iconsAreDrawnOnWholePixels_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("box");
        QTest::addColumn<qreal>("dpr");
        for (const QString& path : pixelIcons) {
            for (const int box : {14, 24, 28, 40, 45}) {
                for (const qreal dpr : {1.0, 1.25, 1.5, 2.0}) {
                    QTest::addRow("%s in %d at %g", qPrintable(path.mid(7)), box, dpr) << path << box << dpr;
                }
            }
        }
    }

    void iconsAreDrawnOnWholePixels()
    {
        QFETCH(QString, path);
        QFETCH(int, box);
        QFETCH(qreal, dpr);
        const QSize grid = Assets::gridSize(path);
        QVERIFY2(Assets::pixelCell(path) > 1, "the icon is not recognised as pixel art");
        QSet<QRgb> allowed{background};
        for (const QRgb c : coloursOf(Assets::pixmap(path).toImage())) {
            allowed.insert(over(c));
        }
        QImage image = canvas(QSize(box + 3, box + 3), dpr);
        QRectF drawn;
        {
            QPainter painter(&image);
            // An odd offset: the drawing must still land on whole device pixels.
            drawn = Assets::draw(painter, path, QRectF(1.5, 1.5, box, box));
        }
        QVERIFY(!drawn.isEmpty());
        // Every pixel is the background or a colour of the drawing: no blend at any edge.
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                QVERIFY2(allowed.contains(image.pixel(x, y)),
                         qPrintable(QStringLiteral("blended pixel %1 at (%2,%3)").arg(image.pixel(x, y), 8, 16).arg(x).arg(y)));
            }
        }
        const QSizeF device = drawn.size() * dpr;
        QVERIFY(std::abs(device.width() - std::round(device.width())) < 1e-6);
        if (box * dpr >= grid.width() && box * dpr >= grid.height()) {
            // A whole multiple of the grid, the largest that fits.
            const int multiple = qRound(device.width()) / grid.width();
            QCOMPARE(qRound(device.width()), grid.width() * multiple);
            QCOMPARE(qRound(device.height()), grid.height() * multiple);
            QVERIFY(grid.width() * (multiple + 1) > box * dpr + 1e-6 || grid.height() * (multiple + 1) > box * dpr + 1e-6);
        }
    }

    void scaledIconsKeepTheGrid()
    {
        const QPixmap pixmap = Assets::scaled("assets/keys.webp", QSize(45, 45), 1.5);
        QCOMPARE(pixmap.size(), QSize(64, 64)); // 67.5 device pixels: four pixels per cell
        QCOMPARE(pixmap.devicePixelRatio(), 1.5);
        QCOMPARE(Assets::pixelCell("assets/keys.webp"), 4);
        QCOMPARE(Assets::gridSize("assets/keys.webp"), QSize(16, 16));
    }

    void pixelFontHasNoGreyAndARealBold_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<qreal>("dpr");
        for (const int size : {12, 14, 16}) {
            for (const qreal dpr : {1.0, 1.5, 2.0}) {
                QTest::addRow("%d px at %g", size, dpr) << size << dpr;
            }
        }
    }

    void pixelFontHasNoGreyAndARealBold()
    {
        QFETCH(int, size);
        QFETCH(qreal, dpr);
        const QString text = QStringLiteral("Настройки конфиденциальности ключ Bold");
        int inkPixels[2] = {0, 0};
        for (const int weight : {400, 700}) {
            const QFont font = TextStyle{Qt::black, size, weight, QStringLiteral("korva")}.font();
            QImage image = canvas(QSize(400, 30), dpr, 0xFFFFFFFF);
            {
                QPainter painter(&image);
                painter.setFont(font);
                painter.setPen(Qt::black);
                painter.drawText(QPointF(2.3, 20.6), text);
            }
            int ink = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb p = image.pixel(x, y);
                    QVERIFY2(p == 0xFF000000 || p == 0xFFFFFFFF,
                             qPrintable(QStringLiteral("grey %1 at (%2,%3), weight %4").arg(p, 8, 16).arg(x).arg(y).arg(weight)));
                    ink += p == 0xFF000000;
                }
            }
            inkPixels[weight == 700] = ink;
        }
        QVERIFY2(inkPixels[1] > inkPixels[0] * 1.2,
                 qPrintable(QStringLiteral("bold %1 vs regular %2 ink pixels").arg(inkPixels[1]).arg(inkPixels[0])));
    }

    void cyrillicReadsAsRussian()
    {
        const QFont font = TextStyle{Qt::black, 16, 400, QStringLiteral("korva")}.font();
        // The pixel font itself (the family of its 16-pixel strike), not a fallback.
        QVERIFY2(QFontInfo(font).family() == QLatin1String("Korva Pixel 16"), qPrintable(QFontInfo(font).family()));
        // The ink rows of one glyph: top and bottom, relative to the baseline at y = 20.
        const auto inkRows = [&font](QChar glyph) {
            QImage image = canvas(QSize(20, 30), 1, 0xFFFFFFFF);
            {
                QPainter painter(&image);
                painter.setFont(font);
                painter.setPen(Qt::black);
                painter.drawText(QPoint(2, 20), QString(glyph));
            }
            int top = 100;
            int bottom = -1;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    if (image.pixel(x, y) == 0xFF000000) {
                        top = std::min(top, y);
                        bottom = std::max(bottom, y);
                    }
                }
            }
            return std::pair{top, bottom};
        };
        // "в" is a lowercase letter: its top is at the x-height of "о", below the capital "В".
        QCOMPARE(inkRows(QChar(0x432)).first, inkRows(QChar(0x43E)).first);
        QVERIFY(inkRows(QChar(0x432)).first > inkRows(QChar(0x412)).first);
        // "д" stands on two feet below the baseline; "g" hangs one descender on the left.
        QCOMPARE(inkRows(QChar(0x434)).first, inkRows(QChar(0x43E)).first);
        QVERIFY(inkRows(QChar(0x434)).second > inkRows(QChar(0x43E)).second);
    }

    void marqueeStaysOnWholePixels()
    {
        MarqueeText marquee(QStringLiteral("#streaming #gaming #низкий-пинг #без-рекламы"));
        marquee.setFont(usualBStyle().font());
        marquee.setAutoTick(false);
        marquee.resize(120, 20);
        qint64 now = 0;
        marquee.setClock([&now] { return now; });
        QVERIFY(marquee.isScrolling());
        for (const qreal dpr : {1.0, 1.5}) {
            for (const qint64 t : {0, 37, 111, 503}) {
                now = t;
                marquee.tick();
                const QImage image = shot(marquee, dpr);
                for (int y = 0; y < image.height(); ++y) {
                    for (int x = 0; x < image.width(); ++x) {
                        const QRgb p = image.pixel(x, y);
                        QVERIFY2(qAlpha(p) == 0 || p == 0xFF000000,
                                 qPrintable(QStringLiteral("partial ink %1 at %2 ms").arg(p, 8, 16).arg(t)));
                    }
                }
            }
        }
    }

    void myLabelShowsEveryWordWhole_data()
    {
        QTest::addColumn<int>("width");
        QTest::newRow("a quarter of 393") << 98;
        QTest::newRow("half of 393") << 196;
        QTest::newRow("half of 500") << 250;
        QTest::newRow("393") << 393;
    }

    void myLabelShowsEveryWordWhole()
    {
        QFETCH(int, width);
        MyLabel label("assets/Incognito.webp", QStringLiteral("Политика\nконфиденциальности"), {});
        const QFont font = label.labelFontFor(width);
        const int longest = QFontMetrics(font).horizontalAdvance(QStringLiteral("конфиденциальности"));
        if (width - 60 >= QFontMetrics(TextStyle{Qt::white, 9, 400, "robotoMono"}.font())
                               .horizontalAdvance(QStringLiteral("конфиденциальности"))) {
            QVERIFY2(longest <= width - 60, qPrintable(QStringLiteral("%1 > %2").arg(longest).arg(width - 60)));
        }
        QVERIFY(font.pixelSize() <= 14);
        // Rendered: no white ink in the side padding, where a cut word would spill.
        label.resize(width, label.heightForWidth(width));
        const QImage image = shot(label, 1);
        for (int y = 30 + 45 + 10; y < image.height(); ++y) {
            for (const int x : {0, 1, width - 2, width - 1}) {
                QVERIFY(image.pixel(x, y) != 0xFFFFFFFF);
            }
        }
        QVERIFY(label.heightForWidth(width) > 30 + 45 + 10 + 30);
    }

    void iconsOfOneRowShareALine()
    {
        QWidget row;
        auto* layout = new QHBoxLayout(&row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* one = new MyLabel("assets/TG.webp", QStringLiteral("Telegram Бот"), {});
        auto* two = new MyLabel("assets/Incognito.webp", QStringLiteral("Политика\nконфиденциальности"), {});
        layout->addWidget(one);
        layout->addWidget(two);
        row.resize(393, 260);
        row.show();
        QVERIFY(QTest::qWaitForWindowExposed(&row));
        QCOMPARE(one->mapTo(&row, one->iconRect().topLeft().toPoint()).y(),
                 two->mapTo(&row, two->iconRect().topLeft().toPoint()).y());
    }

    void buttonWithLeadingIconShowsItsLabelAtItsOwnWidth()
    {
        const QString label = QStringLiteral("Добавить ключ");
        const auto inkWidth = [&label](int extra) {
            QWidget window;
            window.resize(600, 100);
            auto* button = new MyButton(label, {}, &window);
            button->setFullWidth(true);
            auto* icon = new QWidget;
            icon->setFixedSize(24, 24);
            button->setLeadingWidget(icon);
            button->setFixedWidth(button->sizeHint().width() + extra);
            window.show();
            const QImage image = shot(*button, 1);
            int left = image.width();
            int right = -1;
            for (int y = 10; y < 30; ++y) {
                for (int x = 3 + 24; x < image.width() - 3; ++x) {
                    if (image.pixel(x, y) == 0xFF000000) {
                        left = std::min(left, x);
                        right = std::max(right, x);
                    }
                }
            }
            return right - left;
        };
        QCOMPARE(inkWidth(0), inkWidth(40));
    }

    void focusDashesAreEven_data()
    {
        QTest::addColumn<qreal>("dpr");
        QTest::newRow("100 %") << 1.0;
        QTest::newRow("125 %") << 1.25;
        QTest::newRow("150 %") << 1.5;
        QTest::newRow("200 %") << 2.0;
    }

    void focusDashesAreEven()
    {
        QFETCH(qreal, dpr);
        const QSize size(120, 40);
        QImage image = canvas(size, dpr, 0xFFC3C3C3);
        {
            QPainter painter(&image);
            painter.translate(0.5, 0.5); // a widget at an odd place on a scaled screen
            DottedBorderPainter(12).paint(painter, size);
        }
        // The top edge's row: equal dashes at equal distances.
        int row = -1;
        for (int y = 0; y < image.height() && row < 0; ++y) {
            if (runs(image, y, 0, image.width(), 0xFF000000).size() > 3) {
                row = y;
            }
        }
        QVERIFY(row >= 0);
        QList<int> gaps;
        const QList<int> dashes = runs(image, row, 0, image.width(), 0xFF000000, &gaps);
        // The corner dashes join the side edges' first ones; the others are all alike.
        for (int i = 1; i + 1 < dashes.size(); ++i) {
            QCOMPARE(dashes[i], qMax(1, qRound(2 * dpr)));
        }
        for (int i = 1; i + 1 < gaps.size(); ++i) {
            QCOMPARE(gaps[i], gaps[1]);
        }
        // Thickness: the row below is the same pattern at 200 %, empty at 100 %.
        const bool thick = runs(image, row + 1, 0, image.width(), 0xFF000000).size() > 3;
        QCOMPARE(thick, qRound(dpr) >= 2);
    }

    void focusDashesShowOnADarkIcon()
    {
        QWidget window;
        window.resize(100, 100);
        auto* button = new MyButtonB("assets/settings.webp", {}, 40, &window);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        button->clearFocus(); // the window's first control takes the focus when it opens
        QVERIFY(!button->hasFocus());
        const QImage plain = shot(*button, 1);
        button->setFocus();
        QVERIFY(button->hasFocus());
        const QImage focused = shot(*button, 1);
        // Along the rectangle inset 5, every dash pixel differs from what is beneath it.
        int changed = 0;
        int darkChanged = 0;
        for (int x = 5; x < 35; x += 5) {
            for (const int dx : {0, 1}) {
                const QRgb before = plain.pixel(x + dx, 5);
                const QRgb after = focused.pixel(x + dx, 5);
                QVERIFY2(before != after, qPrintable(QStringLiteral("dash invisible at x=%1").arg(x + dx)));
                ++changed;
                darkChanged += qGray(before) < 64;
            }
        }
        QVERIFY(changed > 0);
        QVERIFY2(darkChanged > 0, "the probe never crossed a dark pixel of the icon");
    }

    void retroScrollBar()
    {
        QScrollArea area;
        RetroScrollBarStyle::apply(&area);
        auto* tall = new QWidget;
        tall->setFixedSize(100, 1000);
        area.setWidget(tall);
        area.resize(150, 200);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        QScrollBar* bar = area.verticalScrollBar();
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->width(), 16);
        const QImage image = shot(*bar, 1);
        // The up button: raised bevel (white top-left, black bottom-right) with a black arrow.
        QCOMPARE(image.pixel(0, 0), 0xFFFFFFFF);
        QCOMPARE(image.pixel(15, 15), 0xFF000000);
        int arrow = 0;
        for (int y = 4; y < 12; ++y) {
            for (int x = 4; x < 12; ++x) {
                arrow += image.pixel(x, y) == 0xFF000000;
            }
        }
        QVERIFY2(arrow >= 9, qPrintable(QString::number(arrow)));
        // The track below the thumb: the dithered checkerboard of white and face grey.
        const int y = image.height() - 16 - 10;
        QSet<QRgb> track;
        for (int x = 0; x < 16; ++x) {
            track.insert(image.pixel(x, y));
        }
        QCOMPARE(track, (QSet<QRgb>{0xFFFFFFFF, 0xFFC3C3C3}));
        // The thumb at the top of the track: grey with a raised bevel.
        QCOMPARE(image.pixel(0, 16), 0xFFFFFFFF);
        QCOMPARE(image.pixel(8, 16 + 5), 0xFFC3C3C3);
    }

    void appIconSizes_data()
    {
        QTest::addColumn<int>("size");
        for (const int size : {16, 20, 24, 32, 48}) {
            QTest::addRow("%d", size) << size;
        }
    }

    void appIconSizes()
    {
        QFETCH(int, size);
        const QImage image = Assets::pixmap(QStringLiteral("assets/app_icon_%1.png").arg(size)).toImage()
                                 .convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(image.size(), QSize(size, size));
        // Drawn on its own grid: every pixel fully opaque or fully clear.
        // The shape's outermost ring is white (seen on dark bars), the next black (on light).
        int rim = 0;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const QRgb p = image.pixel(x, y);
                QVERIFY(qAlpha(p) == 0 || qAlpha(p) == 255);
                if (qAlpha(p) == 0) {
                    continue;
                }
                const bool edge = x == 0 || y == 0 || x == size - 1 || y == size - 1 ||
                                  qAlpha(image.pixel(x - 1, y)) == 0 || qAlpha(image.pixel(x + 1, y)) == 0 ||
                                  qAlpha(image.pixel(x, y - 1)) == 0 || qAlpha(image.pixel(x, y + 1)) == 0;
                if (edge) {
                    QCOMPARE(p, 0xFFFFFFFF);
                    ++rim;
                }
            }
        }
        QVERIFY(rim >= size);
        const QIcon icon = Assets::appIcon();
        QVERIFY(icon.availableSizes().contains(QSize(size, size)));
    }

    void flagSlotKeepsTitlesAligned()
    {
        FlagSlot withFlag("assets/flags/Germany.webp");
        FlagSlot without("");
        FlagSlot broken("assets/flags/Nowhere.webp");
        QCOMPARE(withFlag.size(), QSize(45, 30));
        QCOMPARE(without.size(), QSize(45, 30));
        QVERIFY(without.showsPlaceholder());
        QVERIFY(broken.showsPlaceholder());
        const QImage placeholder = shot(without, 1);
        QCOMPARE(placeholder.pixel(0, 0), KorvaColors::placeholder);
        QCOMPARE(placeholder.pixel(44, 29), KorvaColors::placeholder);
        if (!withFlag.showsPlaceholder()) {
            // The flag is 40 wide, centred: the slot's edges stay clear.
            const QImage flag = shot(withFlag, 1);
            QCOMPARE(qAlpha(flag.pixel(0, 15)), 0);
            QCOMPARE(qAlpha(flag.pixel(44, 15)), 0);
            QCOMPARE(qAlpha(flag.pixel(22, 15)), 255);
        }
    }

    void robotoMonoIsTheRealFace()
    {
        const QString family = QFontInfo(TextStyle{Qt::black, 14, 400, QStringLiteral("robotoMono")}.font()).family();
#ifdef KORVA_ROBOTO_MONO_BUILT
        QCOMPARE(family, QStringLiteral("Roboto Mono"));
        const QFontMetrics metrics(TextStyle{Qt::black, 14, 400, QStringLiteral("robotoMono")}.font());
        QVERIFY(metrics.inFontUcs4(U'ж'));
        QVERIFY(metrics.inFontUcs4(U'ё'));
#else
        QCOMPARE(family, QStringLiteral("Noto Sans Mono"));
#endif
    }
};

QTEST_MAIN(TestLook)
#include "tst_look.moc"

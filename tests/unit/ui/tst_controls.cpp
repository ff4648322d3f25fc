#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include "assets.h"
#include "controls.h"
#include "qr_code.h"
#include "style.h"
#include "ui_test_support.h"

namespace {

constexpr QRgb white = 0xFFFFFFFF;
constexpr QRgb black = 0xFF000000;
constexpr QRgb face = 0xFFC3C3C3;

QImage shot(QWidget* w)
{
    return w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// A window with one button in a margin-free column, the way screens lay buttons out.
struct ButtonWindow {
    QWidget window;
    MyButton* button;
    int clicks = 0;

    explicit ButtonWindow(int width)
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        button = new MyButton("Connect", [this] { ++clicks; });
        layout->addWidget(button);
        layout->addStretch();
        window.resize(width, 200);
    }
    bool showActive()
    {
        window.show();
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window);
    }
    QPoint centre() const { return button->mapTo(&window, button->rect().center()); }
};

} // namespace

class TestControls : public QObject {
    Q_OBJECT

private slots:
    void buttonWidthFollowsTheWindow_data()
    {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<double>("exact");
        QTest::addColumn<int>("shown");

        QTest::newRow("minimum window 393") << 393 << 334.05 << 334;
        QTest::newRow("600 hits the upper clamp") << 600 << 390.0 << 390;
        QTest::newRow("459 just below the clamp") << 459 << 390.15 << 390;
        QTest::newRow("370 hits the lower clamp") << 370 << 314.5 << 315;
    }

    void buttonWidthFollowsTheWindow()
    {
        QFETCH(int, windowWidth);
        QFETCH(double, exact);
        QFETCH(int, shown);
        QVERIFY(qAbs(MyButton::widthForWindow(windowWidth) - std::clamp(exact, 313.0, 390.0)) < 1e-9);
        ButtonWindow w(windowWidth);
        QVERIFY(w.showActive());
        QTRY_COMPARE(w.button->width(), shown);
        QCOMPARE(w.button->height(), 40);
    }

    void buttonWidthUpdatesWhenTheWindowResizes()
    {
        ButtonWindow w(393);
        QVERIFY(w.showActive());
        QTRY_COMPARE(w.button->width(), 334);
        w.window.resize(600, 200);
        QTRY_COMPARE(w.button->width(), 390);
        w.window.resize(393, 200);
        QTRY_COMPARE(w.button->width(), 334);
    }

    void fullWidthButtonFillsItsParent()
    {
        ButtonWindow w(393);
        w.button->setFullWidth(true);
        QVERIFY(w.showActive());
        QTRY_COMPARE(w.button->width(), 393);
    }

    void loadingButtonIgnoresInput_data()
    {
        QTest::addColumn<int>("key"); // 0: a mouse click
        QTest::newRow("click") << 0;
        QTest::newRow("Enter") << int(Qt::Key_Enter);
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }

    void loadingButtonIgnoresInput()
    {
        QFETCH(int, key);
        ButtonWindow w(393);
        auto* leading = new QLabel("*");
        w.button->setLeadingWidget(leading);
        w.button->setLoading(true);
        QVERIFY(w.showActive());
        if (key == 0) {
            QTest::mousePress(w.window.windowHandle(), Qt::LeftButton, {}, w.centre());
            QVERIFY(!w.button->isPressed());
            QTest::mouseRelease(w.window.windowHandle(), Qt::LeftButton, {}, w.centre());
        } else {
            w.button->setFocus();
            QVERIFY(w.button->hasFocus());
            QTest::keyClick(w.button, Qt::Key(key));
        }
        QCOMPARE(w.clicks, 0);
        // Only the ring shows: the leading view is hidden and no label is drawn.
        const QList<ProgressRing*> rings = w.button->findChildren<ProgressRing*>();
        QCOMPARE(rings.size(), 1);
        QVERIFY(rings.first()->isVisible());
        QVERIFY(!leading->isVisible());

        w.button->setLoading(false);
        QVERIFY(!rings.first()->isVisible());
        QVERIFY(leading->isVisible());
        w.window.activateWindow();
        if (key == 0) {
            QTest::mouseClick(w.window.windowHandle(), Qt::LeftButton, {}, w.centre());
        } else {
            w.button->setFocus();
            QTest::keyClick(w.button, Qt::Key(key));
        }
        QCOMPARE(w.clicks, 1);
    }

    void pressSinksTheBevelAndReleaseRuns()
    {
        ButtonWindow w(393);
        QVERIFY(w.showActive());
        QCOMPARE(shot(w.button).pixel(0, 20), white); // raised: white left edge
        QTest::mousePress(w.window.windowHandle(), Qt::LeftButton, {}, w.centre());
        QVERIFY(w.button->isPressed());
        QCOMPARE(shot(w.button).pixel(0, 20), black); // sunken: black left edge
        QCOMPARE(w.clicks, 0);
        QTest::mouseRelease(w.window.windowHandle(), Qt::LeftButton, {}, w.centre());
        QVERIFY(!w.button->isPressed());
        QCOMPARE(shot(w.button).pixel(0, 20), white);
        QCOMPARE(w.clicks, 1);
    }

    void dragOffRunsNothing_data()
    {
        QTest::addColumn<QPoint>("offset");
        QTest::newRow("off the right edge") << QPoint(400, 0);
        QTest::newRow("off the bottom") << QPoint(0, 120);
        QTest::newRow("a drag that ends inside") << QPoint(60, 0);
    }

    void dragOffRunsNothing()
    {
        QFETCH(QPoint, offset);
        ButtonWindow w(393);
        w.window.resize(800, 300);
        QVERIFY(w.showActive());
        const QPoint start = w.centre() - QPoint(80, 0);
        QTest::mousePress(w.window.windowHandle(), Qt::LeftButton, {}, start);
        QVERIFY(w.button->isPressed());
        QTest::mouseMove(w.window.windowHandle(), start + offset / 2);
        QTest::mouseMove(w.window.windowHandle(), start + offset);
        QTest::mouseRelease(w.window.windowHandle(), Qt::LeftButton, {}, start + offset);
        QCOMPARE(w.clicks, 0);
        QVERIFY(!w.button->isPressed());
        QCOMPARE(shot(w.button).pixel(0, 20), white); // raised again
    }

    void hoverShowsAndRemovesTheDottedRectangle()
    {
        ButtonWindow w(393);
        QVERIFY(w.showActive());
        const QPoint dot(6, 6); // margin 12: the first dash of the top edge
        QTest::mouseMove(w.window.windowHandle(), QPoint(w.window.width() - 5, 150));
        QVERIFY(!w.button->hasFocus());
        QCOMPARE(shot(w.button).pixel(dot), face);

        QTest::mouseMove(w.window.windowHandle(), w.centre());
        QTRY_VERIFY(w.button->hasFocus());
        QCOMPARE(shot(w.button).pixel(dot), black);
        QCOMPARE(shot(w.button).pixel(8, 6), face); // the gap after the dash

        QTest::mouseMove(w.window.windowHandle(), QPoint(w.window.width() - 5, 150));
        QTRY_VERIFY(!w.button->hasFocus());
        QCOMPARE(shot(w.button).pixel(dot), face);
    }

    void activationKeys_data()
    {
        QTest::addColumn<bool>("label");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("keepsFocus");

        QTest::newRow("button, Enter") << false << int(Qt::Key_Enter) << false;
        QTest::newRow("button, Space") << false << int(Qt::Key_Space) << false;
        QTest::newRow("label, Return") << true << int(Qt::Key_Return) << true;
        QTest::newRow("label, Space") << true << int(Qt::Key_Space) << true;
    }

    void activationKeys()
    {
        QFETCH(bool, label);
        QFETCH(int, key);
        QFETCH(bool, keepsFocus);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        int runs = 0;
        BevelControl* control = label ? static_cast<BevelControl*>(new MyLabel("assets/TG.webp", "Bot", [&] { ++runs; }))
                                      : static_cast<BevelControl*>(new MyButtonB("assets/add.webp", [&] { ++runs; }));
        layout->addWidget(control);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        control->setFocus();
        QVERIFY(control->hasFocus());
        QTest::keyClick(control, Qt::Key(key));
        QCOMPARE(runs, 1);
        QCOMPARE(control->hasFocus(), keepsFocus);
        QTest::keyClick(control, Qt::Key_A); // other keys do nothing
        QCOMPARE(runs, 1);
    }

    void labelHasNoPressedLook()
    {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        int runs = 0;
        auto* label = new MyLabel("assets/TG.webp", "Bot", [&] { ++runs; });
        layout->addWidget(label);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::mousePress(window.windowHandle(), Qt::LeftButton, {}, label->geometry().center());
        QVERIFY(!label->isPressed());
        QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, label->geometry().center());
        QCOMPARE(runs, 1);
    }

    void buttonCContent_data()
    {
        QTest::addColumn<QString>("path"); // "-" for none
        QTest::addColumn<bool>("placeholder");
        QTest::addColumn<int>("content");

        QTest::newRow("placeholder flag, no path") << "-" << true << int(MyButtonC::Content::placeholder);
        QTest::newRow("placeholder flag, image") << "assets/close.webp" << true << int(MyButtonC::Content::image);
        QTest::newRow("placeholder flag, missing image") << "assets/nothing.webp" << true << int(MyButtonC::Content::placeholder);
        QTest::newRow("image") << "assets/refresh.webp" << false << int(MyButtonC::Content::image);
        QTest::newRow("missing round flag") << "assets/flags_circle/Atlantis.webp" << false << int(MyButtonC::Content::placeholder);
        QTest::newRow("missing other image") << "assets/nothing.webp" << false << int(MyButtonC::Content::progressRing);
    }

    void buttonCContent()
    {
        QFETCH(QString, path);
        QFETCH(bool, placeholder);
        QFETCH(int, content);
        MyButtonC button(path == "-" ? std::nullopt : std::optional<QString>(path), [] {}, placeholder);
        QCOMPARE(int(button.shownContent()), content);
        QCOMPARE(button.size(), QSize(28, 28));
        const QImage image = shot(&button);
        if (content == int(MyButtonC::Content::placeholder)) {
            QCOMPARE(image.pixel(3, 14), 0xFF008582u); // the placeholder's teal
        }
        QCOMPARE(image.pixel(0, 14), white); // the bevel lies over every content
    }

    void qrButtonDrawsAReadableCodeOfKorva()
    {
        const std::optional<QrCode::Matrix> matrix = QrCode::encode("korva");
        QVERIFY(matrix);
        QCOMPARE(matrix->size, 21); // version 1
        // The three finder patterns: 7 x 7 dark rings in three corners.
        for (const QPoint corner : {QPoint(0, 0), QPoint(14, 0), QPoint(0, 14)}) {
            QVERIFY(matrix->isDark(corner.x(), corner.y()));
            QVERIFY(matrix->isDark(corner.x() + 6, corner.y() + 6));
            QVERIFY(!matrix->isDark(corner.x() + 1, corner.y() + 1));
            QVERIFY(matrix->isDark(corner.x() + 3, corner.y() + 3));
        }

        // Painted with 4-pixel modules and a 2-module quiet zone, each module is one colour.
        QImage image(100, 100, QImage::Format_ARGB32);
        image.fill(Qt::red);
        QPainter painter(&image);
        QrCode::paint(painter, QRectF(0, 0, 100, 100), "korva", 2);
        painter.end();
        const int module = 100 / 25;
        const int origin = (100 - 25 * module) / 2 + 2 * module;
        for (int y = 0; y < 21; ++y) {
            for (int x = 0; x < 21; ++x) {
                const QRgb expected = matrix->isDark(x, y) ? black : white;
                QCOMPARE(image.pixel(origin + x * module + 1, origin + y * module + 1), expected);
            }
        }

        MyButtonB button("qr", [] {});
        QCOMPARE(button.size(), QSize(40, 40));
        const QImage drawn = shot(&button);
        // Inset 6, 28 pixels for 23 modules: one pixel each, centred from (9, 9), where
        // the quiet zone starts; the top-left finder pattern follows at (10, 10).
        QCOMPARE(drawn.pixel(9, 9), white);
        QCOMPARE(drawn.pixel(10, 10), black);
        QCOMPARE(drawn.pixel(11, 11), white);
    }

    void worldPlaceholder()
    {
        WorldFlagPlaceholder placeholder(45, 30);
        QCOMPARE(placeholder.size(), QSize(45, 30));
        const QImage image = shot(&placeholder);
        QCOMPARE(image.pixel(1, 1), 0xFF008582u);
        QCOMPARE(image.pixel(44, 29), 0xFF008582u);
        // The world icon sits inside the 4-pixel inset.
        bool drawn = false;
        for (int x = 4; x < 41 && !drawn; ++x) {
            drawn = image.pixel(x, 15) != 0xFF008582u;
        }
        QVERIFY(drawn);
    }

    void capitalize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("update") << "update" << "Update";
        QTest::newRow("Cyrillic") << "обновить" << "Обновить";
        QTest::newRow("rest lower-cased") << "uPDATE NOW" << "Update now";
        QTest::newRow("one letter") << "x" << "X";
    }

    void capitalize()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(CapitalizeExtension::capitalize(text), expected);
    }

    void textStyles()
    {
        const QFont title = dialogTitleStyle().font();
        QCOMPARE(title.pixelSize(), 16);
        QCOMPARE(title.weight(), QFont::Normal);
        QCOMPARE(dialogTitleStyle().color, QColor(Qt::white));
        QCOMPARE(usualWStyle().family, QString("robotoMono"));
        QCOMPARE(usualBStyle().font().pixelSize(), 14);
        QCOMPARE(usualBStyle().color, QColor(Qt::black));
    }
};

QTEST_MAIN(TestControls)
#include "tst_controls.moc"

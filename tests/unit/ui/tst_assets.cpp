#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QImageReader>
#include <QTest>

#include "assets.h"
#include "style.h"

namespace {

// The display names of the 86 server countries, blanks removed, as the flag files use them.
const QStringList countries{
    "Russia", "Turkey", "USA", "Netherlands", "Austria", "France", "Germany", "Armenia",
    "Finland", "Sweden", "India", "Poland", "Ukraine", "Japan", "Switzerland", "Estonia",
    "Italy", "Kazakhstan", "Latvia", "Argentina", "Norway", "Spain", "Brazil", "Israel",
    "Singapore", "UnitedKingdom", "Canada", "HongKong", "Bulgaria", "Albania", "Belgium",
    "Lithuania", "Afghanistan", "Algeria", "Andorra", "Angola", "Australia", "Azerbaijan",
    "Bangladesh", "Belarus", "Denmark", "Georgia", "Greece", "Kyrgyzstan", "Mexico",
    "Moldova", "Romania", "Serbia", "Croatia", "SouthKorea", "Thailand", "UAE", "Slovakia",
    "Slovenia", "Luxembourg", "Portugal", "Ireland", "SouthAfrica", "Belize", "Chile",
    "China", "Colombia", "Cyprus", "Czech", "Ecuador", "Hungary", "Iceland", "Indonesia",
    "Liechtenstein", "Malaysia", "MaltaFix", "Monaco", "Montenegro", "NewZealand",
    "Pakistan", "Panama", "Peru", "Philippines", "BosniaandHerzegovina", "Egypt", "Nigeria",
    "Qatar", "SanMarino", "Tajikistan", "Uzbekistan", "Vietnam"};

} // namespace

class TestAssets : public QObject {
    Q_OBJECT

private slots:
    void namedAssetsLoad_data()
    {
        QTest::addColumn<QString>("path");
        for (const char* name :
             {"assets/error.webp", "assets/alert.webp", "assets/question.png", "assets/close.webp",
              "assets/anchor.webp", "assets/world.png", "assets/world_disabled.png", "assets/sort.webp",
              "assets/update.webp", "assets/cyber_korva.webp", "assets/settings.webp", "assets/add.webp",
              "assets/win.webp", "assets/keys.webp", "assets/fdd.webp", "assets/refresh.webp",
              "assets/Incognito.png", "assets/Incognito.webp", "assets/speed.png",
              "assets/radioButton.png", "assets/radioButtonActive.png", "assets/flags/notfound.webp",
              "assets/paste.webp", "assets/TG.webp", "assets/Home.webp", "assets/Messages.webp",
              "assets/tumblr.png", "assets/Notes.webp", "assets/Translate.webp", "assets/app_icon.ico"}) {
            QTest::newRow(name) << QString(name);
        }
    }

    void namedAssetsLoad()
    {
        QFETCH(QString, path);
        QVERIFY2(Assets::hasImage(path), qPrintable(path));
        const QPixmap pixmap = Assets::pixmap(path);
        QVERIFY(pixmap.width() >= 24);
        // Our own drawings: never an empty picture.
        const QImage image = pixmap.toImage();
        bool painted = false;
        for (int y = 0; y < image.height() && !painted; y += 2) {
            for (int x = 0; x < image.width() && !painted; x += 2) {
                painted = qAlpha(image.pixel(x, y)) > 0;
            }
        }
        QVERIFY(painted);
    }

    void formatsMatchTheNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("format");
        QTest::newRow("webp") << "assets/error.webp" << QByteArray("webp");
        QTest::newRow("png") << "assets/question.png" << QByteArray("png");
        QTest::newRow("ico") << "assets/app_icon.ico" << QByteArray("ico");
    }

    void formatsMatchTheNames()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, format);
        QImageReader reader(Assets::resourcePath(path));
        QCOMPARE(reader.format(), format);
    }

    void missingAssetsGiveNullPixmaps()
    {
        QVERIFY(Assets::pixmap("assets/not-there.webp").isNull());
        QVERIFY(Assets::pixmap("").isNull());
        QVERIFY(Assets::scaled("assets/not-there.webp", QSize(10, 10)).isNull());
        QCOMPARE(Assets::resourcePath("assets/x.webp"), QString(":/assets/x.webp"));
    }

    void flags_data()
    {
        QTest::addColumn<QString>("name");
        for (const QString& c : countries) {
            QTest::newRow(qPrintable(c)) << c;
        }
    }

    void flags()
    {
#ifndef KORVA_FLAGS_BUILT
        QSKIP("built without the flag package: flags fall back to the placeholder");
#endif
        QFETCH(QString, name);
        const QPixmap rect = Assets::pixmap("assets/flags/" + name + ".webp");
        const QPixmap round = Assets::pixmap("assets/flags_circle/" + name + ".webp");
        QVERIFY(!rect.isNull());
        QVERIFY(!round.isNull());
        QCOMPARE(rect.width() * 3, rect.height() * 4);
        QCOMPARE(round.width(), round.height());
        // Round flags are clipped to a circle: corners clear, centre opaque.
        const QImage r = round.toImage();
        QCOMPARE(qAlpha(r.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(r.pixel(r.width() / 2, r.height() / 2)), 255);
    }

    void flagCount()
    {
        QCOMPARE(countries.size(), 86);
        QCOMPARE(QSet<QString>(countries.begin(), countries.end()).size(), 86);
    }

    void fontsAreRegistered_data()
    {
        QTest::addColumn<QString>("family");
        QTest::newRow("korva") << "korva";
        QTest::newRow("robotoMono") << "robotoMono";
    }

    void fontsAreRegistered()
    {
        QFETCH(QString, family);
        const QFont font = TextStyle{Qt::black, 16, 400, family}.font();
        const QString real = QFontInfo(font).family();
        QStringList registered;
        for (int id = 0; id < 64; ++id) {
            registered += QFontDatabase::applicationFontFamilies(id);
        }
        QVERIFY2(registered.contains(real), qPrintable(family + " resolved to " + real));
        const QFontMetrics metrics(font);
        QVERIFY(metrics.inFontUcs4(U'Ж')); // Cyrillic
        QVERIFY(metrics.inFontUcs4(U'W'));
    }

    // The pixel font at each of its strikes and weights: drawn from that strike's own
    // outlines, with Cyrillic и in its upright form (Terminus draws it as Latin u) while the
    // letters that are meant to look alike stay alike.
    void pixelGlyphs_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("weight");
        for (const int size : Assets::pixelStrikes()) {
            for (const int weight : {400, 700}) {
                QTest::addRow("%d px, weight %d", size, weight) << size << weight;
            }
        }
    }

    void pixelGlyphs()
    {
        QFETCH(int, size);
        QFETCH(int, weight);
        const QFont font = TextStyle{Qt::black, size, weight, QStringLiteral("korva")}.font();
        QCOMPARE(QFontInfo(font).family(), QStringLiteral("Korva Pixel %1").arg(size));
        QCOMPARE(font.pixelSize(), size);
        const auto glyph = [&](const QString& text) {
            QImage image(2 * size, 2 * size, QImage::Format_RGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            painter.setFont(font);
            painter.setPen(Qt::black);
            painter.drawText(QPoint(size / 2, 3 * size / 2), text);
            return image;
        };
        const QImage blank = glyph(QString());
        QVERIFY(glyph(QStringLiteral("u")) != blank);
        QVERIFY2(glyph(QStringLiteral("\u0438")) != glyph(QStringLiteral("u")), "и is drawn as u");
        QVERIFY2(glyph(QStringLiteral("\u0439")) != glyph(QStringLiteral("\u0438")), "й has no breve");
        QCOMPARE(glyph(QStringLiteral("\u0440")), glyph(QStringLiteral("p")));  // р and p
        QCOMPARE(glyph(QStringLiteral("\u0441")), glyph(QStringLiteral("c")));  // с and c
    }
};

QTEST_MAIN(TestAssets)
#include "tst_assets.moc"

#include <QImage>
#include <QPainter>
#include <QTest>

#include "painters.h"

namespace {

constexpr int W = 40;
constexpr int H = 30;
constexpr QRgb clear = 0x00000000;
constexpr QRgb white = 0xFFFFFFFF;
constexpr QRgb black = 0xFF000000;
constexpr QRgb light = 0xFFB1B1B1;
constexpr QRgb shadow = 0xFF7E7E7E;
constexpr QRgb face = 0xFFC3C3C3;

template <typename Paint>
QImage render(int w, int h, Paint paint)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter, QSizeF(w, h));
    painter.end();
    return image;
}

using Points = QList<QPoint>;

} // namespace

class TestPainters : public QObject {
    Q_OBJECT

private:
    // Each row: one line of the table, pixels it alone decides (later lines do not cover
    // them) and the pixel just beyond its width, which nothing paints.
    static void lineColumns()
    {
        QTest::addColumn<Points>("covered");
        QTest::addColumn<uint>("color");
        QTest::addColumn<Points>("beyond");
    }

    static void checkLines(const QImage& image)
    {
        QFETCH(Points, covered);
        QFETCH(uint, color);
        QFETCH(Points, beyond);
        for (const QPoint& p : covered) {
            QVERIFY2(image.pixel(p) == color,
                     qPrintable(QString("pixel (%1,%2) is %3, expected %4")
                                    .arg(p.x()).arg(p.y())
                                    .arg(image.pixel(p), 8, 16, QChar('0'))
                                    .arg(color, 8, 16, QChar('0'))));
        }
        for (const QPoint& p : beyond) {
            QCOMPARE(image.pixel(p), clear);
        }
    }

private slots:
    void raisedBevel_data()
    {
        lineColumns();
        // Widths are 2 pixels centred on the line: a line at y = 2 covers rows 1 and 2.
        QTest::newRow("1 white top (-1,0)-(W,0)") << Points{{0 + 10, 0}, {W - 2, 0}} << uint(white) << Points{};
        QTest::newRow("2 light (0,2)-(W,2)") << Points{{10, 1}, {10, 2}, {W - 4, 2}} << uint(light) << Points{{10, 3}};
        QTest::newRow("3 white left (0,0)-(0,H)") << Points{{0, 1}, {0, 10}, {0, H - 2}} << uint(white) << Points{};
        QTest::newRow("4 light (2,1)-(2,H)") << Points{{1, 10}, {2, 10}, {2, H - 4}} << uint(light) << Points{{3, 10}};
        QTest::newRow("5 shadow (1,H-2)-(W,H-2)") << Points{{10, H - 3}, {10, H - 2}, {1, H - 2}} << uint(shadow) << Points{{10, H - 4}};
        QTest::newRow("6 black bottom (-1,H)-(W,H)") << Points{{0, H - 1}, {10, H - 1}, {W - 2, H - 1}} << uint(black) << Points{};
        QTest::newRow("7 shadow (W-2,1)-(W-2,H-2)") << Points{{W - 3, 10}, {W - 2, 10}, {W - 2, 1}} << uint(shadow) << Points{{W - 4, 10}};
        QTest::newRow("8 black right (W,-1)-(W,H+1)") << Points{{W - 1, 0}, {W - 1, 10}, {W - 1, H - 1}} << uint(black) << Points{};
    }

    void raisedBevel()
    {
        const QImage image = render(W, H, [](QPainter& p, QSizeF s) { BorderPainter::paint(p, s); });
        checkLines(image);
        QCOMPARE(image.pixel(10, 10), clear); // the middle is left alone
    }

    void sunkenBevel_data()
    {
        lineColumns();
        QTest::newRow("1 black top (-1,0)-(W+1,0)") << Points{{10, 0}, {W - 2, 0}} << uint(black) << Points{};
        QTest::newRow("2 shadow (0,2)-(W,2)") << Points{{10, 1}, {10, 2}, {W - 4, 2}} << uint(shadow) << Points{{10, 3}};
        QTest::newRow("3 black left (0,0)-(0,H+1)") << Points{{0, 1}, {0, 10}, {0, H - 1}} << uint(black) << Points{};
        QTest::newRow("4 shadow (2,1)-(2,H)") << Points{{1, 10}, {2, 10}, {2, H - 2}} << uint(shadow) << Points{{3, 10}};
        // Starts at x = 3: the column-2 pixels of its rows stay line 4's.
        QTest::newRow("5 light (3,H-2)-(W,H-2)") << Points{{3, H - 3}, {10, H - 2}} << uint(light) << Points{{10, H - 4}};
        QTest::newRow("6 white bottom (1,H)-(W,H)") << Points{{3, H - 1}, {10, H - 1}} << uint(white) << Points{};
        QTest::newRow("7 light (W-2,3)-(W-2,H-2)") << Points{{W - 3, 10}, {W - 2, 3}} << uint(light) << Points{{W - 4, 10}};
        QTest::newRow("8 white right (W,1)-(W,H+1)") << Points{{W - 1, 1}, {W - 1, 10}, {W - 1, H - 1}} << uint(white) << Points{};
    }

    void sunkenBevel()
    {
        const QImage image = render(W, H, [](QPainter& p, QSizeF s) { BorderPainterPressed::paint(p, s); });
        checkLines(image);
        // Line 8 starts at y = 1: the top-right pixel is line 1's black.
        QCOMPARE(image.pixel(W - 1, 0), black);
        // Line 6 starts at x = 1: it covers line 4's end but not line 3's.
        QCOMPARE(image.pixel(0, H - 1), black);
        QCOMPARE(image.pixel(2, H - 1), white);
        QCOMPARE(image.pixel(10, 10), clear);
    }

    void dottedBorder_data()
    {
        QTest::addColumn<qreal>("margin");
        QTest::addColumn<Points>("dots");
        QTest::addColumn<Points>("gaps");

        // Margin 12: inset 6; dashes at x = 6, 11, 16, ... (2 long), one every 5.
        QTest::newRow("top edge, margin 12")
            << 12.0 << Points{{6, 6}, {7, 6}, {11, 6}, {12, 6}, {31, 6}, {32, 6}}
            << Points{{8, 6}, {9, 6}, {10, 6}, {6, 5}, {5, 6}};
        QTest::newRow("left edge, margin 12")
            << 12.0 << Points{{6, 7}, {6, 11}, {6, 12}, {6, 21}, {6, 22}} << Points{{6, 8}, {6, 9}, {6, 10}, {7, 11}, {5, 11}};
        QTest::newRow("right edge, margin 12")
            << 12.0 << Points{{W - 7, 6}, {W - 7, 7}, {W - 7, 11}} << Points{{W - 7, 8}, {W - 6, 11}, {W - 8, 11}};
        QTest::newRow("bottom edge, margin 12")
            << 12.0 << Points{{11, H - 7}, {12, H - 7}} << Points{{13, H - 7}, {11, H - 6}, {11, H - 8}};
        QTest::newRow("margin 0 runs along the edges")
            << 0.0 << Points{{0, 0}, {1, 0}, {5, 0}, {0, 5}, {W - 1, 0}, {W - 1, 5}, {5, H - 1}}
            << Points{{2, 0}, {0, 2}, {W - 1, 2}, {2, H - 1}};
        QTest::newRow("margin 6 (inset 3)") << 6.0 << Points{{3, 3}, {4, 3}, {8, 3}} << Points{{5, 3}, {2, 3}};
    }

    void dottedBorder()
    {
        QFETCH(qreal, margin);
        QFETCH(Points, dots);
        QFETCH(Points, gaps);
        const QImage image = render(W, H, [margin](QPainter& p, QSizeF s) {
            DottedBorderPainter(margin).paint(p, s);
        });
        for (const QPoint& p : dots) {
            QVERIFY2(image.pixel(p) == black, qPrintable(QString("no dot at (%1,%2)").arg(p.x()).arg(p.y())));
        }
        for (const QPoint& p : gaps) {
            QVERIFY2(image.pixel(p) == clear, qPrintable(QString("dot at (%1,%2)").arg(p.x()).arg(p.y())));
        }
    }

    void chessBoard_data()
    {
        QTest::addColumn<QPoint>("pixel");
        QTest::addColumn<uint>("color");

        QTest::newRow("row 0 column 0") << QPoint(0, 0) << uint(white);
        QTest::newRow("same 2x2 square") << QPoint(1, 1) << uint(white);
        QTest::newRow("row 0 column 1") << QPoint(2, 0) << uint(face);
        QTest::newRow("row 1 column 0") << QPoint(1, 2) << uint(face);
        QTest::newRow("row 1 column 1") << QPoint(3, 3) << uint(white);
        // 7 x 5 needs ceil(5/2) = 3 rows and ceil(7/2) = 4 columns: the last ones are cut.
        QTest::newRow("last row, last column") << QPoint(6, 4) << uint(face);
        QTest::newRow("last row, column 2") << QPoint(4, 4) << uint(white);
    }

    void chessBoard()
    {
        QFETCH(QPoint, pixel);
        QFETCH(uint, color);
        const QImage image = render(7, 5, [](QPainter& p, QSizeF s) { ChessBoardPainter::paint(p, s); });
        QCOMPARE(image.pixel(pixel), QRgb(color));
    }
};

QTEST_MAIN(TestPainters)
#include "tst_painters.moc"

#include <QTest>

#include "utf8_text.h"

class TestUtf8Text : public QObject {
    Q_OBJECT

private slots:
    // Texts are checked eight units at a time and the rest one by one: the first unit JSON
    // must escape or encode ends the plain part wherever it stands.
    void plainJsonPrefix_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qsizetype>("plain");

        const QString sixteen = QStringLiteral("0123456789abcdef");
        QTest::newRow("empty") << QString() << qsizetype(0);
        QTest::newRow("short plain") << QStringLiteral("abc") << qsizetype(3);
        QTest::newRow("two blocks and a tail") << sixteen + "xyz" << qsizetype(19);
        QTest::newRow("space and DEL are plain")
            << QStringLiteral(" ~") + QChar(0x7F) + sixteen << qsizetype(19);
        for (const char16_t unit : {u'"', u'\\', u'\n', u'\0', char16_t(0x1F), char16_t(0x80),
                                    char16_t(0x100), char16_t(0x2028), char16_t(0xD83D),
                                    char16_t(0xFFFF)}) {
            for (const qsizetype at : {0, 3, 7, 8, 13, 17}) {
                QString text = sixteen + "pqrs";
                text[at] = QChar(unit);
                QTest::addRow("U+%04X at %d", unsigned(unit), int(at)) << text << at;
            }
        }
    }

    void plainJsonPrefix()
    {
        QFETCH(QString, text);
        QFETCH(qsizetype, plain);
        QCOMPARE(::plainJsonPrefix(text), plain);

        QByteArray target(text.size() + 1, '*');
        QCOMPARE(copyPlainJsonPrefix(text, target.data()), plain);
        QCOMPARE(target.left(plain), text.left(plain).toLatin1());
    }

    void byteOrderMarkIsKept()
    {
        QCOMPARE(utf8ToQString("\xEF\xBB\xBF" "a"), QString(QChar(0xFEFF)) + u'a');
        QCOMPARE(utf8ToQString("caf\xC3\xA9"), QString::fromUtf8("café"));
    }
};

QTEST_APPLESS_MAIN(TestUtf8Text)
#include "tst_utf8_text.moc"

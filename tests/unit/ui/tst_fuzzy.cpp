#include <QTest>

#include "fuzzy.h"

class TestFuzzy : public QObject {
    Q_OBJECT

private slots:
    void weightedRatio_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("score");

        QTest::newRow("same text, other case") << "Germany" << "germany" << 100;
        QTest::newRow("punctuation ignored") << "Hong-Kong!" << "hong kong" << 100;
        QTest::newRow("empty query") << "" << "Germany" << 0;
        QTest::newRow("only punctuation") << "--" << "Germany" << 0;
        QTest::newRow("nothing in common") << "abc" << "xyz" << 0;
        // 3 of 7 letters: whole ratio 60, but the prefix is a perfect window (x 0.9).
        QTest::newRow("prefix of a longer title") << "ger" << "Germany" << 90;
        QTest::newRow("Cyrillic prefix") << "герм" << "Германия" << 90;
        // Same words, other order: token sort gives 100, scaled by 0.95.
        QTest::newRow("word order ignored") << "fuzzy wuzzy was a bear" << "wuzzy fuzzy was a bear" << 95;
        QTest::newRow("one word of a longer title") << "helsinki" << "Finland Helsinki" << 90;
        // Lengths 1 and 16: beyond 8 times, partial matches count only 0.6.
        QTest::newRow("very short query") << "f" << "Finland Helsinki" << 60;
        // ratio = 200 * LCS("germany", "germani" = 6) / 14 = 85.7
        QTest::newRow("one letter differs") << "germani" << "Germany" << 86;
    }

    void weightedRatio()
    {
        QFETCH(QString, query);
        QFETCH(QString, title);
        QFETCH(int, score);
        QCOMPARE(FuzzyMatcher::weightedRatio(query, title), score);
        QCOMPARE(FuzzyMatcher::weightedRatio(title, query), score); // symmetric
    }

    void scorers_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("ratio");
        QTest::addColumn<int>("partial");
        QTest::addColumn<int>("tokenSort");
        QTest::addColumn<int>("tokenSet");

        // LCS("new york", "york new") = 4 ("york"): 200 * 4 / 16 = 50.
        QTest::newRow("swapped words") << "new york" << "york new" << 50 << 50 << 100 << 100;
        QTest::newRow("contained word") << "york" << "new york city" << 47 << 100 << 47 << 100;
        QTest::newRow("repeated words") << "york york" << "york" << 62 << 100 << 62 << 100;
    }

    void scorers()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, ratio);
        QFETCH(int, partial);
        QFETCH(int, tokenSort);
        QFETCH(int, tokenSet);
        QCOMPARE(FuzzyMatcher::ratio(a, b), ratio);
        QCOMPARE(FuzzyMatcher::partialRatio(a, b), partial);
        QCOMPARE(FuzzyMatcher::tokenSortRatio(a, b), tokenSort);
        QCOMPARE(FuzzyMatcher::tokenSetRatio(a, b), tokenSet);
    }

    void normalize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalized");

        QTest::newRow("punctuation and blanks") << "  Hong-Kong!  2 " << "hong kong 2";
        QTest::newRow("Greek capitals") << QString::fromUtf16(u"ΣΊΣΥΦΟΣ") << QString::fromUtf16(u"σίσυφοσ");
        // Its lower case is "i" and a combining dot, which is not a letter.
        QTest::newRow("capital I with dot") << QString::fromUtf16(u"İstanbul") << "i stanbul";
        // Characters beyond the first plane count as blanks.
        QTest::newRow("outside the first plane") << QString::fromUtf16(u"\U00010400x-\U0001F600 y") << "x y";
        QTest::newRow("only punctuation") << "--" << "";
    }

    void normalize()
    {
        QFETCH(QString, text);
        QFETCH(QString, normalized);
        QCOMPARE(FuzzyMatcher::normalize(text), normalized);
    }

    void ranksTheIntendedLocationFirst()
    {
        const QStringList titles{"France Paris", "Finland Helsinki", "Germany Frankfurt", "Fiji"};
        QString best;
        int bestScore = -1;
        for (const QString& t : titles) {
            const int s = FuzzyMatcher::weightedRatio("finl", t);
            if (s > bestScore) {
                bestScore = s;
                best = t;
            }
        }
        QCOMPARE(best, QString("Finland Helsinki"));
    }
};

QTEST_GUILESS_MAIN(TestFuzzy)
#include "tst_fuzzy.moc"

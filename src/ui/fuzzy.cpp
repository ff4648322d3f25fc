#include "fuzzy.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include <QStringList>

namespace FuzzyMatcher {
namespace {

using Text = std::vector<char32_t>;

Text codePoints(const QString& s)
{
    const QList<uint> ucs4 = s.toUcs4();
    return Text(ucs4.begin(), ucs4.end());
}

// Length of the longest common subsequence; two rows of the usual table are enough.
int lcsLength(const Text& a, const Text& b)
{
    std::vector<int> previous(b.size() + 1, 0);
    std::vector<int> current(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            current[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1
                                              : std::max(previous[j], current[j - 1]);
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

double rawRatio(const Text& a, const Text& b)
{
    if (a.empty() || b.empty()) {
        return 0.0;
    }
    return 200.0 * lcsLength(a, b) / double(a.size() + b.size());
}

double rawRatio(const QString& a, const QString& b)
{
    return rawRatio(codePoints(a), codePoints(b));
}

double rawPartialRatio(const QString& a, const QString& b)
{
    Text shorter = codePoints(a);
    Text longer = codePoints(b);
    if (shorter.size() > longer.size()) {
        std::swap(shorter, longer);
    }
    if (shorter.empty()) {
        return 0.0;
    }
    double best = 0.0;
    for (size_t start = 0; start + shorter.size() <= longer.size(); ++start) {
        const Text window(longer.begin() + qsizetype(start),
                          longer.begin() + qsizetype(start + shorter.size()));
        best = std::max(best, rawRatio(shorter, window));
        if (best >= 100.0) {
            break;
        }
    }
    return best;
}

QStringList words(const QString& normalized)
{
    return normalized.split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

QString sortedWords(const QString& normalized)
{
    QStringList list = words(normalized);
    list.sort();
    return list.join(QLatin1Char(' '));
}

using Scorer = std::function<double(const QString&, const QString&)>;

double rawTokenSet(const QString& a, const QString& b, const Scorer& scorer)
{
    QStringList wordsA = words(a);
    QStringList wordsB = words(b);
    wordsA.removeDuplicates();
    wordsB.removeDuplicates();
    QStringList common;
    QStringList onlyA;
    QStringList onlyB;
    for (const QString& w : wordsA) {
        (wordsB.contains(w) ? common : onlyA).append(w);
    }
    for (const QString& w : wordsB) {
        if (!wordsA.contains(w)) {
            onlyB.append(w);
        }
    }
    common.sort();
    onlyA.sort();
    onlyB.sort();
    const QString section = common.join(QLatin1Char(' '));
    const QString combinedA = (section + QLatin1Char(' ') + onlyA.join(QLatin1Char(' '))).trimmed();
    const QString combinedB = (section + QLatin1Char(' ') + onlyB.join(QLatin1Char(' '))).trimmed();
    return std::max({scorer(section, combinedA), scorer(section, combinedB),
                     scorer(combinedA, combinedB)});
}

int rounded(double value)
{
    return int(std::lround(value));
}

} // namespace

QString normalize(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text.toLower()) {
        out.append(c.isLetterOrNumber() ? c : QLatin1Char(' '));
    }
    return out.simplified();
}

int ratio(const QString& a, const QString& b)
{
    return rounded(rawRatio(normalize(a), normalize(b)));
}

int partialRatio(const QString& a, const QString& b)
{
    return rounded(rawPartialRatio(normalize(a), normalize(b)));
}

int tokenSortRatio(const QString& a, const QString& b)
{
    return rounded(rawRatio(sortedWords(normalize(a)), sortedWords(normalize(b))));
}

int tokenSetRatio(const QString& a, const QString& b)
{
    return rounded(rawTokenSet(normalize(a), normalize(b),
                               [](const QString& x, const QString& y) { return rawRatio(x, y); }));
}

int weightedRatio(const QString& a, const QString& b)
{
    const QString na = normalize(a);
    const QString nb = normalize(b);
    if (na.isEmpty() || nb.isEmpty()) {
        return 0;
    }
    const double lengthA = double(na.toUcs4().size());
    const double lengthB = double(nb.toUcs4().size());
    const double lengthRatio = std::max(lengthA, lengthB) / std::min(lengthA, lengthB);
    // Word-order-insensitive scores count a little less than a direct match.
    constexpr double unorderedScale = 0.95;

    double best = rawRatio(na, nb);
    if (lengthRatio < 1.5) {
        best = std::max(best, rawRatio(sortedWords(na), sortedWords(nb)) * unorderedScale);
        best = std::max(best, rawTokenSet(na, nb,
                                          [](const QString& x, const QString& y) {
                                              return rawRatio(x, y);
                                          }) * unorderedScale);
        return rounded(best);
    }
    // One string is much longer: judge the shorter against windows of the longer, the
    // more cautiously the further apart the lengths are.
    const double partialScale = lengthRatio < 8.0 ? 0.9 : 0.6;
    best = std::max(best, rawPartialRatio(na, nb) * partialScale);
    best = std::max(best, rawPartialRatio(sortedWords(na), sortedWords(nb)) * unorderedScale *
                              partialScale);
    best = std::max(best, rawTokenSet(na, nb,
                                      [](const QString& x, const QString& y) {
                                          return rawPartialRatio(x, y);
                                      }) * unorderedScale * partialScale);
    return rounded(best);
}

} // namespace FuzzyMatcher

#include "fuzzy.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace FuzzyMatcher {
namespace {

// Normalised text holds no surrogates (they become blanks), so one UTF-16 unit is one code
// point and the scorers work on the units directly.
using Unit = char16_t;

struct View {
    const Unit* data = nullptr;
    size_t size = 0;

    bool empty() const { return size == 0; }
    const Unit* begin() const { return data; }
    const Unit* end() const { return data + size; }
};

View viewOf(const std::vector<Unit>& text)
{
    return {text.data(), text.size()};
}

// A word: where it starts in its text and how long it is.
struct Word {
    uint32_t start;
    uint32_t size;
};

// Every buffer the scorers need. A search compares one query with every title, so the
// buffers keep their capacity between comparisons and a comparison allocates nothing once
// they have grown to the longest title.
struct Scratch {
    std::vector<Unit> a, b;                      // the normalised inputs
    std::vector<int> previous, current;          // two rows of the LCS table
    std::vector<Word> wordsA, wordsB;
    std::vector<Unit> sortedA, sortedB;          // words sorted and joined
    std::vector<Word> common, onlyA, onlyB;      // the word sets, as words of A or of B
    std::vector<Unit> section, combinedA, combinedB;
};

Scratch& scratch()
{
    thread_local Scratch buffers;
    return buffers;
}

// Lower case; anything that is not a letter or digit becomes a blank; runs of blanks become
// one and the ends are trimmed. Surrogate halves are neither letters nor digits. The one
// character whose lower case is two characters (U+0130, "i" and a combining dot) gives "i"
// and the blank the dot becomes.
void normalizeInto(const QString& text, std::vector<Unit>& out)
{
    out.clear();
    bool blankPending = false;
    const auto put = [&](Unit unit) {
        if (unit == u' ') {
            blankPending = !out.empty();
            return;
        }
        if (blankPending) {
            out.push_back(u' ');
            blankPending = false;
        }
        out.push_back(unit);
    };
    for (const QChar c : text) {
        if (c.isSurrogate()) {
            put(u' ');
        } else if (c.unicode() == 0x0130) {
            put(u'i');
            put(u' ');
        } else {
            const QChar lower = c.toLower();
            put(lower.isLetterOrNumber() ? lower.unicode() : u' ');
        }
    }
}

// Where each unit occurs in a pattern of up to 64 units, as one bit per position; a small
// open-addressing table, since titles mix Latin, Cyrillic and other scripts.
class PatternMasks {
public:
    static constexpr size_t maxSize = 64;

    void build(View pattern)
    {
        _used.fill(false);
        _size = pattern.size;
        for (size_t i = 0; i < pattern.size; ++i) {
            size_t slot = slotOf(pattern.data[i]);
            while (_used[slot] && _keys[slot] != pattern.data[i]) {
                slot = (slot + 1) % tableSize;
            }
            if (!_used[slot]) {
                _used[slot] = true;
                _keys[slot] = pattern.data[i];
                _masks[slot] = 0;
            }
            _masks[slot] |= uint64_t(1) << i;
        }
    }

    uint64_t get(Unit unit) const
    {
        for (size_t slot = slotOf(unit); _used[slot]; slot = (slot + 1) % tableSize) {
            if (_keys[slot] == unit) {
                return _masks[slot];
            }
        }
        return 0;
    }

    // The LCS length of the pattern and TEXT, by the bit-parallel method of Allison and
    // Dix as Hyyrö gives it: each step keeps the table's whole column in one word.
    int lcsWith(View text) const
    {
        uint64_t columns = ~uint64_t(0);
        for (const Unit unit : text) {
            const uint64_t matches = columns & get(unit);
            columns = (columns + matches) | (columns - matches);
        }
        const uint64_t inPattern =
            _size == maxSize ? ~uint64_t(0) : (uint64_t(1) << _size) - 1;
        return std::popcount(~columns & inPattern);
    }

private:
    static constexpr size_t tableSize = 128;

    static size_t slotOf(Unit unit) { return (unit * 2654435761u >> 7) % tableSize; }

    std::array<bool, tableSize> _used{};
    std::array<Unit, tableSize> _keys{};
    std::array<uint64_t, tableSize> _masks{};
    size_t _size = 0;
};

PatternMasks& patternMasks()
{
    thread_local PatternMasks masks;
    return masks;
}

// Length of the longest common subsequence by the usual table, two rows at a time: for
// texts that are both longer than a pattern can be.
int lcsTable(View a, View b)
{
    Scratch& s = scratch();
    s.previous.assign(b.size + 1, 0);
    s.current.assign(b.size + 1, 0);
    int* previous = s.previous.data();
    int* current = s.current.data();
    for (size_t i = 1; i <= a.size; ++i) {
        const Unit unit = a.data[i - 1];
        for (size_t j = 1; j <= b.size; ++j) {
            current[j] = unit == b.data[j - 1] ? previous[j - 1] + 1
                                               : std::max(previous[j], current[j - 1]);
        }
        std::swap(previous, current);
    }
    return previous[b.size];
}

int lcsLength(View a, View b)
{
    if (a.size > b.size) {
        std::swap(a, b);
    }
    if (a.size > PatternMasks::maxSize) {
        return lcsTable(a, b);
    }
    PatternMasks& masks = patternMasks();
    masks.build(a);
    return masks.lcsWith(b);
}

double ratioOfLcs(int lcs, size_t sizeA, size_t sizeB)
{
    return 200.0 * lcs / double(sizeA + sizeB);
}

double rawRatio(View a, View b)
{
    if (a.empty() || b.empty()) {
        return 0.0;
    }
    return ratioOfLcs(lcsLength(a, b), a.size, b.size);
}

double rawPartialRatio(View a, View b)
{
    View shorter = a;
    View longer = b;
    if (shorter.size > longer.size) {
        std::swap(shorter, longer);
    }
    if (shorter.empty()) {
        return 0.0;
    }
    // Every window has the shorter text's length, so its masks serve all of them.
    const bool bitParallel = shorter.size <= PatternMasks::maxSize;
    PatternMasks& masks = patternMasks();
    if (bitParallel) {
        masks.build(shorter);
    }
    double best = 0.0;
    for (size_t start = 0; start + shorter.size <= longer.size; ++start) {
        const View window{longer.data + start, shorter.size};
        const int lcs = bitParallel ? masks.lcsWith(window) : lcsTable(shorter, window);
        best = std::max(best, ratioOfLcs(lcs, shorter.size, window.size));
        if (best >= 100.0) {
            break;
        }
    }
    return best;
}

void splitWords(View text, std::vector<Word>& words)
{
    words.clear();
    size_t start = 0;
    for (size_t i = 0; i <= text.size; ++i) {
        if (i == text.size || text.data[i] == u' ') {
            if (i > start) {
                words.push_back({uint32_t(start), uint32_t(i - start)});
            }
            start = i + 1;
        }
    }
}

View wordIn(View text, Word word)
{
    return {text.data + word.start, word.size};
}

bool sameWord(View a, View b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Ordered by UTF-16 units, as QString compares.
void sortWords(View text, std::vector<Word>& words)
{
    std::sort(words.begin(), words.end(), [text](Word x, Word y) {
        const View a = wordIn(text, x);
        const View b = wordIn(text, y);
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    });
}

void appendJoined(View text, const std::vector<Word>& words, std::vector<Unit>& out)
{
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            out.push_back(u' ');
        }
        const View word = wordIn(text, words[i]);
        out.insert(out.end(), word.begin(), word.end());
    }
}

// TEXT's words sorted and joined with one blank.
void sortedWordsInto(View text, std::vector<Word>& words, std::vector<Unit>& out)
{
    splitWords(text, words);
    sortWords(text, words);
    out.clear();
    appendJoined(text, words, out);
}

// Drops repeated words, keeping the first of each.
void removeDuplicateWords(View text, std::vector<Word>& words)
{
    size_t kept = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        bool seen = false;
        for (size_t j = 0; j < kept && !seen; ++j) {
            seen = sameWord(wordIn(text, words[j]), wordIn(text, words[i]));
        }
        if (!seen) {
            words[kept++] = words[i];
        }
    }
    words.resize(kept);
}

bool containsWord(View text, const std::vector<Word>& words, View word)
{
    for (const Word w : words) {
        if (sameWord(wordIn(text, w), word)) {
            return true;
        }
    }
    return false;
}

// SECTION, a blank and the joined words, trimmed: without words, SECTION alone; without a
// section, the words alone.
void combine(const std::vector<Unit>& section, View text, const std::vector<Word>& words,
             std::vector<Unit>& out)
{
    out.assign(section.begin(), section.end());
    if (!section.empty() && !words.empty()) {
        out.push_back(u' ');
    }
    appendJoined(text, words, out);
}

// Compares the common words with each side's full word set. SCORER is rawRatio or
// rawPartialRatio.
template<typename Scorer>
double rawTokenSet(View a, View b, Scorer scorer)
{
    Scratch& s = scratch();
    splitWords(a, s.wordsA);
    splitWords(b, s.wordsB);
    removeDuplicateWords(a, s.wordsA);
    removeDuplicateWords(b, s.wordsB);
    s.common.clear();
    s.onlyA.clear();
    s.onlyB.clear();
    for (const Word w : s.wordsA) {
        (containsWord(b, s.wordsB, wordIn(a, w)) ? s.common : s.onlyA).push_back(w);
    }
    for (const Word w : s.wordsB) {
        if (!containsWord(a, s.wordsA, wordIn(b, w))) {
            s.onlyB.push_back(w);
        }
    }
    sortWords(a, s.common);
    sortWords(a, s.onlyA);
    sortWords(b, s.onlyB);
    s.section.clear();
    appendJoined(a, s.common, s.section);
    combine(s.section, a, s.onlyA, s.combinedA);
    combine(s.section, b, s.onlyB, s.combinedB);
    const View section = viewOf(s.section);
    const View combinedA = viewOf(s.combinedA);
    const View combinedB = viewOf(s.combinedB);
    return std::max({scorer(section, combinedA), scorer(section, combinedB),
                     scorer(combinedA, combinedB)});
}

int rounded(double value)
{
    return int(std::lround(value));
}

// Normalises A and B into the scratch buffers.
std::pair<View, View> normalized(const QString& a, const QString& b)
{
    Scratch& s = scratch();
    normalizeInto(a, s.a);
    normalizeInto(b, s.b);
    return {viewOf(s.a), viewOf(s.b)};
}

} // namespace

QString normalize(const QString& text)
{
    std::vector<Unit> out;
    normalizeInto(text, out);
    return QString(reinterpret_cast<const QChar*>(out.data()), qsizetype(out.size()));
}

int ratio(const QString& a, const QString& b)
{
    const auto [na, nb] = normalized(a, b);
    return rounded(rawRatio(na, nb));
}

int partialRatio(const QString& a, const QString& b)
{
    const auto [na, nb] = normalized(a, b);
    return rounded(rawPartialRatio(na, nb));
}

int tokenSortRatio(const QString& a, const QString& b)
{
    const auto [na, nb] = normalized(a, b);
    Scratch& s = scratch();
    sortedWordsInto(na, s.wordsA, s.sortedA);
    sortedWordsInto(nb, s.wordsB, s.sortedB);
    return rounded(rawRatio(viewOf(s.sortedA), viewOf(s.sortedB)));
}

int tokenSetRatio(const QString& a, const QString& b)
{
    const auto [na, nb] = normalized(a, b);
    return rounded(rawTokenSet(na, nb, [](View x, View y) { return rawRatio(x, y); }));
}

int weightedRatio(const QString& a, const QString& b)
{
    const auto [na, nb] = normalized(a, b);
    if (na.empty() || nb.empty()) {
        return 0;
    }
    const double lengthA = double(na.size);
    const double lengthB = double(nb.size);
    const double lengthRatio = std::max(lengthA, lengthB) / std::min(lengthA, lengthB);
    // Word-order-insensitive scores count a little less than a direct match.
    constexpr double unorderedScale = 0.95;

    Scratch& s = scratch();
    sortedWordsInto(na, s.wordsA, s.sortedA);
    sortedWordsInto(nb, s.wordsB, s.sortedB);
    const View sortedA = viewOf(s.sortedA);
    const View sortedB = viewOf(s.sortedB);

    double best = rawRatio(na, nb);
    if (lengthRatio < 1.5) {
        best = std::max(best, rawRatio(sortedA, sortedB) * unorderedScale);
        best = std::max(best, rawTokenSet(na, nb, [](View x, View y) { return rawRatio(x, y); }) *
                                  unorderedScale);
        return rounded(best);
    }
    // One string is much longer: judge the shorter against windows of the longer, the
    // more cautiously the further apart the lengths are.
    const double partialScale = lengthRatio < 8.0 ? 0.9 : 0.6;
    best = std::max(best, rawPartialRatio(na, nb) * partialScale);
    best = std::max(best, rawPartialRatio(sortedA, sortedB) * unorderedScale * partialScale);
    best = std::max(best, rawTokenSet(na, nb, [](View x, View y) {
                              return rawPartialRatio(x, y);
                          }) * unorderedScale * partialScale);
    return rounded(best);
}

} // namespace FuzzyMatcher

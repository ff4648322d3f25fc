#pragma once

#include <QString>

/// Fuzzy string similarity on a 0-100 scale, after the classic "ratio" family: plain
/// ratio, best partial window, and two word-order-insensitive variants, combined by
/// `weightedRatio`. Inputs are normalised first (lower case, anything that is not a letter
/// or digit becomes a blank, blanks trimmed). An empty normalised input scores 0.
namespace FuzzyMatcher {

/// Similarity of the whole strings: 200 * LCS / (len1 + len2), rounded.
int ratio(const QString& a, const QString& b);
/// Best `ratio` of the shorter string against every window of the longer one.
int partialRatio(const QString& a, const QString& b);
/// `ratio` after sorting each string's words.
int tokenSortRatio(const QString& a, const QString& b);
/// Compares the common words with each side's full word set; order and repeats ignored.
int tokenSetRatio(const QString& a, const QString& b);
/// The weighted combination used for searching: the best of whole, partial (scaled by
/// how different the lengths are) and word-order-insensitive similarity.
int weightedRatio(const QString& a, const QString& b);

/// The normalised form every scorer works on.
QString normalize(const QString& text);

} // namespace FuzzyMatcher

#include "utf8_text.h"

#include <QStringDecoder>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

QString utf8ToQString(std::string_view utf8)
{
    if (!utf8.starts_with("\xEF\xBB\xBF")) {
        return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(utf8.data(), qsizetype(utf8.size())));
}

namespace {

bool isPlainJson(char16_t unit)
{
    return unit >= 0x20 && unit < 0x80 && unit != u'"' && unit != u'\\';
}

template<bool copy>
qsizetype plainPrefix(QStringView text, [[maybe_unused]] char* target)
{
    const auto* units = reinterpret_cast<const char16_t*>(text.data());
    const qsizetype size = text.size();
    qsizetype i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Eight units at a time: a unit is plain when its bits above 0x7F are clear, its bits
    // above 0x1F are not, and it is neither quote nor backslash.
    const __m128i zero = _mm_setzero_si128();
    const __m128i aboveAscii = _mm_set1_epi16(short(0xFF80));
    const __m128i aboveControl = _mm_set1_epi16(short(0xFFE0));
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    for (; i + 8 <= size; i += 8) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
        const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(block, aboveAscii), zero);
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(_mm_and_si128(block, aboveControl), zero),
                                      _mm_cmpeq_epi16(block, quote)),
                         _mm_cmpeq_epi16(block, backslash));
        if (_mm_movemask_epi8(_mm_andnot_si128(special, ascii)) != 0xFFFF) {
            break;
        }
        if constexpr (copy) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(target + i),
                             _mm_packus_epi16(block, block));
        }
    }
#endif
    for (; i < size && isPlainJson(units[i]); ++i) {
        if constexpr (copy) {
            target[i] = char(units[i]);
        }
    }
    return i;
}

}  // namespace

qsizetype plainJsonPrefix(QStringView text)
{
    return plainPrefix<false>(text, nullptr);
}

qsizetype copyPlainJsonPrefix(QStringView text, char* target)
{
    return plainPrefix<true>(text, target);
}

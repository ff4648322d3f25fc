#include "vless_location.h"

#include <vector>

namespace {

using namespace Qt::StringLiterals;

// Value names in enumeration order; the display names are derived from them.
constexpr std::array<const char*, VlessLocations::count> valueNames = {
    "russia",
    "turkey",
    "usa",
    "netherlands",
    "austria",
    "france",
    "germany",
    "armenia",
    "finland",
    "sweden",
    "india",
    "poland",
    "ukraine",
    "japan",
    "switzerland",
    "estonia",
    "italy",
    "kazakhstan",
    "latvia",
    "argentina",
    "norway",
    "spain",
    "brazil",
    "israel",
    "singapore",
    "unitedKingdom",
    "canada",
    "hongKong",
    "bulgaria",
    "albania",
    "belgium",
    "lithuania",
    "afghanistan",
    "algeria",
    "andorra",
    "angola",
    "australia",
    "azerbaijan",
    "bangladesh",
    "belarus",
    "denmark",
    "georgia",
    "greece",
    "kyrgyzstan",
    "mexico",
    "moldova",
    "romania",
    "serbia",
    "croatia",
    "southKorea",
    "thailand",
    "uae",
    "slovakia",
    "slovenia",
    "luxembourg",
    "portugal",
    "ireland",
    "southAfrica",
    "belize",
    "chile",
    "china",
    "colombia",
    "cyprus",
    "czechRepublic",
    "ecuador",
    "hungary",
    "iceland",
    "indonesia",
    "liechtenstein",
    "malaysia",
    "malta",
    "monaco",
    "montenegro",
    "newZealand",
    "pakistan",
    "panama",
    "peru",
    "philippines",
    "bosniaAndHerzegovina",
    "egypt",
    "nigeria",
    "qatar",
    "sanMarino",
    "tajikistan",
    "uzbekistan",
    "vietnam",
};

// First letter capitalised, a blank before every inner capital; four names are irregular.
QString displayNameOf(const QString& valueName) {
    if (valueName == "usa"_L1) {
        return u"USA"_s;
    }
    if (valueName == "uae"_L1) {
        return u"UAE"_s;
    }
    if (valueName == "czechRepublic"_L1) {
        return u"Czech"_s;
    }
    if (valueName == "bosniaAndHerzegovina"_L1) {
        return u"Bosnia and Herzegovina"_s;
    }
    QString display;
    display.reserve(valueName.size() + 4);
    for (qsizetype i = 0; i < valueName.size(); ++i) {
        const QChar c = valueName.at(i);
        if (i == 0) {
            display += c.toUpper();
        } else {
            if (c.isUpper()) {
                display += u' ';
            }
            display += c;
        }
    }
    return display;
}

struct Table {
    std::array<VlessLocationNew, VlessLocations::count> values;
    std::array<QString, VlessLocations::count> names;
    std::array<QString, VlessLocations::count> displayNames;
    std::array<QString, VlessLocations::count> lowerDisplayNames;
    std::array<QString, VlessLocations::count> assetStems;
    // The values whose lower-cased display name starts with each pair of ASCII letters
    // (26 x 26), so that the fragment search compares only names that can match at a
    // position. Every display name starts with two letters.
    std::array<std::vector<int>, 26 * 26> byFirstLetters;

    Table() {
        for (int i = 0; i < VlessLocations::count; ++i) {
            values[i] = VlessLocationNew(i);
            names[i] = QString::fromLatin1(valueNames[i]);
            displayNames[i] = displayNameOf(names[i]);
            lowerDisplayNames[i] = displayNames[i].toLower();
            assetStems[i] = values[i] == VlessLocationNew::malta
                                ? u"MaltaFix"_s
                                : QString(displayNames[i]).remove(u' ');
            const QString& lower = lowerDisplayNames[i];
            byFirstLetters[(lower[0].unicode() - 'a') * 26 + (lower[1].unicode() - 'a')]
                .push_back(i);
        }
    }
};

const Table& table() {
    static const Table instance;
    return instance;
}

char16_t foldAscii(char16_t c, bool fold) {
    return fold && c >= 'A' && c <= 'Z' ? char16_t(c + ('a' - 'A')) : c;
}

bool matchesAt(QStringView text, qsizetype pos, const QString& name, bool fold) {
    if (text.size() - pos < name.size()) {
        return false;
    }
    const QChar* at = text.data() + pos;
    const QChar* wanted = name.constData();
    for (qsizetype k = 0; k < name.size(); ++k) {
        if (foldAscii(at[k].unicode(), fold) != wanted[k].unicode()) {
            return false;
        }
    }
    return true;
}

// Every name that occurs starts at some position; the highest value found wins. FOLD
// lower-cases ASCII letters of TEXT on the way.
std::optional<VlessLocationNew> findInText(QStringView text, bool fold) {
    const Table& t = table();
    int best = -1;
    for (qsizetype pos = 0; pos + 1 < text.size(); ++pos) {
        const char16_t first = foldAscii(text[pos].unicode(), fold);
        const char16_t second = foldAscii(text[pos + 1].unicode(), fold);
        if (first < 'a' || first > 'z' || second < 'a' || second > 'z') {
            continue;
        }
        for (const int i : t.byFirstLetters[(first - 'a') * 26 + (second - 'a')]) {
            if (i > best && matchesAt(text, pos, t.lowerDisplayNames[i], fold)) {
                best = i;
            }
        }
    }
    return best < 0 ? std::nullopt : std::optional(t.values[best]);
}

int indexOf(VlessLocationNew value) {
    return int(value);
}

}  // namespace

namespace VlessLocations {

const std::array<VlessLocationNew, count>& values() {
    return table().values;
}

QString name(VlessLocationNew value) {
    return table().names[indexOf(value)];
}

const QString& location(VlessLocationNew value) {
    return table().displayNames[indexOf(value)];
}

QString flagAsset(VlessLocationNew value) {
    return "assets/flags/"_L1 + table().assetStems[indexOf(value)] + ".webp"_L1;
}

QString flagCircleAsset(VlessLocationNew value) {
    return "assets/flags_circle/"_L1 + table().assetStems[indexOf(value)] + ".webp"_L1;
}

std::optional<VlessLocationNew> fromLocation(QStringView text) {
    const Table& t = table();
    for (int i = 0; i < count; ++i) {
        if (t.displayNames[i] == text) {
            return t.values[i];
        }
    }
    return std::nullopt;
}

std::optional<VlessLocationNew> findInFragment(QStringView fragment) {
    // Display names are ASCII, so only the ASCII letters of the lower-cased fragment matter.
    // Characters outside the basic plane never lower-case to ASCII; those inside it may
    // (the Kelvin sign gives "k"), so their presence takes Qt's full lower-casing.
    for (const QChar c : fragment) {
        if (c.unicode() >= 0x80 && !c.isSurrogate()) {
            const QString lowered = fragment.toString().toLower();
            return findInText(lowered, false);
        }
    }
    return findInText(fragment, true);
}

}  // namespace VlessLocations

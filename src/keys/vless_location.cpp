#include "vless_location.h"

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

    Table() {
        for (int i = 0; i < VlessLocations::count; ++i) {
            values[i] = VlessLocationNew(i);
            names[i] = QString::fromLatin1(valueNames[i]);
            displayNames[i] = displayNameOf(names[i]);
            lowerDisplayNames[i] = displayNames[i].toLower();
            assetStems[i] = values[i] == VlessLocationNew::malta
                                ? u"MaltaFix"_s
                                : QString(displayNames[i]).remove(u' ');
        }
    }
};

const Table& table() {
    static const Table instance;
    return instance;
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

std::optional<VlessLocationNew> findInLowerCaseText(QStringView lowerCaseText) {
    // Searching from the end finds the last match in enumeration order first.
    const Table& t = table();
    for (int i = count - 1; i >= 0; --i) {
        if (lowerCaseText.contains(t.lowerDisplayNames[i])) {
            return t.values[i];
        }
    }
    return std::nullopt;
}

}  // namespace VlessLocations

#pragma once

#include <array>
#include <optional>

#include <QString>
#include <QStringView>

/// The server countries a link's fragment can name. The order matters: when a fragment names
/// two countries, the link parser takes the one that comes later here.
enum class VlessLocationNew : quint8 {
    russia,
    turkey,
    usa,
    netherlands,
    austria,
    france,
    germany,
    armenia,
    finland,
    sweden,
    india,
    poland,
    ukraine,
    japan,
    switzerland,
    estonia,
    italy,
    kazakhstan,
    latvia,
    argentina,
    norway,
    spain,
    brazil,
    israel,
    singapore,
    unitedKingdom,
    canada,
    hongKong,
    bulgaria,
    albania,
    belgium,
    lithuania,
    afghanistan,
    algeria,
    andorra,
    angola,
    australia,
    azerbaijan,
    bangladesh,
    belarus,
    denmark,
    georgia,
    greece,
    kyrgyzstan,
    mexico,
    moldova,
    romania,
    serbia,
    croatia,
    southKorea,
    thailand,
    uae,
    slovakia,
    slovenia,
    luxembourg,
    portugal,
    ireland,
    southAfrica,
    belize,
    chile,
    china,
    colombia,
    cyprus,
    czechRepublic,
    ecuador,
    hungary,
    iceland,
    indonesia,
    liechtenstein,
    malaysia,
    malta,
    monaco,
    montenegro,
    newZealand,
    pakistan,
    panama,
    peru,
    philippines,
    bosniaAndHerzegovina,
    egypt,
    nigeria,
    qatar,
    sanMarino,
    tajikistan,
    uzbekistan,
    vietnam,
};

/// The strings that belong to each country.
namespace VlessLocations {

inline constexpr int count = 86;

/// Every value, in enumeration order.
const std::array<VlessLocationNew, count>& values();

/// The value's name as written in code, e.g. "unitedKingdom".
QString name(VlessLocationNew value);

/// The English display name ("Hong Kong", "USA"). It is also the stored form of a location
/// and the text the link parser looks for in a fragment.
const QString& location(VlessLocationNew value);

/// The rectangular flag: "assets/flags/" + display name without blanks + ".webp".
QString flagAsset(VlessLocationNew value);

/// The round flag: "assets/flags_circle/" + display name without blanks + ".webp".
QString flagCircleAsset(VlessLocationNew value);

/// The value whose display name equals TEXT exactly (case-sensitive), or none.
std::optional<VlessLocationNew> fromLocation(QStringView text);

/// The value the link parser recognises in a link's fragment: of every value whose
/// lower-cased display name occurs in the lower-cased fragment, the last in enumeration order.
std::optional<VlessLocationNew> findInFragment(QStringView fragment);

}  // namespace VlessLocations

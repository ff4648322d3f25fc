#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <nlohmann/json.hpp>

// Boost.JSON for the large stored documents (the settings file and the key list in it), read
// and written the way nlohmann's parser and dump() did before, so that files stay
// byte-identical and damaged files stay damaged.

/// Documents nested deeper than this are damaged (nlohmann reads any depth; no file of ours
/// goes beyond four levels). Reading and writing back a hand-edited value recurses once per
/// level, so the limit also keeps that within a 1 MiB thread stack (the Windows default).
inline constexpr std::size_t maxStoredJsonDepth = 512;

/// The part of TEXT that nlohmann's parser read: after one leading UTF-8 byte-order mark, up
/// to the first NUL byte.
std::string_view storedJsonText(std::string_view text);

/// Parses TEXT as nlohmann's parser did: one leading UTF-8 byte-order mark is skipped, a NUL
/// byte ends the input, numbers are read exactly as strtod reads them, and a number beyond
/// the range of double fails the parse.
/// None when TEXT is not one JSON document.
std::optional<boost::json::value> parseStoredJson(std::string_view text,
                                                  boost::json::storage_ptr storage = {});

/// The same document as an nlohmann value (member order, number kinds and values kept): it
/// prints numbers as dump() always did ("1.5", not Boost's "1.5E0").
nlohmann::ordered_json toNlohmann(const boost::json::value& value);
/// The same document as a Boost.JSON value.
boost::json::value fromNlohmann(const nlohmann::ordered_json& json,
                                boost::json::storage_ptr storage = {});

/// Appends TEXT (UTF-8) as a JSON string: quoted and escaped as dump() escapes it.
void appendJsonString(std::string& out, std::string_view text);

#include "stored_json.h"

#include <charconv>
#include <cmath>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serializer.hpp>
#include <boost/json/value_stack.hpp>

namespace json = boost::json;

namespace {

// Builds the document as Boost's own parser does, but converts doubles from their text:
// Boost 1.81 rounds some of them differently from strtod and reads 1e400 as infinity.
struct ExactHandler {
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    json::value_stack stack;
    std::string numberText;  // a number split over several input parts

    explicit ExactHandler(json::storage_ptr storage) { stack.reset(std::move(storage)); }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t n, json::error_code&) {
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        stack.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        stack.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        numberText.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        numberText.clear();
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        numberText.clear();
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double approximate, json::string_view s, json::error_code& ec) {
        std::string_view text(s.data(), s.size());
        if (!numberText.empty()) {
            numberText.append(s.data(), s.size());
            text = numberText;
        }
        double exact = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), exact);
        if (error == std::errc::result_out_of_range) {
            if (std::fabs(approximate) > 1) {
                // Beyond the range of double: nlohmann refuses the document ("number overflow").
                ec = json::error::exponent_overflow;
                return false;
            }
            exact = text.starts_with('-') ? -0.0 : 0.0;  // underflow, as strtod gives it
        } else if (error != std::errc() || end != text.data() + text.size()) {
            ec = json::error::syntax;
            return false;
        }
        numberText.clear();
        stack.push_double(exact);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        stack.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::parse_options storedOptions() {
    json::parse_options options;
    options.max_depth = maxStoredJsonDepth;
    return options;
}

}  // namespace

std::string_view storedJsonText(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);  // nlohmann's parser skips one leading byte-order mark
    }
    // nlohmann's parser also takes a NUL byte for the end of the input, so a file with zero
    // bytes after its document (as a crash can leave one) was read; it still is.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        text = text.substr(0, nul);
    }
    return text;
}

std::optional<json::value> parseStoredJson(std::string_view text, json::storage_ptr storage) {
    text = storedJsonText(text);
    json::basic_parser<ExactHandler> parser(storedOptions(), std::move(storage));
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) {
        return std::nullopt;
    }
    return parser.handler().stack.release();
}

nlohmann::ordered_json toNlohmann(const json::value& value) {
    switch (value.kind()) {
        case json::kind::null:
            return nullptr;
        case json::kind::bool_:
            return value.get_bool();
        case json::kind::int64:
            return value.get_int64();
        case json::kind::uint64:
            return value.get_uint64();
        case json::kind::double_:
            return value.get_double();
        case json::kind::string:
            return std::string(value.get_string());
        case json::kind::array: {
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            for (const json::value& item : value.get_array()) {
                array.push_back(toNlohmann(item));
            }
            return array;
        }
        case json::kind::object: {
            nlohmann::ordered_json object = nlohmann::ordered_json::object();
            for (const json::key_value_pair& member : value.get_object()) {
                object[std::string(member.key())] = toNlohmann(member.value());
            }
            return object;
        }
    }
    return nullptr;
}

json::value fromNlohmann(const nlohmann::ordered_json& value, json::storage_ptr storage) {
    using Type = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case Type::boolean:
            return json::value(value.get<bool>(), storage);
        case Type::number_integer:
            return json::value(value.get<std::int64_t>(), storage);
        case Type::number_unsigned:
            return json::value(value.get<std::uint64_t>(), storage);
        case Type::number_float:
            return json::value(value.get<double>(), storage);
        case Type::string:
            return json::value(json::string_view(value.get_ref<const std::string&>()), storage);
        case Type::array: {
            json::array array(storage);
            array.reserve(value.size());
            for (const auto& item : value) {
                array.push_back(fromNlohmann(item, storage));
            }
            return array;
        }
        case Type::object: {
            json::object object(storage);
            object.reserve(value.size());
            for (const auto& [name, item] : value.items()) {
                object.emplace(name, fromNlohmann(item, storage));
            }
            return object;
        }
        default:  // null, discarded, binary
            return json::value(nullptr, storage);
    }
}

void appendJsonString(std::string& out, std::string_view text) {
    json::serializer serializer;
    serializer.reset(json::string_view(text.data(), text.size()));
    // Escaping at most doubles the size except for control characters (six bytes each).
    std::size_t size = out.size();
    out.resize(size + text.size() + text.size() / 8 + 16);
    while (!serializer.done()) {
        if (out.size() - size < 64) {
            out.resize(out.size() + out.size() / 2 + 64);
        }
        size += serializer.read(out.data() + size, out.size() - size).size();
    }
    out.resize(size);
}

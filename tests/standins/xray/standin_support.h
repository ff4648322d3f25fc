#pragma once

// What the xray and sing-box stand-ins share: the command line, the document checks and
// the scenario file.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QHostAddress>
#include <QString>
#include <nlohmann/json.hpp>

class QCoreApplication;

namespace standin {

using Json = nlohmann::ordered_json;

/// A document the stand-in refuses, with the member path in its text.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// "run -c FILE" (also "-config FILE"); none after printing the usage to standard error.
std::optional<QString> configPathFromArguments(const QStringList& arguments, const char* name);

/// Reads and parses FILE; throws ConfigError.
Json readDocument(const QString& path);

// Member checks: WHERE names the object ("inbounds[0]"); each throws ConfigError.
const Json* optionalMember(const Json& object, std::string_view key, const std::string& where);
const Json& requireObject(const Json& object, std::string_view key, const std::string& where);
const Json& requireArray(const Json& object, std::string_view key, const std::string& where);
std::string requireString(const Json& object, std::string_view key, const std::string& where);
std::optional<std::string> optionalString(const Json& object, std::string_view key,
                                          const std::string& where);
std::optional<bool> optionalBool(const Json& object, std::string_view key,
                                 const std::string& where);
/// A JSON number that is a whole port, 1 to 65535.
int requirePort(const Json& object, std::string_view key, const std::string& where);
/// An optional member whose string value must be one of ALLOWED.
std::optional<std::string> optionalChoice(const Json& object, std::string_view key,
                                          const std::vector<std::string>& allowed,
                                          const std::string& where);
/// Members outside KNOWN are refused (for peers that decode strictly).
void onlyMembers(const Json& object, const std::vector<std::string>& known,
                 const std::string& where);
/// A string or an array of strings.
std::vector<std::string> stringOrList(const Json& value, const std::string& where);
std::string at(const std::string& where, std::string_view key);
std::string at(const std::string& where, size_t index);

/// A loopback address to listen on; anything else is refused (the stand-ins never listen
/// beyond this machine).
QHostAddress loopbackAddress(const std::string& text, const std::string& where);

/// The stand-in's section of the scenario file named by KORVA_STANDIN_SCENARIO:
///   {"xray": {...}, "sing-box": {...}}
/// with, in a section: "fatalAfterMs" and "fatalText" (a line for standard error, by default
/// one with "FATAL"), "exitAfterMs" and "exitCode". No variable or no section: hold.
struct Scenario {
    std::optional<int> fatalAfterMs;
    std::string fatalText;
    std::optional<int> exitAfterMs;
    int exitCode = 0;
    Json section = Json::object();
};

/// Throws ConfigError naming the scenario file when it cannot be read.
Scenario loadScenario(const char* standinName);

/// Starts the scenario's timers on the application's event loop.
void runScenario(const Scenario& scenario, QCoreApplication& app);

}  // namespace standin

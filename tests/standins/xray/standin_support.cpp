#include "standin_support.h"

#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTimer>

namespace standin {

namespace {

std::string typeName(const Json& value)
{
    return value.type_name();
}

}  // namespace

std::optional<QString> configPathFromArguments(const QStringList& arguments, const char* name)
{
    if (arguments.size() == 4 && arguments[1] == QLatin1String("run") &&
        (arguments[2] == QLatin1String("-c") || arguments[2] == QLatin1String("-config")) &&
        !arguments[3].isEmpty()) {
        return arguments[3];
    }
    std::fprintf(stderr, "usage: %s run -c FILE\n", name);
    return std::nullopt;
}

Json readDocument(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw ConfigError("open " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    const QByteArray text = file.readAll();
    try {
        return Json::parse(text.constData(), text.constData() + text.size());
    } catch (const nlohmann::json::parse_error& error) {
        throw ConfigError("parse " + path.toStdString() + ": " + error.what());
    }
}

std::string at(const std::string& where, std::string_view key)
{
    return where.empty() ? std::string(key) : where + "." + std::string(key);
}

std::string at(const std::string& where, size_t index)
{
    return where + "[" + std::to_string(index) + "]";
}

const Json* optionalMember(const Json& object, std::string_view key, const std::string& where)
{
    if (!object.is_object()) {
        throw ConfigError(where + ": expected an object, found " + typeName(object));
    }
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

const Json& requireObject(const Json& object, std::string_view key, const std::string& where)
{
    const Json* value = optionalMember(object, key, where);
    if (!value) {
        throw ConfigError(at(where, key) + ": missing");
    }
    if (!value->is_object()) {
        throw ConfigError(at(where, key) + ": expected an object, found " + typeName(*value));
    }
    return *value;
}

const Json& requireArray(const Json& object, std::string_view key, const std::string& where)
{
    const Json* value = optionalMember(object, key, where);
    if (!value) {
        throw ConfigError(at(where, key) + ": missing");
    }
    if (!value->is_array()) {
        throw ConfigError(at(where, key) + ": expected an array, found " + typeName(*value));
    }
    return *value;
}

std::optional<std::string> optionalString(const Json& object, std::string_view key,
                                          const std::string& where)
{
    const Json* value = optionalMember(object, key, where);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw ConfigError(at(where, key) + ": expected a string, found " + typeName(*value));
    }
    return value->get<std::string>();
}

std::string requireString(const Json& object, std::string_view key, const std::string& where)
{
    auto value = optionalString(object, key, where);
    if (!value) {
        throw ConfigError(at(where, key) + ": missing");
    }
    return *value;
}

std::optional<bool> optionalBool(const Json& object, std::string_view key,
                                 const std::string& where)
{
    const Json* value = optionalMember(object, key, where);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        throw ConfigError(at(where, key) + ": expected a boolean, found " + typeName(*value));
    }
    return value->get<bool>();
}

int requirePort(const Json& object, std::string_view key, const std::string& where)
{
    const Json* value = optionalMember(object, key, where);
    if (!value) {
        throw ConfigError(at(where, key) + ": missing");
    }
    if (!value->is_number_integer()) {
        throw ConfigError(at(where, key) + ": expected a port number, found " +
                          typeName(*value) + " " + value->dump());
    }
    const auto port = value->get<long long>();
    if (port < 1 || port > 65535) {
        throw ConfigError(at(where, key) + ": port out of range: " + std::to_string(port));
    }
    return static_cast<int>(port);
}

std::optional<std::string> optionalChoice(const Json& object, std::string_view key,
                                          const std::vector<std::string>& allowed,
                                          const std::string& where)
{
    auto value = optionalString(object, key, where);
    if (!value) {
        return std::nullopt;
    }
    for (const std::string& choice : allowed) {
        if (*value == choice) {
            return value;
        }
    }
    throw ConfigError(at(where, key) + ": unknown value \"" + *value + "\"");
}

void onlyMembers(const Json& object, const std::vector<std::string>& known,
                 const std::string& where)
{
    for (auto member = object.begin(); member != object.end(); ++member) {
        bool listed = false;
        for (const std::string& name : known) {
            listed = listed || member.key() == name;
        }
        if (!listed) {
            throw ConfigError(at(where, member.key()) + ": unknown field \"" + member.key() +
                              "\"");
        }
    }
}

std::vector<std::string> stringOrList(const Json& value, const std::string& where)
{
    if (value.is_string()) {
        return {value.get<std::string>()};
    }
    if (!value.is_array()) {
        throw ConfigError(where + ": expected a string or an array of strings, found " +
                          typeName(value));
    }
    std::vector<std::string> items;
    for (size_t i = 0; i < value.size(); ++i) {
        if (!value[i].is_string()) {
            throw ConfigError(at(where, i) + ": expected a string, found " + typeName(value[i]));
        }
        items.push_back(value[i].get<std::string>());
    }
    return items;
}

QHostAddress loopbackAddress(const std::string& text, const std::string& where)
{
    QHostAddress address;
    if (!address.setAddress(QString::fromStdString(text))) {
        throw ConfigError(where + ": not an IP address: \"" + text + "\"");
    }
    if (!address.isLoopback()) {
        throw ConfigError(where + ": the stand-in listens on loopback addresses only, not " +
                          text);
    }
    return address;
}

Scenario loadScenario(const char* standinName)
{
    Scenario scenario;
    const QString path = qEnvironmentVariable("KORVA_STANDIN_SCENARIO");
    if (path.isEmpty()) {
        return scenario;
    }
    const Json document = readDocument(path);
    const std::string where = "scenario";
    const Json* section = optionalMember(document, standinName, where);
    if (!section) {
        return scenario;
    }
    const std::string name = at(where, standinName);
    if (!section->is_object()) {
        throw ConfigError(name + ": expected an object");
    }
    scenario.section = *section;
    auto milliseconds = [&](std::string_view key) -> std::optional<int> {
        const Json* value = optionalMember(*section, key, name);
        if (!value) {
            return std::nullopt;
        }
        if (!value->is_number_integer() || value->get<long long>() < 0) {
            throw ConfigError(at(name, key) + ": expected a number of milliseconds");
        }
        return value->get<int>();
    };
    scenario.fatalAfterMs = milliseconds("fatalAfterMs");
    scenario.fatalText = optionalString(*section, "fatalText", name)
                             .value_or(std::string(standinName) +
                                       " stand-in: FATAL scenario failure");
    scenario.exitAfterMs = milliseconds("exitAfterMs");
    if (const Json* code = optionalMember(*section, "exitCode", name)) {
        if (!code->is_number_integer()) {
            throw ConfigError(at(name, "exitCode") + ": expected a number");
        }
        scenario.exitCode = code->get<int>();
    }
    return scenario;
}

void runScenario(const Scenario& scenario, QCoreApplication& app)
{
    if (scenario.fatalAfterMs) {
        const std::string line = scenario.fatalText + "\n";
        QTimer::singleShot(*scenario.fatalAfterMs, &app, [line] {
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
        });
    }
    if (scenario.exitAfterMs) {
        const int code = scenario.exitCode;
        QTimer::singleShot(*scenario.exitAfterMs, &app, [code] {
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(code);
        });
    }
}

}  // namespace standin

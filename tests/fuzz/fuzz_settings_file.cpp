// The whole settings file on arbitrary bytes: opening the store never fails, a damaged file
// gives an empty store, and every string value of a readable file loads exactly as written,
// also after the store has written the file again. The store reads and writes with Boost.JSON;
// nlohmann, which it used before, is the reference: the same files are damaged, and a
// rewritten file is byte for byte what nlohmann's dump() gives, except that the store refuses
// nesting deeper than maxStoredJsonDepth and exponents of ten or more digits, which nlohmann
// reads.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "preferences.h"
#include "stored_json.h"
#include "utf8_text.h"

using nlohmann::ordered_json;

namespace {

PreferencesStore* openStore()
{
    Preferences::resetForTests();
    try {
        return QCoro::waitFor(Preferences::getInstance());
    } catch (const std::exception& error) {
        fuzz::fail("opening the settings store failed", QString::fromUtf8(error.what()));
    }
}

void compareValues(const ordered_json& file, PreferencesStore* store, const char* when)
{
    for (const auto& [name, value] : file.items()) {
        if (!value.is_string() || name == "fuzz-marker") {
            continue;
        }
        // utf8ToQString: QString::fromStdString would drop a byte-order mark that starts a name.
        const std::optional<QString> read = store->getString(utf8ToQString(name));
        const std::string& written = value.get_ref<const std::string&>();
        if (!read || read->toStdString() != written) {
            fuzz::fail(when, QString::fromStdString(name));
        }
    }
}

std::size_t depthOf(const ordered_json& value)
{
    std::size_t deepest = 0;
    if (value.is_structured()) {
        for (const auto& item : value) {
            deepest = std::max(deepest, depthOf(item));
        }
        return deepest + 1;
    }
    return 0;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir* home = [] {
        auto* dir = new QTemporaryDir();
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir->path()));
        return dir;
    }();
    (void)home;
    fuzz::initialise();

    const QString path = Preferences::filePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            fuzz::fail("cannot write the settings file", path);
        }
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    ordered_json file = ordered_json::parse(data, data + size, nullptr, false);
    PreferencesStore* store = openStore();
    // Intended differences: nesting deeper than the store reads, and an exponent of ten or
    // more digits, make a file damaged for the store.
    if (!file.is_object() || depthOf(file) > maxStoredJsonDepth ||
        (fuzz::hasOverlongExponent(data, size) && !QFile::exists(path))) {
        if (QFile::exists(path)) {
            fuzz::fail("a damaged settings file was kept");
        }
        return 0;
    }
    compareValues(file, store, "a stored value loads differently");

    // A change makes the store write the whole file; every value must survive that too.
    QCoro::waitFor(store->setString(QStringLiteral("fuzz-marker"), QStringLiteral("x")));
    file["fuzz-marker"] = "x";
    if (readFile(path).toStdString() != file.dump()) {
        fuzz::fail("the rewritten file differs from nlohmann's dump of it");
    }
    store = openStore();
    compareValues(file, store, "a stored value changes when the file is written again");
    return 0;
}

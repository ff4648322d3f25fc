// The whole settings file on arbitrary bytes: opening the store never fails, a damaged file
// gives an empty store, and every string value of a readable file loads exactly as written,
// also after the store has written the file again.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "preferences.h"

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
        const std::optional<QString> read = store->getString(QString::fromStdString(name));
        const std::string& written = value.get_ref<const std::string&>();
        if (!read || read->toStdString() != written) {
            fuzz::fail(when, QString::fromStdString(name));
        }
    }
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
    const ordered_json file = ordered_json::parse(data, data + size, nullptr, false);
    PreferencesStore* store = openStore();
    if (!file.is_object()) {
        if (QFile::exists(path)) {
            fuzz::fail("a damaged settings file was kept");
        }
        return 0;
    }
    compareValues(file, store, "a stored value loads differently");

    // A change makes the store write the whole file; every value must survive that too.
    QCoro::waitFor(store->setString(QStringLiteral("fuzz-marker"), QStringLiteral("x")));
    store = openStore();
    compareValues(file, store, "a stored value changes when the file is written again");
    return 0;
}

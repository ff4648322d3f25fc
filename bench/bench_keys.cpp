// Access keys: import of a plain subscription body of 10,000 links (goal: under 15 ms); load
// and save of a key list of 100 keys with 100 endpoints each (under 15 ms each, under 8 ms of
// a save on the interface thread), and both through the settings store (under 30 ms).
#include <benchmark/benchmark.h>

#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

#include "preferences.h"
#include "stored_json.h"
#include "vpn_key.h"

namespace {

const char* const countries[] = {"Germany", "Netherlands",    "Finland",   "USA",
                                 "Japan",   "United Kingdom", "Hong Kong", "Sweden"};

// One REALITY link the way subscriptions deliver them; every tenth is XHTTP.
QString sampleLink(int i) {
    const QString base = QStringLiteral(
        "vless://%1@srv%2.example.net:443?security=reality&encryption=none"
        "&pbk=Xr9Pl2yYx0aQm1qV3uJ5bH7nK8cD6eF4gT2wS0zA1B&sid=%3&fp=chrome&sni=www.example.com"
        "&spx=%2F&flow=xtls-rprx-vision");
    QString link =
        base.arg(QStringLiteral("6f1c2d3e-4b5a-4c7d-8e9f-%1").arg(i, 12, 10, QLatin1Char('0')))
            .arg(i)
            .arg(i % 65536, 4, 16, QLatin1Char('0'));
    link += i % 10 == 0 ? QStringLiteral("&type=xhttp&mode=auto&path=%2Fxh")
                        : QStringLiteral("&type=tcp");
    link += QStringLiteral("#%1 %2 [YouTube] [Gemini, Roblox]")
                .arg(QString::fromLatin1(countries[i % 8]))
                .arg(i % 50 + 1);
    return link;
}

QString subscriptionBody(int links) {
    QStringList lines;
    for (int i = 0; i < links; ++i) {
        lines.append(sampleLink(i));
    }
    return lines.join(QLatin1Char('\n'));
}

QList<VpnKeyNew> keyList(int keys, int endpoints) {
    QList<VpnKeyNew> list;
    for (int k = 0; k < keys; ++k) {
        QStringList lines;
        for (int e = 0; e < endpoints; ++e) {
            lines.append(sampleLink(k * endpoints + e));
        }
        auto key = VpnKeyNew::fromText(lines.join(QLatin1Char('\n')),
                                       QStringLiteral("https://sub.example/s/%1").arg(k));
        key->title = QStringLiteral("Key %1").arg(k);
        list.append(*key);
    }
    return list;
}

std::string listText(const QList<VpnKeyNew>& keys) {
    return VpnKeyNew::listText(keys);
}

// The stored text read into keys, as the key store loads it.
QList<VpnKeyNew> loadKeys(std::string_view text) {
    if (auto keys = VpnKeyNew::listFromText(text)) {
        return std::move(*keys);
    }
    boost::json::monotonic_resource arena;
    const auto parsed = parseStoredJson(text, boost::json::storage_ptr(&arena));
    QList<VpnKeyNew> keys;
    keys.reserve(qsizetype(parsed->get_array().size()));
    for (const auto& element : parsed->get_array()) {
        keys.append(*VpnKeyNew::fromStored(element));
    }
    return keys;
}

void discardMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

// Arg 0: the diagnostic and console channels off. Arg 1: on, formatted and handed to a
// message handler that drops them (what the program pays before any terminal I/O).
void setChannels(const benchmark::State& state) {
    QLoggingCategory::setFilterRules(state.range(0) ? QStringLiteral("korva.*=true")
                                                    : QStringLiteral("korva.*=false"));
}

// Frees VALUE outside the timed part: a key imported or loaded stays for as long as the
// program runs; what freeing costs is measured on its own (BM_ReleaseKeyList).
template <typename T>
void releaseUntimed(benchmark::State& state, T& value) {
    state.PauseTiming();
    value = T();
    state.ResumeTiming();
}

void BM_ImportSubscriptionBody(benchmark::State& state) {
    setChannels(state);
    const QString body = subscriptionBody(10000);
    for (auto _ : state) {
        auto key = VpnKeyNew::fromText(body, QStringLiteral("https://sub.example/s/1"));
        if (!key || key->vlessStatics.size() != 10000) {
            state.SkipWithError("import lost links");
            break;
        }
        benchmark::DoNotOptimize(key);
        releaseUntimed(state, key);
    }
}
BENCHMARK(BM_ImportSubscriptionBody)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same body as Base64, as most subscriptions serve it.
void BM_ImportBase64SubscriptionBody(benchmark::State& state) {
    setChannels(state);
    const QString body = QString::fromLatin1(subscriptionBody(10000).toUtf8().toBase64());
    for (auto _ : state) {
        auto key = VpnKeyNew::fromText(body, std::nullopt);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_ImportBase64SubscriptionBody)->Arg(0)->Unit(benchmark::kMillisecond);

// The stored text of 100 keys x 100 endpoints read into keys, as the key store loads it.
void BM_LoadKeyList(benchmark::State& state) {
    setChannels(state);
    const std::string text = listText(keyList(100, 100));
    state.counters["bytes"] = double(text.size());
    for (auto _ : state) {
        QList<VpnKeyNew> keys = loadKeys(text);
        benchmark::DoNotOptimize(keys);
        releaseUntimed(state, keys);
    }
}
BENCHMARK(BM_LoadKeyList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What the program pays when such a list goes away: every endpoint's texts freed.
void BM_ReleaseKeyList(benchmark::State& state) {
    QLoggingCategory::setFilterRules(QStringLiteral("korva.*=false"));
    const std::string text = listText(keyList(100, 100));
    for (auto _ : state) {
        state.PauseTiming();
        QList<VpnKeyNew> keys = loadKeys(text);
        state.ResumeTiming();
        keys = QList<VpnKeyNew>();
        benchmark::DoNotOptimize(keys);
    }
}
BENCHMARK(BM_ReleaseKeyList)->Unit(benchmark::kMillisecond);

// The same list turned back into its stored text.
void BM_SaveKeyList(benchmark::State& state) {
    const QList<VpnKeyNew> keys = keyList(100, 100);
    for (auto _ : state) {
        benchmark::DoNotOptimize(listText(keys));
    }
}
BENCHMARK(BM_SaveKeyList)->Unit(benchmark::kMillisecond);

// The stages of the two above, to see where the time goes.
void BM_KeyListStage(benchmark::State& state) {
    QLoggingCategory::setFilterRules(QStringLiteral("korva.*=false"));
    const QList<VpnKeyNew> keys = keyList(100, 100);
    const std::string text = listText(keys);
    boost::json::monotonic_resource arena;
    const boost::json::value parsed = *parseStoredJson(text, boost::json::storage_ptr(&arena));
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0: {  // text to JSON document
                boost::json::monotonic_resource resource;
                benchmark::DoNotOptimize(parseStoredJson(text, boost::json::storage_ptr(&resource)));
                break;
            }
            case 1:  // JSON document to keys
                for (const auto& element : parsed.get_array()) {
                    benchmark::DoNotOptimize(VpnKeyNew::fromStored(element));
                }
                break;
            case 2: {  // keys to JSON document
                boost::json::monotonic_resource resource;
                const boost::json::storage_ptr storage(&resource);
                boost::json::array array(storage);
                for (const auto& key : keys) {
                    array.push_back(key.toStored(storage));
                }
                benchmark::DoNotOptimize(array);
                break;
            }
            default:  // JSON document to text
                benchmark::DoNotOptimize(boost::json::serialize(parsed));
        }
    }
}
BENCHMARK(BM_KeyListStage)
    ->ArgName("stage")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond);

PreferencesStore* freshStore() {
    QStandardPaths::setTestModeEnabled(true);
    QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
    Preferences::resetForTests();
    QFile::remove(Preferences::filePath());
    return QCoro::waitFor(Preferences::getInstance());
}

// Load and save through the settings store as the key store does: read the stored text,
// parse, build keys, convert back and write the settings file. The writer thread's time is
// counted: the figure is the process's CPU time.
void BM_LoadSaveThroughStore(benchmark::State& state) {
    QLoggingCategory::setFilterRules(QStringLiteral("korva.*=false"));
    PreferencesStore* store = freshStore();
    QCoro::waitFor(store->setString(Preferences::keyVpnKeysNew,
                                    QString::fromStdString(listText(keyList(100, 100)))));
    for (auto _ : state) {
        const auto stored = store->getText(Preferences::keyVpnKeysNew);
        QList<VpnKeyNew> keys = loadKeys(stored->utf8());
        std::function<std::string()> text = [keys] { return listText(keys); };
        QCoro::waitFor(store->setText(Preferences::keyVpnKeysNew, std::move(text)));
    }
    Preferences::resetForTests();
    QFile::remove(Preferences::filePath());
}
BENCHMARK(BM_LoadSaveThroughStore)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// What one save of the list costs the interface thread: the key store hands a copy of the
// list to the store, whose writer thread makes the text and writes the file (not timed).
void BM_SaveInterfaceThread(benchmark::State& state) {
    QLoggingCategory::setFilterRules(QStringLiteral("korva.*=false"));
    PreferencesStore* store = freshStore();
    const QList<VpnKeyNew> keys = keyList(100, 100);
    for (auto _ : state) {
        std::function<std::string()> text = [keys] { return listText(keys); };
        auto task = store->setText(Preferences::keyVpnKeysNew, std::move(text));
        state.PauseTiming();
        QCoro::waitFor(std::move(task));
        state.ResumeTiming();
    }
    Preferences::resetForTests();
    QFile::remove(Preferences::filePath());
}
BENCHMARK(BM_SaveInterfaceThread)->Iterations(40)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(&discardMessages);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

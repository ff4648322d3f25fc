// Access keys: import of a plain subscription body of 10,000 links (goal: under 50 ms), and
// loading plus saving a key list of 100 keys with 100 endpoints each (goal: under 30 ms).
#include <benchmark/benchmark.h>

#include <qcoro/qcorotask.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <nlohmann/json.hpp>

#include "preferences.h"
#include "vpn_key.h"

using nlohmann::ordered_json;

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
    ordered_json array = ordered_json::array();
    for (const auto& key : keys) {
        array.push_back(key.toJson());
    }
    return array.dump();
}

void discardMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

// Arg 0: the diagnostic and console channels off. Arg 1: on, formatted and handed to a
// message handler that drops them (what the program pays before any terminal I/O).
void setChannels(const benchmark::State& state) {
    QLoggingCategory::setFilterRules(state.range(0) ? QStringLiteral("korva.*=true")
                                                    : QStringLiteral("korva.*=false"));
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
        const ordered_json parsed = ordered_json::parse(text);
        QList<VpnKeyNew> keys;
        for (const auto& element : parsed) {
            keys.append(*VpnKeyNew::fromJson(element));
        }
        benchmark::DoNotOptimize(keys);
    }
}
BENCHMARK(BM_LoadKeyList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
    const ordered_json parsed = ordered_json::parse(text);
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0:  // text to JSON document
                benchmark::DoNotOptimize(ordered_json::parse(text));
                break;
            case 1:  // JSON document to keys
                for (const auto& element : parsed) {
                    benchmark::DoNotOptimize(VpnKeyNew::fromJson(element));
                }
                break;
            case 2: {  // keys to JSON document
                ordered_json array = ordered_json::array();
                for (const auto& key : keys) {
                    array.push_back(key.toJson());
                }
                benchmark::DoNotOptimize(array);
                break;
            }
            default:  // JSON document to text
                benchmark::DoNotOptimize(parsed.dump());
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

// Load and save through the settings store as the key store does: read the stored text,
// parse, build keys, convert back and write the settings file.
void BM_LoadSaveThroughStore(benchmark::State& state) {
    QLoggingCategory::setFilterRules(QStringLiteral("korva.*=false"));
    QStandardPaths::setTestModeEnabled(true);
    QDir().mkpath(QFileInfo(Preferences::filePath()).absolutePath());
    Preferences::resetForTests();
    QFile::remove(Preferences::filePath());
    PreferencesStore* store = QCoro::waitFor(Preferences::getInstance());
    QCoro::waitFor(store->setString(Preferences::keyVpnKeysNew,
                                    QString::fromStdString(listText(keyList(100, 100)))));
    for (auto _ : state) {
        const QString stored = *store->getString(Preferences::keyVpnKeysNew);
        const QByteArray utf8 = stored.toUtf8();
        const ordered_json parsed =
            ordered_json::parse(utf8.constData(), utf8.constData() + utf8.size());
        QList<VpnKeyNew> keys;
        for (const auto& element : parsed) {
            keys.append(*VpnKeyNew::fromJson(element));
        }
        QCoro::waitFor(
            store->setString(Preferences::keyVpnKeysNew, QString::fromStdString(listText(keys))));
    }
    QFile::remove(Preferences::filePath());
}
BENCHMARK(BM_LoadSaveThroughStore)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(&discardMessages);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

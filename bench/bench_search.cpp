// The location search: one keystroke scores every location title of the connected key
// against the query and orders them, as the location chooser does (goal: under 8 ms for
// 1,000 titles). The "allocs" counter is the heap allocations per comparison, which the
// matcher keeps at zero once its buffers have grown.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include <QString>
#include <QStringList>

#include "fuzzy.h"

namespace {

std::atomic<long long> s_allocations{0};

}  // namespace

// Counts every heap allocation of the program; the benchmark reads the difference.
void* operator new(std::size_t size)
{
    s_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const char* const countries[] = {"Germany", "Netherlands", "Finland",   "USA",
                                 "Japan",   "United Kingdom", "Hong Kong", "Sweden",
                                 "Франция", "Казахстан"};
const char* const cities[] = {"Frankfurt", "Amsterdam", "Helsinki", "New York", "Tokyo",
                              "London",    "Central",   "Stockholm", "Париж",  "Алматы"};

// Titles the way subscriptions name their locations: country, city, number, groups.
QStringList locationTitles(int count)
{
    QStringList titles;
    for (int i = 0; i < count; ++i) {
        QString title = QString::fromUtf8(countries[i % 10]) + QLatin1Char(' ') +
                        QString::fromUtf8(cities[(i / 10) % 10]) + QLatin1Char(' ') +
                        QString::number(i % 50 + 1);
        if (i % 4 == 0) {
            title += QStringLiteral(" [YouTube]");
        }
        if (i % 7 == 0) {
            title += QStringLiteral(" [Gemini, Roblox]");
        }
        titles.append(title);
    }
    return titles;
}

// Arg: the query typed so far, from one letter to a country and a city.
const char* const queries[] = {"g", "germ", "germany frank", "франц", "united kingdom london 12"};

void BM_SearchLocations1000(benchmark::State& state)
{
    const QStringList titles = locationTitles(1000);
    const QString query = QString::fromUtf8(queries[state.range(0)]);
    state.SetLabel(queries[state.range(0)]);
    long long allocations = 0;
    long long comparisons = 0;
    for (auto _ : state) {
        // What one keystroke costs in the chooser: a score for every title, then the order.
        std::vector<std::pair<int, int>> scored;
        scored.reserve(size_t(titles.size()));
        for (int i = 0; i < titles.size(); ++i) {
            const long long before = s_allocations.load(std::memory_order_relaxed);
            const int score = FuzzyMatcher::weightedRatio(query, titles[i]);
            allocations += s_allocations.load(std::memory_order_relaxed) - before;
            ++comparisons;
            scored.emplace_back(score, i);
        }
        std::stable_sort(scored.begin(), scored.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        benchmark::DoNotOptimize(scored);
    }
    state.counters["allocs"] = comparisons ? double(allocations) / double(comparisons) : 0.0;
}
BENCHMARK(BM_SearchLocations1000)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

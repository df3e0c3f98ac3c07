// What one search costs beyond its walk: the dense index's search on indexes so small that the walk costs
// almost nothing (1 and 64 entries), beside the same search on 100,000 entries, for plain f32 (l2sq), cos f32
// with kept norms and f16 vectors walked on 4-bit codes; 128-d clustered unit vectors, 10 wanted. The small
// indexes' time is the fixed cost: taking a thread context, the epoch and change-counter bookkeeping, the
// query's preparation (its norm, the codes' query), the result's keys and the checks of keys that moved.
// The Java side of the same cost is bench/src/main/java/quarn/vemo/korvane/bench/FixedCost.java.
//
// Beside it, memory: the growth of the process's resident set (/proc/self/statm) while an index of 100,000 or
// 300,000 entries is built, against what the index's memory_usage reports, per entry.
//
// Usage: scripts/fixed_cost.sh, or fixed_cost_bench with Google Benchmark's flags.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dense/index_dense.h"

using namespace vemo::korvane;

namespace {

constexpr std::size_t dimensions_k = 128;
constexpr std::size_t queries_k = 1024;
constexpr std::size_t wanted_k = 10;

/// Unit vectors around 1,000 random centres (every 100th row a centre of its own), the shape of embeddings.
std::vector<float> clustered(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<float> normal(0.f, 1.f);
    std::size_t const centres = 1000;
    std::vector<float> centre(centres * dimensions_k);
    std::mt19937_64 centre_random(7);
    for (float& value : centre)
        value = normal(centre_random);
    std::uniform_int_distribution<std::size_t> pick(0, centres - 1);
    std::vector<float> rows(count * dimensions_k);
    for (std::size_t row = 0; row != count; ++row) {
        float const* c = &centre[pick(random) * dimensions_k];
        float norm = 0;
        for (std::size_t i = 0; i != dimensions_k; ++i) {
            float const value = c[i] + 0.35f * normal(random);
            rows[row * dimensions_k + i] = value;
            norm += value * value;
        }
        for (std::size_t i = 0; i != dimensions_k; ++i)
            rows[row * dimensions_k + i] /= std::sqrt(norm);
    }
    return rows;
}

enum class kind_t { f32, cos_norms, f16_codes4 };

std::unique_ptr<index_dense_t> build(kind_t kind, std::size_t count) {
    dense_config_t config;
    metric_kind_t metric = metric_kind_t::l2sq;
    scalar_kind_t scalar = scalar_kind_t::f32;
    if (kind == kind_t::cos_norms) {
        metric = metric_kind_t::cos;
        config.kept_norms = true;
    }
    if (kind == kind_t::f16_codes4) {
        scalar = scalar_kind_t::f16;
        config.code_bits = 4;
    }
    auto state = index_dense_t::make(metric_punned_t::builtin(dimensions_k, metric, scalar), config);
    if (state.error)
        return nullptr;
    auto index = std::make_unique<index_dense_t>(std::move(state.index));
    if (!index->try_reserve({count, 1, 1}))
        return nullptr;
    std::vector<float> const rows = clustered(count, 1);
    for (std::size_t key = 0; key != count; ++key)
        if (index->add(key, &rows[key * dimensions_k]).error)
            return nullptr;
    if (kind == kind_t::f16_codes4 && index->learn_codes())
        return nullptr;
    return index;
}

/// Built indexes, kept across the benchmark's repetitions.
index_dense_t* cached(kind_t kind, std::size_t count) {
    static std::map<std::pair<int, std::size_t>, std::unique_ptr<index_dense_t>> built;
    auto& slot = built[{static_cast<int>(kind), count}];
    if (!slot)
        slot = build(kind, count);
    return slot.get();
}

std::size_t resident_bytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file)
        return 0;
    unsigned long size = 0, resident = 0;
    int const read = std::fscanf(file, "%lu %lu", &size, &resident);
    std::fclose(file);
    return read == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

/// One build per run: the resident growth and memory_usage of a fresh index, in bytes per entry.
void resident(benchmark::State& state) {
    kind_t const kind = static_cast<kind_t>(state.range(0));
    std::size_t const count = static_cast<std::size_t>(state.range(1));
    for (auto _ : state) {
        std::size_t const before = resident_bytes();
        std::unique_ptr<index_dense_t> index = build(kind, count);
        if (!index) {
            state.SkipWithError("cannot build the index");
            return;
        }
        double const grown = static_cast<double>(resident_bytes() - before);
        double const counted = static_cast<double>(index->memory_usage());
        // The build's own vectors were freed before the second reading: only the index remains.
        state.counters["resident_per_entry"] = grown / static_cast<double>(count);
        state.counters["counted_per_entry"] = counted / static_cast<double>(count);
        state.counters["counted_over_resident"] = counted / grown;
    }
}

void search(benchmark::State& state) {
    kind_t const kind = static_cast<kind_t>(state.range(0));
    std::size_t const count = static_cast<std::size_t>(state.range(1));
    index_dense_t* index = cached(kind, count);
    if (!index) {
        state.SkipWithError("cannot build the index");
        return;
    }
    static std::vector<float> const queries = clustered(queries_k, 2);
    std::size_t next = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        auto result = index->search(&queries[next * dimensions_k], wanted_k);
        found += result.count;
        benchmark::DoNotOptimize(result.count ? result.key(0) : 0);
        next = (next + 1) % queries_k;
    }
    state.counters["found"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}

/// The codes' part of a search's fixed cost: preparing the query of 4-bit codes (its 128 weights) alone.
void code_query(benchmark::State& state) {
    index_dense_t* index = cached(kind_t::f16_codes4, 64);
    if (!index) {
        state.SkipWithError("cannot build the index");
        return;
    }
    scalar_quantizer_t const& quantizer = index->codes().quantizer();
    static std::vector<float> const queries = clustered(queries_k, 2);
    std::vector<char> storage(quantizer.query_bytes() + 64);
    auto* prepared = reinterpret_cast<code_query_t*>((reinterpret_cast<std::uintptr_t>(storage.data()) + 63) / 64 * 64);
    std::size_t next = 0;
    for (auto _ : state) {
        quantizer.prepare(&queries[next * dimensions_k], prepared);
        benchmark::DoNotOptimize(prepared->constant);
        benchmark::ClobberMemory();
        next = (next + 1) % queries_k;
    }
}

} // namespace

BENCHMARK(code_query)->Unit(benchmark::kNanosecond);

BENCHMARK(resident)
    ->ArgNames({"kind", "entries"})
    ->ArgsProduct({{static_cast<long>(kind_t::f32), static_cast<long>(kind_t::cos_norms),
                    static_cast<long>(kind_t::f16_codes4)},
                   {100000, 300000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(search)
    ->ArgNames({"kind", "entries"})
    ->ArgsProduct({{static_cast<long>(kind_t::f32), static_cast<long>(kind_t::cos_norms),
                    static_cast<long>(kind_t::f16_codes4)},
                   {1, 64, 100000}})
    ->Unit(benchmark::kNanosecond);

BENCHMARK_MAIN();

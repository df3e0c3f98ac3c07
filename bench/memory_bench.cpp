// What a random cache line costs on this machine, by the size of the memory it is drawn from: one chain of
// dependent loads (each load's address comes from the line before, so every line waits for the one before: the
// latency) and sixteen independent chains (as many misses in flight as a core's fill buffers hold: the most a
// graph walk can overlap). A walk on code rows reads lines at random from tens of megabytes; these figures say
// what that costs before any kernel runs. Memory comes from an anonymous mapping with huge pages asked for,
// as the index's own arenas do.

#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace {

constexpr std::size_t line_k = 64;

/// A mapping of `bytes` whose lines form one random cycle: the first word of each line holds the offset of the
/// next line in the cycle.
class line_cycle_t {
  public:
    explicit line_cycle_t(std::size_t bytes) : lines_(bytes / line_k), bytes_(lines_ * line_k) {
        void* mapping = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
            return;
        ::madvise(mapping, bytes_, MADV_HUGEPAGE);
        base_ = static_cast<std::uint8_t*>(mapping);
        std::vector<std::uint32_t> order(lines_);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin() + 1, order.end(), std::mt19937_64(42));
        for (std::size_t i = 0; i != lines_; ++i)
            word_(order[i]) = std::uint64_t(order[(i + 1) % lines_]) * line_k;
    }
    ~line_cycle_t() {
        if (base_)
            ::munmap(base_, bytes_);
    }
    line_cycle_t(line_cycle_t const&) = delete;
    line_cycle_t& operator=(line_cycle_t const&) = delete;

    bool valid() const noexcept { return base_ != nullptr; }
    std::size_t lines() const noexcept { return lines_; }
    std::uint64_t next(std::uint64_t offset) const noexcept {
        return *reinterpret_cast<std::uint64_t const*>(base_ + offset);
    }

  private:
    std::uint64_t& word_(std::size_t line) noexcept { return *reinterpret_cast<std::uint64_t*>(base_ + line * line_k); }

    std::size_t lines_, bytes_;
    std::uint8_t* base_ = nullptr;
};

/// Follows `chains` cycles at once through a mapping of `mebibytes`; items are lines read.
void random_lines(benchmark::State& state) {
    std::size_t const mebibytes = static_cast<std::size_t>(state.range(0));
    std::size_t const chains = static_cast<std::size_t>(state.range(1));
    line_cycle_t cycle(mebibytes << 20);
    if (!cycle.valid()) {
        state.SkipWithError("cannot map the memory");
        return;
    }
    // The chains start evenly spaced along the one cycle, so that they never meet within a run.
    std::vector<std::uint64_t> at(chains, 0);
    std::uint64_t offset = 0;
    for (std::size_t line = 0, chain = 0; chain != chains; ++line) {
        if (line == chain * (cycle.lines() / chains))
            at[chain++] = offset;
        offset = cycle.next(offset);
    }
    constexpr std::size_t steps_k = 1 << 14;
    for (auto _ : state) {
        for (std::size_t step = 0; step != steps_k; ++step)
            for (std::size_t chain = 0; chain != chains; ++chain)
                at[chain] = cycle.next(at[chain]);
        benchmark::DoNotOptimize(at.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * steps_k * chains));
}

BENCHMARK(random_lines)
    ->ArgsProduct({{1, 4, 16, 24, 32, 64, 256}, {1, 16}})
    ->ArgNames({"MiB", "chains"})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

// Load and view times of an index file with and without its codes: synthetic clustered unit vectors under cos,
// built once on two threads and saved under DIR, then each way of reading timed (the file in the page cache,
// the best of a few passes).
//
//   codes_load build DIR [--rows N] [--dims D] [--bits B] [--expansion E]
//   codes_load time  DIR [--bits B] [--passes P]
//   codes_load resave DIR [--bits B] [--dims D] [--viewed 1] [--keep-order 1]
//   codes_load once DIR [--bits B] [--dims D] [--viewed 1] [--map 1]
//   codes_load store-build DIR [--rows N] [--dims D] [--bits B]
//   codes_load store-time DIR [--bits B] [--passes P]
//
// `build` writes DIR/plain.index (no codes) and DIR/codes.index (the same index with its codes). `time` reads
// plain-same-order.index (written by `resave`) into an index without codes, codes.index into an index with codes learning them again (the
// stored ones ignored) and taking the stored ones, by loading and by viewing. `resave` writes codes.index
// again from plain.index with codes of B bits, and plain-same-order.index, the same index without codes in the
// same numbering (a graph numbered breadth-first is checked faster on reading, whatever its codes).
// `store-build` builds an index as the document store does (100 Gaussian clusters of spread 0.6, connectivity 16,
// expansion 128, codes learned from the first 1,000 entries, the rest upserted on two threads) and saves it as
// DIR/built.index; `store-time` loads it, saves the loaded index as DIR/resaved.index, then loads both (copying
// the vectors, then mapping them) and views both, timing each step. Throws, naming the path, on a missing or damaged file.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dense/index_dense.h"
#include "persistence/index_dense_persistence.h"

using namespace vemo::korvane;

namespace {

struct options_t {
    std::size_t rows = 1000000, dims = 384, bits = 8, expansion = 32, passes = 3, viewed = 0, keep_order = 0, map = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Row `i` of a clustered set: centre `i % clusters` of `centres` plus normal noise of `spread`, scaled to unit
/// length; `stream` picks the noise's random stream, so that two sets of the same centres differ.
void clustered_row(std::size_t i, std::size_t dims, std::vector<float> const& centres, std::size_t clusters,
                   float spread, unsigned stream, float* row) {
    std::mt19937 random(static_cast<unsigned>(i * 2654435761u + stream));
    std::normal_distribution<float> noise(0.f, spread);
    float const* centre = &centres[(i % clusters) * dims];
    double norm = 0;
    for (std::size_t d = 0; d != dims; ++d) {
        row[d] = centre[d] + noise(random);
        norm += double(row[d]) * row[d];
    }
    for (std::size_t d = 0; d != dims; ++d)
        row[d] = float(row[d] / std::sqrt(norm));
}

/// Row `i` of the synthetic set: one of 1000 centres plus noise of 0.4, unit length.
void synthetic_row(std::size_t i, std::size_t dims, std::vector<float> const& centres, float* row) {
    clustered_row(i, dims, centres, 1000, 0.4f, 0, row);
}

index_dense_t make(std::size_t dims, std::size_t bits, std::size_t expansion = 0, std::size_t connectivity = 0) {
    dense_config_t config;
    config.code_bits = bits;
    config.add_expansion = expansion;
    config.connectivity = connectivity;
    auto made = index_dense_t::make(metric_punned_t::builtin(dims, metric_kind_t::cos, scalar_kind_t::f32), config);
    made.error.raise();
    return std::move(made.index);
}

/// `count` cluster centres of `dims` standard normal components, drawn from a stream seeded with `seed`.
std::vector<float> gaussian_centres(std::size_t count, std::size_t dims, unsigned seed) {
    std::vector<float> centres(count * dims);
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.f, 1.f);
    for (float& value : centres)
        value = normal(random);
    return centres;
}

void build(std::string const& dir, options_t const& options) {
    std::vector<float> const centres = gaussian_centres(1000, options.dims, 3);
    index_dense_t index = make(options.dims, options.bits, options.expansion);
    if (!index.try_reserve({options.rows, 2, 2}))
        throw std::runtime_error("out of memory");
    auto const started = std::chrono::steady_clock::now();
    std::vector<float> row(options.dims);
    std::size_t const first = std::min<std::size_t>(options.rows, 20000);
    for (std::size_t i = 0; i != first; ++i) {
        synthetic_row(i, options.dims, centres, row.data());
        index.add(i, row.data()).error.raise();
    }
    index.learn_codes().raise();
    std::thread helpers[2];
    for (std::size_t t = 0; t != 2; ++t)
        helpers[t] = std::thread([&, t] {
            std::vector<float> own(options.dims);
            for (std::size_t i = first + t; i < options.rows; i += 2) {
                synthetic_row(i, options.dims, centres, own.data());
                index.add(i, own.data()).error.raise();
            }
        });
    for (auto& helper : helpers)
        helper.join();
    std::printf("built %zu x %zu (%zu-bit codes, expansion %zu) in %.0f s\n", options.rows, options.dims,
                options.bits, options.expansion, seconds_since(started));
    std::string const codes_path = dir + "/codes.index", plain_path = dir + "/plain.index";
    output_file_t codes_file(codes_path.c_str());
    index.save(codes_file).error.raise();
    index.set_codes(0).raise();
    output_file_t plain_file(plain_path.c_str());
    index.save(plain_file).error.raise();
}

/// Seconds of one read of `path` into a fresh index (with `bits` codes) by loading or viewing, the index
/// destroyed outside the timing.
double timed_read(std::string const& path, std::size_t bits, bool view, bool ignore_stored, std::size_t dims,
                  bool map_vectors = false) {
    double best = 1e30;
    {
        index_dense_t index = make(dims, bits);
        index_dense_serialization_config_t config;
        config.ignore_stored_codes = ignore_stored;
        config.map_vectors = map_vectors;
        auto const started = std::chrono::steady_clock::now();
        serialization_result_t result;
        if (view)
            result = index.view(memory_mapped_file_t(path.c_str()), 0, config);
        else {
            input_file_t file(path.c_str());
            result = index.load(file, config);
        }
        double const elapsed = seconds_since(started);
        result.error.raise();
        if (bits && !index.codes_learned())
            throw std::runtime_error("codes not in use after reading " + path);
        best = std::min(best, elapsed);
    }
    return best;
}

void time_reads(std::string const& dir, options_t const& options) {
    std::string const codes_path = dir + "/codes.index", plain_path = dir + "/plain-same-order.index";
    // The dimensions come from the file (read once, which also warms the cache); the width is the caller's, as
    // a reader of another width would learn codes again.
    index_dense_t probe = make(options.dims, 0);
    probe.view(memory_mapped_file_t(codes_path.c_str())).error.raise();
    std::size_t const dims = probe.dimensions(), bits = options.bits;
    // The three ways in turns, the best of each kept: a shared machine's slow moments then fall on all three.
    for (bool view : {false, true}) {
        double plain = 1e30, again = 1e30, stored = 1e30;
        for (std::size_t pass = 0; pass != options.passes; ++pass) {
            plain = std::min(plain, timed_read(plain_path, 0, view, false, dims));
            again = std::min(again, timed_read(codes_path, bits, view, true, dims));
            stored = std::min(stored, timed_read(codes_path, bits, view, false, dims));
        }
        std::printf("%s: without codes %.3f s, codes learned again %.3f s (%.2fx), stored codes %.3f s (%.2fx)\n",
                    view ? "view" : "load", plain, again, again / plain, stored, stored / plain);
        std::fflush(stdout);
    }
}

/// Reads plain.index into an index with codes of `bits`, which learns them, and saves it as codes.index: loaded,
/// the index is numbered breadth-first; viewed, it keeps the builder's numbering, which the save writes
/// breadth-first all the same (or keeps, with --keep-order 1, as writers before breadth-first saving did, whose
/// files their readers renumber). Either way the file says whether it is in that order.
void resave(std::string const& dir, options_t const& options) {
    std::string const codes_path = dir + "/codes.index", plain_path = dir + "/plain.index";
    index_dense_t index = make(options.dims, options.bits);
    if (options.viewed)
        index.view(memory_mapped_file_t(plain_path.c_str())).error.raise();
    else {
        input_file_t input(plain_path.c_str());
        index.load(input).error.raise();
    }
    output_file_t output(codes_path.c_str());
    index_dense_serialization_config_t config;
    config.keep_slot_order = options.keep_order != 0;
    auto const started = std::chrono::steady_clock::now();
    index.save(output, config).error.raise();
    std::printf("saved %s in %.3f s\n", codes_path.c_str(), seconds_since(started));
    // The baseline in the same numbering: a graph numbered breadth-first is checked faster on reading.
    index.set_codes(0).raise();
    std::string const same_path = dir + "/plain-same-order.index";
    output_file_t same(same_path.c_str());
    index.save(same).error.raise();
}

/// Row `i` of the store's benchmark set: centre `i % 100` (unit normal entries) plus normal noise of 0.6, unit length.
void store_row(std::size_t i, std::vector<float> const& centres, std::size_t dims, float* row) {
    clustered_row(i, dims, centres, 100, 0.6f, 1, row);
}

/// Seconds of one save of `index` to `path`.
double timed_save(index_dense_t const& index, std::string const& path) {
    output_file_t file(path.c_str());
    auto const started = std::chrono::steady_clock::now();
    index.save(file).error.raise();
    return seconds_since(started);
}

void store_build(std::string const& dir, options_t const& options) {
    std::vector<float> const centres = gaussian_centres(100, options.dims, 7);
    index_dense_t index = make(options.dims, options.bits, 128, 16);
    if (!index.try_reserve({options.rows, 2, 2}))
        throw std::runtime_error("out of memory");
    auto const started = std::chrono::steady_clock::now();
    std::vector<float> row(options.dims);
    std::size_t const first = std::min<std::size_t>(options.rows, 1000);
    for (std::size_t i = 0; i != first; ++i) {
        store_row(i, centres, options.dims, row.data());
        index.upsert(i, row.data()).error.raise();
    }
    if (options.bits)
        index.learn_codes().raise();
    std::thread helpers[2];
    for (std::size_t t = 0; t != 2; ++t)
        helpers[t] = std::thread([&, t] {
            std::vector<float> own(options.dims);
            for (std::size_t i = first + t; i < options.rows; i += 2) {
                store_row(i, centres, options.dims, own.data());
                index.upsert(i, own.data()).error.raise();
            }
        });
    for (auto& helper : helpers)
        helper.join();
    std::printf("built %zu x %zu (%zu-bit codes, connectivity 16, expansion 128) in %.0f s\n", options.rows,
                options.dims, options.bits, seconds_since(started));
    std::printf("saved the built index in %.3f s\n", timed_save(index, dir + "/built.index"));
}

void store_time(std::string const& dir, options_t const& options) {
    std::string const built = dir + "/built.index", resaved = dir + "/resaved.index";
    index_dense_t probe = make(options.dims, 0);
    probe.view(memory_mapped_file_t(built.c_str())).error.raise();
    std::size_t const dims = probe.dimensions(), bits = options.bits;
    {
        index_dense_t loaded = make(dims, bits);
        input_file_t file(built.c_str());
        loaded.load(file).error.raise();
        std::printf("saved the loaded index in %.3f s\n", timed_save(loaded, resaved));
    }
    // Loading copies the vectors or maps them; viewing maps everything. The files in turns, the best of each kept.
    for (int way = 0; way != 3; ++way) {
        bool const view = way == 2, map = way == 1;
        double first = 1e30, second = 1e30;
        for (std::size_t pass = 0; pass != options.passes; ++pass) {
            first = std::min(first, timed_read(built, bits, view, false, dims, map));
            second = std::min(second, timed_read(resaved, bits, view, false, dims, map));
        }
        std::printf("%s: the built index's file %.3f s, the loaded index's file %.3f s\n",
                    view ? "view" : map ? "load, vectors mapped" : "load", first, second);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv) try {
    if (argc < 3)
        throw std::runtime_error("usage: codes_load build|time DIR [options]");
    std::string const mode = argv[1], dir = argv[2];
    options_t options;
    for (int i = 3; i + 1 < argc; i += 2) {
        std::string const key = argv[i];
        std::size_t const value = std::stoull(argv[i + 1]);
        if (key == "--rows")
            options.rows = value;
        else if (key == "--dims")
            options.dims = value;
        else if (key == "--bits")
            options.bits = value;
        else if (key == "--expansion")
            options.expansion = value;
        else if (key == "--passes")
            options.passes = value;
        else if (key == "--viewed")
            options.viewed = value;
        else if (key == "--map")
            options.map = value;
        else if (key == "--keep-order")
            options.keep_order = value;
        else
            throw std::runtime_error("unknown option " + key);
    }
    if (mode == "build")
        build(dir, options);
    else if (mode == "time")
        time_reads(dir, options);
    else if (mode == "resave")
        resave(dir, options);
    else if (mode == "store-build")
        store_build(dir, options);
    else if (mode == "store-time")
        store_time(dir, options);
    else if (mode == "once") // one load of DIR/codes.index with its codes, for a profiler
        std::printf("%.3f s\n", timed_read(dir + "/codes.index", options.bits, options.viewed, false, options.dims,
                                                 options.map != 0));
    else
        throw std::runtime_error("unknown mode " + mode);
    return 0;
} catch (std::exception const& error) {
    std::fprintf(stderr, "codes_load: %s\n", error.what());
    return 1;
}

/*
 * Reads the benchmark's data sets into row-major dataset_t matrices (IDX byte images, or .fvecs
 * and .ivecs files of 4-byte values), and builds, caches and scores against exact
 * nearest-neighbour truth. compute_ground_truth brute-forces every query over the whole base, from
 * exact integer sums where both sets carry bytes and from double sums over the floats otherwise.
 * cached_ground_truth wraps it with a file that stores only ids and recomputes each distance
 * through row_distance on load, while load_text_set builds the same structure from a ready ivecs
 * file. recall_at_k then counts a returned id as a hit when its distance is within the query's
 * k-th true distance.
 */
#include "bench/ann/dataset.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unordered_set>

namespace vemo {
namespace korvane {
namespace bench {

namespace {

// IDX header fields are big-endian, so bytes 01 02 03 04 read as 0x01020304 whatever the host
// order.
std::uint32_t read_big_endian(unsigned char const* p) noexcept {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// The l2sq magic predates the cos one, hence its name.
constexpr char l2sq_truth_magic[8] = {'k', 'v', 'b', 'g', 't', 'r', 'u', '1'};
// The two magics differ, so a cache written under one metric never matches, and so is never read,
// under the other.
constexpr char cos_truth_magic[8] = {'k', 'v', 'b', 'g', 'c', 'o', 's', '1'};

// Exact in 32-bit integers, as exact_l2sq.
std::uint32_t exact_dot(std::uint8_t const* a, std::uint8_t const* b, std::size_t dims) noexcept {
    // Each product is at most 255 * 255 = 65025, so the sum stays exact while dims * 65025 < 2^32;
    // 784 pixels give at most 50,979,600.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i != dims; ++i)
        sum += std::uint32_t(a[i]) * std::uint32_t(b[i]);
    return sum;
}

// The product of two squared norms stays below 2^53, so the double of it is exact and the only roundings are the
// square root's and the division's: the Java benchmark's formula, to the last bit.
double cos_from_sums(std::uint32_t dot, std::uint64_t squared_norms) noexcept {
    // Zero squared norms mean an all-zero row, which is put at distance 1. Example: a = b = (3, 4)
    // gives dot 25 and norms 25 * 25 = 625, whose root is 25, so the distance is 1 - 25 / 25 = 0.
    return squared_norms == 0 ? 1.0 : 1.0 - double(dot) / std::sqrt(double(squared_norms));
}

} // namespace

// The 16-byte header holds the magic, the image count, then the two sides of an image.
dataset_t load_idx_images(std::string const& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    unsigned char header[16];
    if (!in.read(reinterpret_cast<char*>(header), sizeof(header)))
        throw std::runtime_error(path + ": shorter than an IDX header");
    if (read_big_endian(header) != 0x00000803u)
        throw std::runtime_error(path + ": not an IDX file of unsigned-byte images");
    std::size_t rows = read_big_endian(header + 4);
    // The pixel count is the product of the two sides, e.g. 28 * 28 = 784.
    std::size_t dims = std::size_t(read_big_endian(header + 8)) * read_big_endian(header + 12);
    if (dims == 0)
        throw std::runtime_error(path + ": images of zero pixels");
    if (limit != 0 && limit < rows)
        rows = limit;
    dataset_t set;
    set.rows = rows;
    set.dims = dims;
    set.bytes.resize(rows * dims);
    if (!in.read(reinterpret_cast<char*>(set.bytes.data()), std::streamsize(set.bytes.size())))
        throw std::runtime_error(path + ": truncated, fewer images than requested");
    // The floats are the raw 0..255 pixel values, not yet scaled; scale_to_unit_length rewrites
    // them.
    set.floats.assign(set.bytes.begin(), set.bytes.end());
    return set;
}

namespace {

// The rows of a .fvecs or .ivecs file (4-byte values): checks every row's count against the first's and reads the
// first `limit` rows' values into `values`.
template <typename value_at>
std::size_t read_vecs(std::string const& path, std::size_t limit, std::vector<value_at>& values) {
    static_assert(sizeof(value_at) == 4, "vector files hold 4-byte values");
    // Opened at the end so that tellg gives the file size, then rewound to read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    std::uint64_t const size = std::uint64_t(in.tellg());
    in.seekg(0);
    std::uint32_t count = 0;
    if (size < sizeof(count) || !in.read(reinterpret_cast<char*>(&count), sizeof(count)))
        throw std::runtime_error(path + ": empty, not a vector file");
    // A zero count or one above 2^20 values per row is rejected before any allocation is sized by
    // it.
    if (count == 0 || count > (1u << 20))
        throw std::runtime_error(path + ": rows of " + std::to_string(count) + " values");
    // Each row is its 4-byte count plus the values, e.g. 384 floats take 4 + 1536 = 1540 bytes.
    std::uint64_t const row_bytes = 4 + 4 * std::uint64_t(count);
    // A file ending in part of a row is rejected here, before any values are read.
    if (size % row_bytes != 0)
        throw std::runtime_error(path + ": " + std::to_string(size) + " bytes, not whole rows of " +
                                 std::to_string(count) + " values");
    std::size_t rows = std::size_t(size / row_bytes);
    if (limit != 0 && limit < rows)
        rows = limit;
    // Only the values are kept; each row's count is read and checked, never stored.
    values.resize(rows * count);
    in.seekg(0);
    for (std::size_t r = 0; r != rows; ++r) {
        std::uint32_t stored = 0;
        in.read(reinterpret_cast<char*>(&stored), sizeof(stored));
        // The count is compared only when its read succeeded; a failed read leaves the stream
        // failed, so the values' read below throws instead.
        if (in && stored != count)
            throw std::runtime_error(path + ": row " + std::to_string(r) + " has " + std::to_string(stored) +
                                     " values, row 0 has " + std::to_string(count));
        if (!in.read(reinterpret_cast<char*>(values.data() + r * count), std::streamsize(4 * count)))
            throw std::runtime_error(path + ": ended while being read");
    }
    return count;
}

} // namespace

// The files are little-endian; so is every processor the library runs on (x86-64), so the bytes are the values.
dataset_t load_fvecs(std::string const& path, std::size_t limit) {
    dataset_t set;
    // The row width comes from the first row's count, and the row count from the values read.
    set.dims = read_vecs(path, limit, set.floats);
    set.rows = set.floats.size() / set.dims;
    return set;
}

std::vector<std::uint32_t> load_ivecs(std::string const& path, std::size_t limit, std::size_t& width) {
    std::vector<std::uint32_t> values;
    width = read_vecs(path, limit, values);
    return values;
}

void scale_to_unit_length(dataset_t& set) noexcept {
    for (std::size_t r = 0; r != set.rows; ++r) {
        // The norm comes from the bytes, so each float row is rebuilt from its pixels rather than
        // from its current floats; a zero row keeps its floats.
        std::uint32_t const squared = exact_dot(set.byte_row(r), set.byte_row(r), set.dims);
        if (squared == 0)
            continue;
        // The scale in float, then a float product: the vectors the Java benchmark gives its engines.
        float const scale = float(1.0 / std::sqrt(double(squared)));
        float* row = set.floats.data() + r * set.dims;
        for (std::size_t i = 0; i != set.dims; ++i)
            row[i] = float(set.byte_row(r)[i]) * scale;
    }
}

double exact_cos(std::uint8_t const* a, std::uint8_t const* b, std::size_t dims) noexcept {
    // The two squared norms are multiplied in 64 bits, as their product can exceed 2^32.
    return cos_from_sums(exact_dot(a, b, dims), std::uint64_t(exact_dot(a, a, dims)) * exact_dot(b, b, dims));
}

double truth_distance(truth_metric_t metric, std::uint8_t const* a, std::uint8_t const* b, std::size_t dims) noexcept {
    // The l2sq sum is exact in integers and only converted to double for comparison with cosine
    // values.
    return metric == truth_metric_t::l2sq ? double(exact_l2sq(a, b, dims)) : exact_cos(a, b, dims);
}

double float_distance(truth_metric_t metric, float const* a, float const* b, std::size_t dims) noexcept {
    double sum = 0;
    // Under cos the rows are taken to be unit vectors already, so the distance is 1 minus the dot
    // product with no division by norms.
    if (metric == truth_metric_t::cos) {
        for (std::size_t i = 0; i != dims; ++i)
            sum += double(a[i]) * double(b[i]);
        return 1.0 - sum;
    }
    for (std::size_t i = 0; i != dims; ++i) {
        double const d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    return sum;
}

double row_distance(truth_metric_t metric, dataset_t const& queries, std::size_t query, dataset_t const& base,
                    std::size_t id) noexcept {
    // Bytes are used only when both sets have them; a float-only set on either side forces the
    // float path.
    if (!base.bytes.empty() && !queries.bytes.empty())
        return truth_distance(metric, queries.byte_row(query), base.byte_row(id), base.dims);
    return float_distance(metric, queries.float_row(query), base.float_row(id), base.dims);
}

std::uint32_t exact_l2sq(std::uint8_t const* a, std::uint8_t const* b, std::size_t dims) noexcept {
    // Integer sums are associative, so the compiler vectorises this without any floating-point licence.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i != dims; ++i) {
        // The difference is signed since b may exceed a; its square is at most 65025.
        std::int32_t d = std::int32_t(a[i]) - std::int32_t(b[i]);
        sum += std::uint32_t(d * d);
    }
    return sum;
}

// The source truth is laid out truth.k ids per query, so query q's first k start at q * truth.k.
ground_truth_t truth_prefix(ground_truth_t const& truth, std::size_t k) {
    if (k == 0 || k > truth.k)
        throw std::runtime_error("the truth holds " + std::to_string(truth.k) + " neighbours per query, not " +
                                 std::to_string(k));
    ground_truth_t prefix;
    prefix.metric = truth.metric;
    prefix.queries = truth.queries;
    prefix.k = k;
    for (std::size_t q = 0; q != truth.queries; ++q) {
        prefix.ids.insert(prefix.ids.end(), truth.ids.begin() + q * truth.k, truth.ids.begin() + q * truth.k + k);
        prefix.distances.insert(prefix.distances.end(), truth.distances.begin() + q * truth.k,
                                truth.distances.begin() + q * truth.k + k);
    }
    return prefix;
}

ground_truth_t compute_ground_truth(dataset_t const& base, dataset_t const& queries, std::size_t k,
                                    std::size_t threads, truth_metric_t metric) {
    if (base.dims != queries.dims)
        throw std::runtime_error("base and queries differ in dimensions");
    if (k == 0 || base.rows < k)
        throw std::runtime_error("ground truth needs at least k base rows");
    ground_truth_t truth;
    truth.metric = metric;
    truth.queries = queries.rows;
    truth.k = k;
    truth.ids.resize(queries.rows * k);
    truth.distances.resize(queries.rows * k);
    // A thread count of 0 is treated as 1.
    threads = std::max<std::size_t>(1, threads);
    bool const over_bytes = !base.bytes.empty() && !queries.bytes.empty();
    // Under cos each base row's squared norm is taken once, so that a distance costs one dot product.
    std::vector<std::uint32_t> base_norms;
    // The norms exist only for byte rows under cos; on the other paths the vector stays empty and
    // is never indexed.
    if (metric == truth_metric_t::cos && over_bytes)
        for (std::size_t i = 0; i != base.rows; ++i)
            base_norms.push_back(exact_dot(base.byte_row(i), base.byte_row(i), base.dims));

    // Thread t takes queries t, t + step, t + 2 * step and so on, and writes only those queries'
    // rows of truth, so the threads share no written element.
    auto work = [&](std::size_t first_query, std::size_t step) {
        std::vector<std::pair<double, std::uint32_t>> best; // (distance, id), sorted ascending
        best.reserve(k + 1);
        for (std::size_t q = first_query; q < queries.rows; q += step) {
            best.clear();
            std::uint8_t const* query = over_bytes ? queries.byte_row(q) : nullptr;
            std::uint32_t const query_norm = over_bytes ? exact_dot(query, query, queries.dims) : 0;
            for (std::size_t i = 0; i != base.rows; ++i) {
                double const d = !over_bytes ? float_distance(metric, queries.float_row(q), base.float_row(i), base.dims)
                                 : metric == truth_metric_t::l2sq
                                     ? double(exact_l2sq(query, base.byte_row(i), base.dims))
                                     : cos_from_sums(exact_dot(query, base.byte_row(i), base.dims),
                                                     std::uint64_t(query_norm) * base_norms[i]);
                // Base rows are scanned in ascending id, so a row tying the current k-th distance
                // is skipped and the lower id keeps its place.
                if (best.size() == k && d >= best.back().first)
                    continue;
                std::pair<double, std::uint32_t> entry{d, std::uint32_t(i)};
                // upper_bound places the pair after all smaller-or-equal (distance, id) pairs,
                // keeping the list ascending with ties ordered by id.
                best.insert(std::upper_bound(best.begin(), best.end(), entry), entry);
                // The list never holds more than k entries once an insert is trimmed.
                if (best.size() > k)
                    best.pop_back();
            }
            // The list holds exactly k entries here, since base.rows >= k was checked above.
            for (std::size_t j = 0; j != k; ++j) {
                truth.distances[q * k + j] = best[j].first;
                truth.ids[q * k + j] = best[j].second;
            }
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t != threads; ++t)
        pool.emplace_back(work, t, threads);
    for (auto& thread : pool)
        thread.join();
    return truth;
}

ground_truth_t cached_ground_truth(std::string const& cache_path, dataset_t const& base, dataset_t const& queries,
                                   std::size_t k, std::size_t threads, truth_metric_t metric) {
    char const* magic = metric == truth_metric_t::l2sq ? l2sq_truth_magic : cos_truth_magic;
    // Any difference in base rows, queries, dimensions or k makes the cache a miss.
    std::uint64_t const shape[4] = {base.rows, queries.rows, base.dims, k};
    {
        std::ifstream in(cache_path, std::ios::binary);
        char stored_magic[sizeof(l2sq_truth_magic)];
        std::uint64_t stored[4];
        // Each read and comparison is checked in turn; a missing file, a short header or any
        // mismatch falls through to recomputing.
        if (in && in.read(stored_magic, sizeof(stored_magic)) &&
            std::memcmp(stored_magic, magic, sizeof(stored_magic)) == 0 &&
            in.read(reinterpret_cast<char*>(stored), sizeof(stored)) && std::memcmp(stored, shape, sizeof(shape)) == 0) {
            ground_truth_t truth;
            truth.metric = metric;
            truth.queries = queries.rows;
            truth.k = k;
            truth.ids.resize(queries.rows * k);
            // A short id block or any id outside the base also counts as a miss, so a damaged
            // cache is recomputed rather than trusted.
            if (in.read(reinterpret_cast<char*>(truth.ids.data()),
                        std::streamsize(truth.ids.size() * sizeof(std::uint32_t))) &&
                std::all_of(truth.ids.begin(), truth.ids.end(), [&](std::uint32_t id) { return id < base.rows; })) {
                // The distances follow from the ids, all that the Java benchmark's files hold.
                truth.distances.resize(truth.ids.size());
                for (std::size_t i = 0; i != truth.ids.size(); ++i)
                    truth.distances[i] = row_distance(metric, queries, i / k, base, truth.ids[i]);
                return truth;
            }
        }
    }
    ground_truth_t truth = compute_ground_truth(base, queries, k, threads, metric);
    // Written under a temporary name and renamed, so that an interrupted run never leaves a half cache behind.
    std::string temporary = cache_path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // Both magics are eight bytes, so the size of one serves for either.
        out.write(magic, sizeof(l2sq_truth_magic));
        out.write(reinterpret_cast<char const*>(shape), sizeof(shape));
        out.write(reinterpret_cast<char const*>(truth.ids.data()),
                  std::streamsize(truth.ids.size() * sizeof(std::uint32_t)));
        if (!out)
            throw std::runtime_error("cannot write " + temporary);
    }
    // A failed rename throws and leaves the temporary file in place; the cache path keeps its old
    // contents.
    if (std::rename(temporary.c_str(), cache_path.c_str()) != 0)
        throw std::runtime_error("cannot rename " + temporary + " to " + cache_path);
    return truth;
}

text_set_t load_text_set(std::string const& folder, std::size_t queries, std::size_t k) {
    text_set_t set;
    set.base = load_fvecs(folder + "/base.fvecs", 0);
    std::string const queries_path = folder + "/queries.fvecs";
    set.queries = load_fvecs(queries_path, queries);
    if (set.queries.dims != set.base.dims)
        throw std::runtime_error(queries_path + ": rows of " + std::to_string(set.queries.dims) +
                                 " values, the base's have " + std::to_string(set.base.dims));
    std::string const truth_path = folder + "/truth100.ivecs";
    std::size_t width = 0;
    std::vector<std::uint32_t> ids = load_ivecs(truth_path, set.queries.rows, width);
    // ids.size() / width is the number of rows actually read, which is fewer than the queries when
    // the truth file is shorter.
    if (ids.size() / width < set.queries.rows)
        throw std::runtime_error(truth_path + ": " + std::to_string(ids.size() / width) + " rows for " +
                                 std::to_string(set.queries.rows) + " queries");
    if (k == 0 || k > width)
        throw std::runtime_error(truth_path + ": holds " + std::to_string(width) + " neighbours per query, not " +
                                 std::to_string(k));
    ground_truth_t& truth = set.truth;
    truth.metric = truth_metric_t::cos;
    truth.queries = set.queries.rows;
    truth.k = k;
    truth.ids.resize(truth.queries * k);
    truth.distances.resize(truth.queries * k);
    // Only the first k of each width-wide row are kept, e.g. width 100, k 10 and query 3 take
    // ids[300] through ids[309].
    for (std::size_t q = 0; q != truth.queries; ++q)
        for (std::size_t j = 0; j != k; ++j) {
            std::uint32_t const id = ids[q * width + j];
            if (id >= set.base.rows)
                throw std::runtime_error(truth_path + ": query " + std::to_string(q) + " names row " +
                                         std::to_string(id) + " of a base of " + std::to_string(set.base.rows));
            truth.ids[q * k + j] = id;
            // The text set has no bytes, so each distance is recomputed in double from the floats
            // by float_distance under cos.
            truth.distances[q * k + j] = row_distance(truth.metric, set.queries, q, set.base, id);
        }
    return set;
}

double recall_at_k(dataset_t const& base, dataset_t const& queries, ground_truth_t const& truth,
                   std::vector<std::int64_t> const& found, std::size_t found_per_query) {
    // No queries return 0 rather than dividing by zero below.
    if (truth.queries == 0)
        return 0;
    std::size_t hits = 0;
    // The set is per query, so a repeated id counts once within a query but may count again for
    // another.
    std::unordered_set<std::int64_t> seen;
    for (std::size_t q = 0; q != truth.queries; ++q) {
        seen.clear();
        std::size_t hits_here = 0;
        // Images that are multiples of one another are at cosine distance 0 but may come out a last digit apart.
        double const limit = truth.kth_distance(q) + (truth.metric == truth_metric_t::cos ? 1e-12 : 0);
        for (std::size_t j = 0; j != found_per_query; ++j) {
            std::int64_t id = found[q * found_per_query + j];
            // Negative ids, ids past the base and repeats are all skipped, so they count as
            // misses.
            if (id < 0 || std::uint64_t(id) >= base.rows || !seen.insert(id).second)
                continue;
            if (row_distance(truth.metric, queries, q, base, std::size_t(id)) <= limit)
                ++hits_here;
        }
        // Capped at k, so with more returned ids than k, several equidistant rows cannot push a
        // query's recall past 1.
        hits += std::min(hits_here, truth.k);
    }
    // Example: 2 queries at k 10 with 17 hits give 17 / 20 = 0.85.
    return double(hits) / double(truth.queries * truth.k);
}

} // namespace bench
} // namespace korvane
} // namespace vemo

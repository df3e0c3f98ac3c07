#pragma once
// Loading of the data sets (Fashion-MNIST's IDX image files, uncompressed; the text set's .fvecs and .ivecs files)
// and the exact ground truth the recall figures are measured against.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vemo {
namespace korvane {
namespace bench {

// Row-major matrix of vectors. Images are kept as bytes for exact distances and as floats for the indexes; a set
// read from .fvecs has floats only (bytes empty), and its exact distances are taken in double precision.
struct dataset_t {
    std::size_t rows = 0;
    std::size_t dims = 0;
    std::vector<std::uint8_t> bytes; // rows * dims pixels, 0..255; empty for a set of float vectors
    std::vector<float> floats;       // the same pixels as floats, rows * dims

    std::uint8_t const* byte_row(std::size_t i) const noexcept { return bytes.data() + i * dims; }
    float const* float_row(std::size_t i) const noexcept { return floats.data() + i * dims; }
};

// Reads an IDX file of unsigned bytes (magic 0x00000803) and keeps its first `limit` images (0 = all).
// Throws std::runtime_error naming the path on any fault: missing file, wrong magic, truncated payload.
dataset_t load_idx_images(std::string const& path, std::size_t limit);

// Reads the first `limit` rows (0 = all) of an .fvecs file: each row a little-endian 32-bit count, then that many
// little-endian floats, every row of the file with the same count. The set has float rows only. Throws
// std::runtime_error naming the path on any fault: missing file, rows of differing or absurd counts, a cut row.
dataset_t load_fvecs(std::string const& path, std::size_t limit);

// Reads the first `limit` rows (0 = all) of an .ivecs file, laid out as .fvecs with 32-bit integers; `width` gets
// the count per row. Throws as load_fvecs.
std::vector<std::uint32_t> load_ivecs(std::string const& path, std::size_t limit, std::size_t& width);

// Scales every float row to unit length (the bytes stay, for exact distances); an all-zero row stays zero.
void scale_to_unit_length(dataset_t& set) noexcept;

// Squared Euclidean distance of two byte rows, exact in 32-bit integers (784 * 255^2 < 2^31).
std::uint32_t exact_l2sq(std::uint8_t const* a, std::uint8_t const* b, std::size_t dims) noexcept;

// Cosine distance of two byte rows, 1 - a.b / (|a| |b|), from exact integer sums, so that equal images always get
// equal distances; an all-zero row is at 1 from everything.
double exact_cos(std::uint8_t const* a, std::uint8_t const* b, std::size_t dims) noexcept;

// What the truth ranks by: the pixels' l2sq, or the images' cosine distance, which ranks as l2sq does over the
// images scaled to unit length.
enum class truth_metric_t { l2sq, cos };

double truth_distance(truth_metric_t metric, std::uint8_t const* a, std::uint8_t const* b, std::size_t dims) noexcept;

// The distance of float rows, which are unit vectors under cos: 1 - a.b, and under l2sq the squared distance,
// each summed in dimension order in double precision from the floats (each product exact), the order in which
// the text set's maker ranked its truth, so that equal sums mean equal vectors to some 1e-14.
double float_distance(truth_metric_t metric, float const* a, float const* b, std::size_t dims) noexcept;

// The truth's distance between query row `query` and base row `id`: over the bytes where the sets have them,
// over the floats otherwise.
double row_distance(truth_metric_t metric, dataset_t const& queries, std::size_t query, dataset_t const& base,
                    std::size_t id) noexcept;

// For every query, the ids of its k exact nearest base rows (closest first, ties by lower id) and their distances.
struct ground_truth_t {
    truth_metric_t metric = truth_metric_t::l2sq;
    std::size_t queries = 0;
    std::size_t k = 0;
    std::vector<std::uint32_t> ids; // queries * k
    std::vector<double> distances;  // queries * k in truth_distance, ascending per query

    double kth_distance(std::size_t query) const noexcept { return distances[query * k + k - 1]; }
};

// The first k of each query's neighbours in `truth` (k up to truth.k): the truth at a smaller k, as one run measures
// recall@10 and recall@100 against one truth of 100. Throws std::runtime_error if k is 0 or beyond truth.k.
ground_truth_t truth_prefix(ground_truth_t const& truth, std::size_t k);

// Brute force over `threads` threads (over the bytes where the sets have them, by row_distance otherwise); base
// must hold at least k rows.
ground_truth_t compute_ground_truth(dataset_t const& base, dataset_t const& queries, std::size_t k,
                                    std::size_t threads, truth_metric_t metric = truth_metric_t::l2sq);

// Reads the truth from `cache_path` when it was computed for the same metric and shapes, otherwise computes and
// writes it. The file holds an 8-byte magic naming the metric, the shape (base rows, queries, dimensions, k) as
// 64-bit numbers, then k 32-bit ids per query; the Java benchmark reads and writes the same layout.
ground_truth_t cached_ground_truth(std::string const& cache_path, dataset_t const& base, dataset_t const& queries,
                                   std::size_t k, std::size_t threads,
                                   truth_metric_t metric = truth_metric_t::l2sq);

// The text data set that scripts/dataset_text.sh makes in ${KORVANE_DATA:-$HOME/.cache/korvane}/minilm-debian:
// Debian's package descriptions as 384-dimensional unit vectors of a sentence model, ranked by cosine.
struct text_set_t {
    dataset_t base;
    dataset_t queries;
    ground_truth_t truth; // metric cos; distances 1 - dot product, as float_distance
};

// Reads `folder`/base.fvecs, the first `queries` rows (0 = all) of `folder`/queries.fvecs and, of
// `folder`/truth100.ivecs, the first k ids of the rows of those queries (k up to 100, the base whole: the truth is
// that of the whole base). Throws std::runtime_error naming the file on any fault, and when the files disagree
// (dimensions, fewer truth rows than queries, ids outside the base, k beyond the file's).
text_set_t load_text_set(std::string const& folder, std::size_t queries, std::size_t k);

// Fraction of the k true neighbours found. A returned id counts when its exact distance is within the k-th true
// distance, so that an index returning a different one of several equidistant rows is not penalised; each
// returned id counts once, and ids outside the base (absent results) count as misses.
double recall_at_k(dataset_t const& base, dataset_t const& queries, ground_truth_t const& truth,
                   std::vector<std::int64_t> const& found, std::size_t found_per_query);

} // namespace bench
} // namespace korvane
} // namespace vemo

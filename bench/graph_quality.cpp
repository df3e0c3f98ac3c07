// Graph quality at equal build parameters: korvane's graph (index_gt, under several pruning settings) beside
// hnswlib's, both measuring with hnswlib's own l2sq kernel so that distances cost the same. For each data set and
// setting: build time, then recall@10 against the exact top 10, distances and microseconds per query at each ef.
//
// Usage: graph_quality --data uniform32|clustered64|fashion[:PATH]|fvecs:PATH [--base N] [--queries N]
//                      [--seeds a,b,..] [--ef 16,32,64] [--m 16] [--efc 64] [--repeat 1] [--variants NAME=FACTOR/LINKS,..]
// A variant of korvane is written NAME=FACTOR/LINKS: its prune factor and the links a new node chooses on level 0
// (0 for the default, the base connectivity). hnswlib is measured first, on each data set. fashion reads the
// uncompressed IDX files of Fashion-MNIST from PATH (build/fashion by default): the first --base training images
// and the first --queries test images; fvecs the first --base rows of an .fvecs file as the base and its last
// --queries rows as queries (l2sq, which ranks unit vectors as cos does). Both libraries draw levels from the
// same generator with the seed, so that korvane with 1/16 builds the very graph hnswlib builds. hnswlib counts a
// distance for every neighbour of an expanded node, visited or not; korvane counts the distances it computes, so
// compare their recall per ef.
// Each ef's queries run --repeat times and the fastest pass gives the time, against other work on the machine.

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/graph_insertion.h"
#include "graph/graph_search.h"

namespace {

using namespace vemo::korvane;
using graph_t = index_gt<float, unsigned long, unsigned int, aligned_allocator_gt<char, 64>, memory_mapping_allocator_gt<64>>;

// `truth` holds the 10 exact nearest row ids of each query. `rows` and `queries` may end up below
// what was asked for when read from IDX files.
struct data_t {
    std::size_t dims = 0, rows = 0, queries = 0;
    std::vector<float> base, query;
    std::vector<unsigned> truth; // 10 per query
};

// Empty fields between separators are kept, but a trailing separator adds no empty part.
std::vector<std::string> split(std::string const& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        parts.push_back(part);
    return parts;
}

// IDX header: 16 bytes of big-endian 32-bit words, with the image count at byte 4 and the row and
// column counts at 8 and 12. Each row is one image, of rows * columns pixels; the pixel bytes (0
// to 255) become floats unchanged. At most `limit` images are read.
std::vector<float> idx_images(std::string const& path, std::size_t limit, std::size_t& dims) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open " + path);
    unsigned char head[16];
    file.read(reinterpret_cast<char*>(head), 16);
    // Assembles a big-endian word, e.g. bytes 0, 0, 0x27, 0x10 give 10,000.
    auto word = [&](int at) { return (std::size_t(head[at]) << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) | head[at + 3]; };
    std::size_t const count = std::min(word(4), limit);
    dims = word(8) * word(12);
    std::vector<unsigned char> bytes(count * dims);
    file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!file)
        throw std::runtime_error("short file " + path);
    return std::vector<float>(bytes.begin(), bytes.end());
}

// Squared distance summed in double, used only for the exact truth.
float l2(float const* a, float const* b, std::size_t dims) {
    double sum = 0;
    for (std::size_t i = 0; i != dims; ++i)
        sum += double(a[i] - b[i]) * double(a[i] - b[i]);
    return float(sum);
}

data_t make_data(std::string const& name, std::size_t rows, std::size_t queries, unsigned seed) {
    data_t data;
    data.rows = rows;
    data.queries = queries;
    std::mt19937_64 generator(seed);
    // Both synthetic sets draw the 100 centres first. uniform32 then ignores them and draws each
    // coordinate uniformly in [0, 1); clustered64 adds noise with deviation 0.1 to a random
    // centre.
    if (name == "uniform32" || name == "clustered64") {
        data.dims = name == "uniform32" ? 32 : 64;
        std::uniform_real_distribution<float> uniform(0, 1);
        std::normal_distribution<float> normal(0, 0.1f);
        std::vector<float> centres(100 * data.dims);
        for (float& value : centres)
            value = uniform(generator);
        // Appends one row. The base is drawn before the queries from the same generator, so a seed
        // fixes both sets.
        auto draw = [&](std::vector<float>& to) {
            if (data.dims == 32) {
                for (std::size_t i = 0; i != data.dims; ++i)
                    to.push_back(uniform(generator));
                return;
            }
            std::size_t const cluster = std::uniform_int_distribution<std::size_t>(0, 99)(generator);
            for (std::size_t i = 0; i != data.dims; ++i)
                to.push_back(centres[cluster * data.dims + i] + normal(generator));
        };
        for (std::size_t i = 0; i != rows; ++i)
            draw(data.base);
        for (std::size_t i = 0; i != queries; ++i)
            draw(data.query);
    } else if (name.rfind("fashion", 0) == 0) {
        // "fashion:/data" gives the folder "/data"; a plain "fashion" uses build/fashion. The seed
        // plays no part here.
        std::string const folder = name.size() > 8 ? name.substr(8) : "build/fashion";
        std::size_t dims = 0;
        data.base = idx_images(folder + "/train-images-idx3-ubyte", rows, dims);
        data.query = idx_images(folder + "/t10k-images-idx3-ubyte", queries, dims);
        data.dims = dims;
        // Counts are recomputed from what was read, which can be fewer than asked if a file holds
        // fewer images.
        data.rows = data.base.size() / dims;
        data.queries = data.query.size() / dims;
    } else if (name.rfind("fvecs:", 0) == 0) {
        std::string const path = name.substr(6);
        std::ifstream file(path, std::ios::binary);
        std::uint32_t dims = 0;
        // Each .fvecs row is a 4-byte dimension followed by that many floats. The first row's
        // dimension is used for every row, so with 128 dimensions a row takes 516 bytes.
        if (!file.read(reinterpret_cast<char*>(&dims), 4) || !dims)
            throw std::runtime_error("cannot read " + path);
        file.seekg(0, std::ios::end);
        std::size_t const count = std::size_t(file.tellg()) / (4 + 4 * std::size_t(dims));
        // The base is the first rows and the queries the last rows, so they never overlap as long
        // as both fit.
        if (rows + queries > count)
            throw std::runtime_error(path + " holds " + std::to_string(count) + " rows, fewer than asked for");
        data.dims = dims;
        auto read_rows = [&](std::size_t first, std::size_t n, std::vector<float>& to) {
            to.resize(n * dims);
            for (std::size_t i = 0; i != n; ++i) {
                // Seeks to each row and skips its 4-byte dimension.
                file.seekg(std::streamoff((first + i) * (4 + 4 * std::size_t(dims)) + 4));
                file.read(reinterpret_cast<char*>(&to[i * dims]), std::streamsize(4 * dims));
            }
        };
        read_rows(0, rows, data.base);
        read_rows(count - queries, queries, data.query);
    } else {
        throw std::runtime_error("unknown data " + name);
    }
    // Brute-force top 10 per query, so the base must hold at least 10 rows.
    data.truth.resize(data.queries * 10);
    std::vector<std::pair<float, unsigned>> all(data.rows);
    for (std::size_t q = 0; q != data.queries; ++q) {
        for (std::size_t i = 0; i != data.rows; ++i)
            all[i] = {l2(&data.query[q * data.dims], &data.base[i * data.dims], data.dims), unsigned(i)};
        std::partial_sort(all.begin(), all.begin() + 10, all.end());
        for (std::size_t j = 0; j != 10; ++j)
            data.truth[q * 10 + j] = all[j].second;
    }
    return data;
}

// hnswlib's distance function and its parameter, taken from the L2Space, so that both libraries
// call the same kernel.
struct kernel_t {
    hnswlib::DISTFUNC<float> function;
    void* parameter;
};

struct proxy_t {
    data_t const* data;
    kernel_t kernel;
    // The slot indexes `data->base` as a row number; recall compares slots with the row ids in
    // `truth`.
    float operator()(char const* query, unsigned slot) const {
        return kernel.function(query, &data->base[slot * data->dims], kernel.parameter);
    }
    float operator()(unsigned a, unsigned b) const {
        return kernel.function(&data->base[a * data->dims], &data->base[b * data->dims], kernel.parameter);
    }
    void prefetch(unsigned slot) const { __builtin_prefetch(&data->base[slot * data->dims]); }
};

// Time since the steady clock's epoch; it is only ever used as a difference.
double seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Each found id counts at most once, and the count is always divided by 10, even when fewer than
// 10 were found.
double recall_of(data_t const& data, std::size_t q, std::vector<unsigned> const& found) {
    std::size_t hits = 0;
    for (unsigned id : found)
        hits += std::count(&data.truth[q * 10], &data.truth[q * 10] + 10, id) != 0;
    return double(hits) / 10;
}

} // namespace

int main(int argc, char** argv) {
    std::string data_name = "uniform32";
    std::size_t base = 20000, queries = 1000, m = 16, efc = 64, repeat = 1;
    std::vector<std::string> seeds = {"42"}, efs = {"16", "24", "32", "48", "64", "96", "128"};
    std::vector<std::string> variants = {"default=1/0"};
    // Flags are read in pairs, so a last flag with no value after it is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const flag = argv[i], value = argv[i + 1];
        if (flag == "--data")
            data_name = value;
        else if (flag == "--base")
            base = std::stoul(value);
        else if (flag == "--queries")
            queries = std::stoul(value);
        else if (flag == "--seeds")
            seeds = split(value, ',');
        else if (flag == "--ef")
            efs = split(value, ',');
        else if (flag == "--m")
            m = std::stoul(value);
        else if (flag == "--efc")
            efc = std::stoul(value);
        else if (flag == "--repeat")
            repeat = std::max<std::size_t>(1, std::stoul(value));
        else if (flag == "--variants")
            variants = split(value, ',');
        else
            throw std::runtime_error("unknown flag " + flag);
    }
    std::printf("data %s base %zu queries %zu M %zu efConstruction %zu\n", data_name.c_str(), base, queries, m, efc);
    std::printf("%-12s %5s %4s %8s %8s %8s %8s\n", "variant", "seed", "ef", "recall", "dist/q", "us/q", "build s");
    for (std::string const& seed_text : seeds) {
        // One seed drives the data, hnswlib's level generator and korvane's level_random.
        unsigned const seed = unsigned(std::stoul(seed_text));
        data_t const data = make_data(data_name, base, queries, seed);
        hnswlib::L2Space space(data.dims);
        kernel_t const kernel{space.get_dist_func(), space.get_dist_func_param()};
        {
            double const start = seconds();
            // Its scope closes before the korvane variants are built, so only one graph is held in
            // memory at a time.
            hnswlib::HierarchicalNSW<float> index(&space, data.rows, m, efc, seed);
            for (std::size_t i = 0; i != data.rows; ++i)
                index.addPoint(&data.base[i * data.dims], i);
            double const built = seconds() - start;
            for (std::string const& ef_text : efs) {
                index.setEf(std::stoul(ef_text));
                // `took` starts huge, so the fastest pass wins. Recall and counts are reset at the
                // start of every pass, so the last pass's values are reported.
                double recall = 0, took = 1e300;
                for (std::size_t pass = 0; pass != repeat; ++pass) {
                    index.metric_distance_computations = 0;
                    recall = 0;
                    double const begin = seconds();
                    for (std::size_t q = 0; q != data.queries; ++q) {
                        auto found = index.searchKnn(&data.query[q * data.dims], 10);
                        std::vector<unsigned> ids;
                        // The queue pops the farthest result first; order plays no part in recall.
                        for (; !found.empty(); found.pop())
                            ids.push_back(unsigned(found.top().second));
                        recall += recall_of(data, q, ids);
                    }
                    took = std::min(took, seconds() - begin);
                }
                std::printf("%-12s %5u %4s %8.4f %8.1f %8.2f %8.2f\n", "hnswlib", seed, ef_text.c_str(),
                            recall / double(data.queries),
                            double(index.metric_distance_computations) / double(data.queries),
                            took * 1e6 / double(data.queries), built);
            }
        }
        for (std::string const& variant : variants) {
            // "tight=1.2/32" gives the name "tight", a prune factor of 1.2 and 32 base links. A
            // variant missing its "=" or "/" part throws from `at`.
            auto const named = split(variant, '=');
            auto const knobs = split(named.at(1), '/');
            index_config_t config;
            // Same M as hnswlib, so the two differ only in the variant's knobs.
            config.connectivity = m;
            config.prune_factor = std::stof(knobs.at(0));
            config.base_links = std::stoul(knobs.at(1));
            graph_t graph(config);
            if (!graph.try_reserve({data.rows, 1, 1}))
                throw std::runtime_error("reserve");
            // Context 0 draws levels from the same seed as hnswlib, which the comparison at 1/16
            // depends on.
            graph.context(0).level_random = seed;
            proxy_t const metric{&data, kernel};
            double const start = seconds();
            std::size_t build_distances = 0;
            for (std::size_t i = 0; i != data.rows; ++i) {
                // Every node is inserted through context 0, with efc passed as it is passed to
                // hnswlib.
                auto added = graph.insert_node(i, reinterpret_cast<char const*>(&data.base[i * data.dims]), metric, 0,
                                               efc, [](unsigned) {});
                if (!added)
                    throw std::runtime_error(added.error.what());
                build_distances += added.distance_count;
            }
            double const built = seconds() - start;
            for (std::string const& ef_text : efs) {
                search_request_t request;
                request.wanted = 10;
                request.expansion = std::stoul(ef_text);
                double recall = 0, took = 1e300;
                std::size_t distances = 0;
                for (std::size_t pass = 0; pass != repeat; ++pass) {
                    recall = 0;
                    distances = 0;
                    double const begin = seconds();
                    for (std::size_t q = 0; q != data.queries; ++q) {
                        // The outcome gives the distance count. The found slots are read
                        // afterwards from context 0's results, so they must be read before the
                        // next search on that context.
                        auto outcome = graph.find_nearest(reinterpret_cast<char const*>(&data.query[q * data.dims]),
                                                          request, metric, 0);
                        distances += outcome.distance_count;
                        std::vector<unsigned> ids;
                        for (candidate_t const& found : graph.results(0))
                            ids.push_back(found.slot);
                        recall += recall_of(data, q, ids);
                    }
                    took = std::min(took, seconds() - begin);
                }
                // Adds the distances the build computed, per inserted node.
                std::printf("%-12s %5u %4s %8.4f %8.1f %8.2f %8.2f  build dist/node %.0f\n", named[0].c_str(), seed,
                            ef_text.c_str(), recall / double(data.queries),
                            double(distances) / double(data.queries), took * 1e6 / double(data.queries), built,
                            double(build_distances) / double(data.rows));
            }
        }
    }
    return 0;
}

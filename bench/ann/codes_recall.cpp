// Recall@10 of walks on codes over a set of .fvecs vectors with its .ivecs ground truth (the text set's
// sentence embeddings, ranked by dot product): for each stored kind and code width, one index built under cos on
// two threads, then every query searched at each expansion and re-ranking multiple. Prints one line per setting.
//
//   codes_recall DIR [--queries N] [--kinds f32,f16] [--bits 8,4,0] [--ef 16,64,256] [--rerank 1,2,4]
//                    [--metric cos|l2sq|ip]
//
// DIR holds base.fvecs, queries.fvecs and truth100.ivecs. Bits 0 builds the index without codes (the
// reference). Throws, naming the path, on a missing or damaged file.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/ann/dataset.h"
#include "dense/index_dense.h"

using namespace vemo::korvane;
namespace bench = vemo::korvane::bench;

namespace {

std::vector<std::string> split(std::string const& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');)
        parts.push_back(part);
    return parts;
}

std::vector<std::size_t> numbers(std::string const& text) {
    std::vector<std::size_t> values;
    for (std::string const& part : split(text))
        values.push_back(std::stoull(part));
    return values;
}

} // namespace

int main(int argc, char** argv) try {
    if (argc < 2)
        throw std::runtime_error("usage: codes_recall DIR [--queries N] [--kinds LIST] [--bits LIST] [--ef LIST] "
                                 "[--rerank LIST] [--metric NAME]");
    std::string const dir = argv[1];
    std::string kinds = "f32,f16", bits = "8,4", efs = "16,64,256", reranks = "1,2,4", metric_name = "cos";
    std::size_t query_limit = 10000;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string const key = argv[i], value = argv[i + 1];
        if (key == "--queries")
            query_limit = std::stoull(value);
        else if (key == "--kinds")
            kinds = value;
        else if (key == "--bits")
            bits = value;
        else if (key == "--ef")
            efs = value;
        else if (key == "--rerank")
            reranks = value;
        else if (key == "--metric")
            metric_name = value;
        else
            throw std::runtime_error("unknown option " + key);
    }
    metric_kind_t const metric = metric_name == "l2sq" ? metric_kind_t::l2sq
                                 : metric_name == "ip" ? metric_kind_t::ip
                                                       : metric_kind_t::cos;
    bench::dataset_t const base = bench::load_fvecs(dir + "/base.fvecs", 0);
    bench::dataset_t const queries = bench::load_fvecs(dir + "/queries.fvecs", query_limit);
    std::size_t width = 0;
    std::vector<std::uint32_t> const truth = bench::load_ivecs(dir + "/truth100.ivecs", query_limit, width);
    constexpr std::size_t wanted = 10;

    for (std::string const& kind : split(kinds))
        for (std::size_t code_bits : numbers(bits)) {
            scalar_kind_t const scalar = kind == "f16" ? scalar_kind_t::f16 : scalar_kind_t::f32;
            dense_config_t config;
            config.code_bits = code_bits;
            auto made = index_dense_t::make(metric_punned_t::builtin(base.dims, metric, scalar), config);
            made.error.raise();
            index_dense_t index = std::move(made.index);
            if (!index.try_reserve({base.rows, 2, 2}))
                throw std::runtime_error("out of memory");
            // Codes learned from the first tenth, as a user that adds in bulk would, then the rest added on them.
            auto const started = std::chrono::steady_clock::now();
            std::size_t const first = code_bits ? base.rows / 10 : 0;
            for (std::size_t i = 0; i != first; ++i)
                index.add(i, base.float_row(i)).error.raise();
            if (code_bits)
                index.learn_codes().raise();
            std::thread helpers[2];
            for (std::size_t t = 0; t != 2; ++t)
                helpers[t] = std::thread([&, t] {
                    for (std::size_t i = first + t; i < base.rows; i += 2)
                        index.add(i, base.float_row(i)).error.raise();
                });
            for (auto& helper : helpers)
                helper.join();
            double const build =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            for (std::size_t rerank : code_bits ? numbers(reranks) : std::vector<std::size_t>{1})
                for (std::size_t ef : numbers(efs)) {
                    index_dense_t::search_options_t options;
                    options.expansion = ef;
                    options.rerank = rerank;
                    std::size_t hits = 0;
                    for (std::size_t q = 0; q != queries.rows; ++q) {
                        auto found = index.search(queries.float_row(q), wanted, options);
                        found.error.raise();
                        for (std::size_t i = 0; i != found.count; ++i)
                            for (std::size_t t = 0; t != wanted; ++t)
                                hits += truth[q * width + t] == found.key(i);
                    }
                    std::printf("%s %s bits %zu rerank %zu ef %zu recall@10 %.4f (build %.0f s)\n",
                                metric_name.c_str(), kind.c_str(), code_bits, rerank, ef,
                                double(hits) / double(queries.rows * wanted), build);
                    std::fflush(stdout);
                }
        }
    return 0;
} catch (std::exception const& error) {
    std::fprintf(stderr, "codes_recall: %s\n", error.what());
    return 1;
}

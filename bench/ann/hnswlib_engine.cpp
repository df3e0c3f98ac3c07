// hnswlib as its users build it: header-only, compiled for the host processor (see CMakeLists.txt).
#include <atomic>
#include <queue>
#include <stdexcept>
#include <thread>

#include <hnswlib/hnswlib.h>

#include "bench/ann/engine.h"

namespace vemo {
namespace korvane {
namespace bench {

namespace {

// Wraps one hnswlib HierarchicalNSW<float> graph over a space chosen by metric. The index is
// handed space_.get(), and space_ is declared before index_, so the space is destroyed after the
// index.
class hnswlib_engine_t final : public engine_t {
  public:
    hnswlib_engine_t(std::size_t dims, std::size_t connectivity, std::size_t insertion_expansion,
                     std::string const& metric)
        : dims_(dims), connectivity_(connectivity), insertion_expansion_(insertion_expansion) {
        // Only "l2sq" and "ip" are accepted; any other name throws before an index exists.
        if (metric == "l2sq")
            space_ = std::make_unique<hnswlib::L2Space>(dims);
        else if (metric == "ip")
            space_ = std::make_unique<hnswlib::InnerProductSpace>(dims);
        else
            throw std::runtime_error("hnswlib measures l2sq or ip, not " + metric);
    }

    /// The shared settings keep the plain name; others carry theirs ("hnswlib f32 M32 efC500").
    std::string name() const override {
        // Both settings must equal the shared ones for the plain label; connectivity 32 with
        // insertion expansion 500 gives "hnswlib f32 M32 efC500".
        if (connectivity_ == shared_connectivity && insertion_expansion_ == shared_insertion_expansion)
            return "hnswlib f32";
        return "hnswlib f32 M" + std::to_string(connectivity_) + " efC" + std::to_string(insertion_expansion_);
    }

    void build(dataset_t const& base, std::size_t threads) override {
        // The capacity is exactly base.rows, and each call replaces any earlier index, so a second
        // build starts again from an empty graph.
        index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), base.rows, connectivity_,
                                                                    insertion_expansion_);
        std::atomic<std::size_t> next{0};
        // Each thread claims the next row through the atomic post-increment, so every row is
        // inserted once, by whichever thread took it; with zero threads no row is inserted.
        auto work = [&] {
            for (std::size_t i = next++; i < base.rows; i = next++)
                index_->addPoint(base.float_row(i), hnswlib::labeltype(i));
        };
        std::vector<std::thread> pool;
        for (std::size_t t = 0; t != threads; ++t)
            pool.emplace_back(work);
        for (auto& thread : pool)
            thread.join();
    }

    // The expansion stays in the index and applies to every later searchKnn call.
    void set_search_expansion(std::size_t expansion) override { index_->setEf(expansion); }

    void search(dataset_t const& queries, std::size_t first, std::size_t count, std::size_t k,
                std::int64_t* ids) override {
        for (std::size_t q = first; q != first + count; ++q) {
            auto found = index_->searchKnn(queries.float_row(q), k);
            // Rows of `ids` are k wide, in query order, and slots past the found count keep -1.
            // For example, with k = 5 and three found, row[2] gets the farthest, row[0] the
            // nearest, and row[3] and row[4] stay -1.
            std::int64_t* row = ids + (q - first) * k;
            std::fill(row, row + k, std::int64_t(-1));
            // The queue pops the farthest first.
            for (std::size_t j = found.size(); j-- != 0; found.pop())
                row[j] = std::int64_t(found.top().second);
        }
    }

    double index_bytes() const override {
        // The level-0 block is counted for the whole capacity, not just the inserted rows; each
        // inserted element then adds one upper-level link list per level above 0.
        double bytes = double(index_->max_elements_) * double(index_->size_data_per_element_);
        for (std::size_t i = 0; i != index_->cur_element_count; ++i)
            bytes += double(index_->element_levels_[i]) * double(index_->size_links_per_element_);
        bytes += double(index_->link_list_locks_.size() + index_->link_list_update_locks_.size()) * sizeof(std::mutex);
        return bytes;
    }

    // Counts the inserted elements only, at four bytes per dimension.
    double vector_bytes() const override { return double(index_->cur_element_count) * double(dims_) * sizeof(float); }

    // hnswlib's own file, so that repeated search runs (A/B rounds against a korvane build) skip its build.
    bool save(std::string const& path) const override {
        index_->saveIndex(path);
        return true;
    }
    bool load(std::string const& path) override {
        // The file is read with the space chosen in the constructor, and it replaces any built
        // index.
        index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), path);
        return true;
    }

  private:
    std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
    std::size_t dims_;
    std::size_t connectivity_, insertion_expansion_;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
};

} // namespace

std::unique_ptr<engine_t> make_hnswlib_engine(std::size_t dims, std::size_t connectivity,
                                              std::size_t insertion_expansion, std::string const& metric) {
    return std::make_unique<hnswlib_engine_t>(dims, connectivity, insertion_expansion, metric);
}

} // namespace bench
} // namespace korvane
} // namespace vemo

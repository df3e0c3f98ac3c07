// hnswlib as its users build it: header-only, compiled for the host processor (see bench/CMakeLists.txt).
#include "bench/churn/hnswlib_churn.h"

#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <hnswlib/hnswlib.h>

namespace vemo {
namespace korvane {
namespace bench {

namespace {

using graph_t = hnswlib::HierarchicalNSW<float>;

// hnswlib 0.7 added the replacing mode (a constructor flag, kept in `allow_replace_deleted_`, and a third
// argument of addPoint); 0.6, Debian 12's, has neither. The calls that need it sit in discarded branches of
// templates, so that they are compiled only against a version that has it.
template <typename graph_at, typename = void> struct can_replace_t : std::false_type {};
// Chosen over the false primary template only when `allow_replace_deleted_` names a member, so the
// trait's value tells which hnswlib the build sees.
template <typename graph_at>
struct can_replace_t<graph_at, std::void_t<decltype(std::declval<graph_at&>().allow_replace_deleted_)>>
    : std::true_type {};

// Both branches build the same graph; only the branch matching the trait is compiled, so the other
// constructor call is never checked against the installed headers.
template <typename graph_at>
std::unique_ptr<graph_at> make_graph(hnswlib::L2Space* space, std::size_t max_elements, std::size_t connectivity,
                                     std::size_t insertion_expansion, bool replace_deleted) {
    if constexpr (can_replace_t<graph_at>::value) {
        // The fifth argument, hnswlib's random seed, has to be given to reach the sixth, the
        // replacing flag.
        return std::make_unique<graph_at>(space, max_elements, connectivity, insertion_expansion, 100,
                                          replace_deleted);
    } else {
        // Failing here keeps a run that asked for replacing from quietly measuring the
        // non-replacing behaviour instead.
        if (replace_deleted)
            throw std::runtime_error("the installed hnswlib cannot replace deleted elements");
        return std::make_unique<graph_at>(space, max_elements, connectivity, insertion_expansion);
    }
}

// With `replace` set, hnswlib may put the new point into the slot of a deleted one instead of a
// fresh slot.
template <typename graph_at> void add_point(graph_at& graph, float const* vector, hnswlib::labeltype label, bool replace) {
    if constexpr (can_replace_t<graph_at>::value)
        graph.addPoint(vector, label, replace);
    else
        graph.addPoint(vector, label);
}

} // namespace

// `space` is declared before `graph`, so it is destroyed after it; the graph keeps the pointer it
// was built with.
struct hnswlib_churn_t::state_t {
    state_t(std::size_t dimensions) : space(dimensions) {}
    hnswlib::L2Space space;
    std::unique_ptr<graph_t> graph;
    bool replace_deleted = false;
};

hnswlib_churn_t::hnswlib_churn_t(std::size_t dimensions, std::size_t max_elements, std::size_t connectivity,
                                 std::size_t insertion_expansion, std::size_t search_expansion, bool replace_deleted)
    : state_(std::make_unique<state_t>(dimensions)) {
    // Stored so that every later `add` passes the same choice to hnswlib.
    state_->replace_deleted = replace_deleted;
    state_->graph =
        make_graph<graph_t>(&state_->space, max_elements, connectivity, insertion_expansion, replace_deleted);
    state_->graph->setEf(search_expansion);
}

hnswlib_churn_t::~hnswlib_churn_t() = default;

bool hnswlib_churn_t::replacing_available() noexcept { return can_replace_t<graph_t>::value; }

void hnswlib_churn_t::add(std::uint64_t key, float const* vector) {
    add_point(*state_->graph, vector, hnswlib::labeltype(key), state_->replace_deleted);
}

void hnswlib_churn_t::remove(std::uint64_t key) { state_->graph->markDelete(hnswlib::labeltype(key)); }

// `keys` needs room for `wanted` entries; fewer may come back, and the returned count says how
// many were filled, nearest first.
std::size_t hnswlib_churn_t::search(float const* query, std::size_t wanted, std::uint64_t* keys) const {
    auto found = state_->graph->searchKnn(query, wanted);
    std::size_t const count = found.size();
    // The queue pops the farthest first.
    for (std::size_t j = count; j-- != 0; found.pop())
        keys[j] = std::uint64_t(found.top().second);
    return count;
}

// Marked-deleted elements still count here until their slots are replaced.
std::size_t hnswlib_churn_t::element_count() const noexcept { return state_->graph->cur_element_count; }

std::size_t hnswlib_churn_t::deleted_count() const noexcept { return state_->graph->num_deleted_; }

// An estimate of what is allocated up front: one slot per possible element, plus each slot's
// link-list pointer, level and lock, plus one lookup entry per label.
double hnswlib_churn_t::reserved_bytes() const noexcept {
    graph_t const& graph = *state_->graph;
    return double(graph.max_elements_) *
               double(graph.size_data_per_element_ + sizeof(char*) + sizeof(int) + sizeof(std::mutex)) +
           double(graph.label_lookup_.size()) * double(sizeof(hnswlib::labeltype) + sizeof(hnswlib::tableint));
}

// An element at level L adds L upper link lists; with three elements at levels 0, 0 and 2 this
// gives 3 element records plus 2 link lists.
double hnswlib_churn_t::used_bytes() const noexcept {
    graph_t const& graph = *state_->graph;
    std::size_t const count = graph.cur_element_count;
    double bytes = double(count) * double(graph.size_data_per_element_);
    for (std::size_t i = 0; i != count; ++i)
        bytes += double(graph.element_levels_[i]) * double(graph.size_links_per_element_);
    return bytes;
}

} // namespace bench
} // namespace korvane
} // namespace vemo

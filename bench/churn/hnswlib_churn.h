#pragma once
// hnswlib under churn, behind a small face of its own so that its header is compiled in one file, for the host
// processor, as its users build it (see bench/CMakeLists.txt), and the library's code beside it is not.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vemo {
namespace korvane {
namespace bench {

/// One hnswlib graph under l2sq. In the plain mode a removal marks the node deleted (`markDelete`) and every
/// addition takes a new node, so the graph grows by one node per addition; in the replacing mode (hnswlib 0.7
/// and later only) an addition takes the node of a deleted element when there is one.
class hnswlib_churn_t {
  public:
    hnswlib_churn_t(std::size_t dimensions, std::size_t max_elements, std::size_t connectivity,
                    std::size_t insertion_expansion, std::size_t search_expansion, bool replace_deleted);
    ~hnswlib_churn_t();
    hnswlib_churn_t(hnswlib_churn_t const&) = delete;
    hnswlib_churn_t& operator=(hnswlib_churn_t const&) = delete;

    /// Whether the installed hnswlib can put additions in the nodes of deleted elements.
    static bool replacing_available() noexcept;

    void add(std::uint64_t key, float const* vector);
    void remove(std::uint64_t key);
    /// Writes up to `wanted` keys, closest first; returns how many.
    std::size_t search(float const* query, std::size_t wanted, std::uint64_t* keys) const;

    /// Nodes in the graph, deleted ones included.
    std::size_t element_count() const noexcept;
    /// Nodes marked deleted.
    std::size_t deleted_count() const noexcept;
    /// Bytes the graph allocated up front for `max_elements` nodes (base level, label lookups, locks).
    double reserved_bytes() const noexcept;
    /// Bytes of the nodes in the graph: their base-level records and upper-level lists.
    double used_bytes() const noexcept;

  private:
    struct state_t;
    std::unique_ptr<state_t> state_;
};

} // namespace bench
} // namespace korvane
} // namespace vemo

#pragma once
// dense_config_t: what an index_dense_gt is made with (graph shape, expansions, key handling, codes, kept norms).

#include <cstddef>

namespace vemo {
namespace korvane {

struct dense_config_t {
    /// Neighbours per node on the upper graph levels; 0 asks for 16.
    std::size_t connectivity = 0;
    /// Neighbours per node on the base level; always twice `connectivity` after `make`.
    std::size_t base_connectivity = 0;
    /// Links a new entry chooses on the base level, at most `base_connectivity`; 0 means `base_connectivity`
    /// (see index_config_t::base_links).
    std::size_t base_links = 0;
    /// Relaxation of the diverse choice of links, from 1 (the plain rule) to 16; 0 means 1 (see
    /// index_config_t::prune_factor). A build-time setting: a loaded or viewed index inserts with the defaults.
    float prune_factor = 0;
    /// Candidate list size while inserting; 0 means 128.
    std::size_t add_expansion = 0;
    /// Candidate list size while searching; 0 means 64.
    std::size_t search_expansion = 0;
    /// Keep the caller's vector pointer instead of copying the vector (only honoured by callers of `add_`).
    bool no_vector_copy = false;
    /// Several entries may share one key.
    bool multi_keys = false;
    /// Maintain the key table; without it keys cannot be looked up, removed or renamed.
    bool key_lookups = true;
    /// Bits per dimension of the codes the graph is walked on (0: walks measure the stored vectors; 8 or 4).
    std::size_t code_bits = 0;
    /// With codes, the walk's best `rerank` x wanted candidates (of those it measured, even beyond its beam) are
    /// measured again on the stored vectors, and the wanted count of them returned; 0 means 4.
    std::size_t rerank = 0;
    /// cos measured as a dot product through each vector's norm, kept beside it (computed on insertion and on
    /// loading; files stay as they are): a cos distance then costs what an l2sq one does. Only for the cos
    /// metric over f32, f16, bf16 or i8 vectors; distances agree with the cos kernel's to float rounding.
    bool kept_norms = false;
};

} // namespace korvane
} // namespace vemo

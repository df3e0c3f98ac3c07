// Damaged files, each made from one small valid file: every reader ends in its expected message, never
// in a crash or a read outside the file, and leaves an empty index that can be reserved and filled again.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "index_file_image.h"
#include "index_fixtures.h"
#include "test_files.h"

namespace vemo {
namespace korvane {
namespace {

using namespace testing;

// Every index restored from the small file holds entries_k - 1 entries, because one entry is
// removed before the save.
constexpr std::size_t entries_k = 24;
// Four dimensions, matching the four-float vector that restore adds afterwards.
index_shape_t const shape_k = {metric_kind_t::l2sq, scalar_kind_t::f32, 4, 2};

/// The valid file every case starts from: connectivity 2 gives several upper levels, and one removed
/// entry leaves a vacant node.
index_file_image_t const& small_file() {
    // Built once and shared by every test. Each damage case copies the image before changing it,
    // so one case never sees another's damage.
    static index_file_image_t const image = [] {
        scratch_directory_t directory;
        std::string const path = directory.file("small.bin");
        index_dense_t index = make_filled_index(shape_k, entries_k);
        // Removing a key leaves its node in the saved graph as a vacant node, so the file's node
        // count stays entries_k while the index size drops by one.
        index.remove(103);
        serialization_result_t saved = save_to(index, path);
        if (saved.error)
            throw std::runtime_error(saved.error.release());
        // Parsing records where each section of the saved bytes starts; the damage cases and the
        // truncation lengths are built from those offsets.
        return index_file_image_t::parse(read_file(path));
    }();
    return image;
}

index_file_image_t const& empty_file() {
    static index_file_image_t const image = [] {
        scratch_directory_t directory;
        std::string const path = directory.file("empty.bin");
        // An index with no entries. The "from_empty_file" damage cases start from this file
        // instead of the small one.
        serialization_result_t saved = save_to(make_index(shape_k, 0), path);
        if (saved.error)
            throw std::runtime_error(saved.error.release());
        return index_file_image_t::parse(read_file(path));
    }();
    return image;
}

/// First node whose level-1 list holds a neighbour, and first node of level 0.
std::uint64_t upper_linked_node(index_file_image_t const& file) {
    // A list starts with a 32-bit neighbour count, so reading that count at the level-1 list shows
    // whether the node has any upper neighbour.
    for (std::uint64_t node = 0; node != file.nodes_count; ++node)
        if (file.level_of(node) >= 1 && file.get<std::uint32_t>(file.list(node, 1)) >= 1)
            return node;
    // Throwing keeps a case from silently writing nothing when the graph has no such node.
    throw std::runtime_error("no node links on level 1");
}
std::uint64_t base_level_node(index_file_image_t const& file) {
    // A node of level 0 has no level-1 list, which makes it an invalid neighbour on level 1.
    for (std::uint64_t node = 0; node != file.nodes_count; ++node)
        if (file.level_of(node) == 0)
            return node;
    throw std::runtime_error("every node reaches level 1");
}

/// Brings `bytes` into a used index of the same shape by loading or viewing; returns the message. A view
/// at an offset finds the bytes there, behind as many bytes that are no index.
std::string restore(bytes_t const& bytes, bool view, std::size_t offset = 0,
                    index_dense_serialization_config_t config = {}) {
    scratch_directory_t directory;
    std::string const path = directory.file("damaged.bin");
    // The offset is filled with '#' bytes, so the index bytes start exactly at offset.
    bytes_t file(offset, '#');
    file.insert(file.end(), bytes.begin(), bytes.end());
    write_file(path, file);
    // The target already holds 5 entries, so the checks below show that a failed reader also drops
    // what the index held before.
    index_dense_t index = make_filled_index(shape_k, 5);
    std::string const message =
        view ? message_of(index.view(memory_mapped_file_t(path.c_str()), offset, config))
             : message_of(load_from(index, path, config));
    // A successful restore returns at once; the checks for reuse only apply after a failure.
    if (message.empty())
        return message;

    // A failed reader leaves an empty index, whatever it had reached, that takes entries again.
    EXPECT_EQ(index.size(), 0u) << message;
    // A view would leave the index immutable, so after a failed view the index must be writable
    // again.
    EXPECT_FALSE(index.is_immutable()) << message;
    EXPECT_TRUE(index.try_reserve({8, 1, 1})) << message;
    std::vector<float> const vector = {1, 2, 3, 4};
    // Adding key 7 and finding it again with its own vector shows that the cleared index is fully
    // usable.
    auto added = index.add(7, vector.data());
    EXPECT_FALSE(added.error) << message;
    EXPECT_EQ(search_keys(index, vector, 1), std::vector<std::uint64_t>{7}) << message;
    return message;
}

TEST(DamagedFile, TruncatedAtEveryBoundaryAndHeaderByte) {
    index_file_image_t const& file = small_file();
    std::vector<std::size_t> lengths;
    // Every cut inside the first 8 bytes, which hold the matrix dimensions that both readers check
    // first.
    for (std::size_t length = 0; length <= 8; ++length)
        lengths.push_back(length);
    // Odd rows are cut one byte short of their end and even rows exactly at it. For example, row 1
    // gives 8 + row_bytes - 1 and row 2 gives 8 + 2 * row_bytes.
    for (std::size_t row = 1; row <= file.rows; ++row)
        lengths.push_back(8 + row * file.row_bytes - (row % 2));
    // Every single cut through the dense and graph headers, since a header can fail at any byte.
    for (std::size_t length = file.dense_header; length < file.levels; ++length)
        lengths.push_back(length);
    // Cuts at the start of the level table, one byte into it, and one byte short of its end; each
    // node takes 2 bytes of level.
    lengths.insert(lengths.end(), {file.levels, file.levels + 1, file.levels + 2 * file.nodes_count - 1});
    for (std::size_t offset : file.node_offsets)
        lengths.insert(lengths.end(), {offset, offset + 9, offset + 11});
    lengths.push_back(file.end - 1);

    for (std::size_t length : lengths) {
        // The loader names the section it was reading. The strings are matched exactly, including
        // the trailing space after "index".
        char const* load_expected = length < 8                  ? "Failed to read 32-bit dimensions of the matrix"
                                    : length < file.dense_header ? "Failed to read vectors"
                                    : length < file.graph_header ? "Failed to read the index "
                                    : length < file.levels       ? "Failed to pull the header from the stream"
                                    : length < file.levels + 2 * file.nodes_count
                                        ? "Failed to pull nodes levels from the stream"
                                        : "Failed to pull nodes from the stream";
        // The view checks sizes before it reads, so every cut from byte 8 to the level table gives
        // the same header message.
        char const* view_expected = length == 0 ? std::strerror(EINVAL) // an empty file cannot be mapped
                                    : length < 8 ? "File is corrupted and lacks matrix dimensions"
                                    : length < file.levels ? "File is corrupted and lacks a header"
                                                           : "File is corrupted and can't fit all the nodes";
        bytes_t const bytes = file.truncated(length);
        EXPECT_EQ(restore(bytes, false), load_expected) << "truncated to " << length;
        EXPECT_EQ(restore(bytes, true), view_expected) << "truncated to " << length;
    }
}

struct damage_t {
    // A damage case: the file it starts from, the change it makes, and the message each reader
    // must end in.
    char const* name;
    bool from_empty_file;
    std::function<void(index_file_image_t&)> damage;
    // The loader and the view can end in different messages for the same damage.
    char const* load_message;
    char const* view_message;
};

char const* const links_k = "File is corrupted and has invalid neighbour lists";
char const* const levels_k = "File is corrupted and has invalid node levels";
char const* const entry_k = "File is corrupted and its entry point is out of range";

std::vector<damage_t> damages() {
    // Makes a case that expects the same message from both readers.
    auto both = [](char const* name, std::function<void(index_file_image_t&)> damage, char const* message) {
        return damage_t{name, false, std::move(damage), message, message};
    };
    // Returns the start of the dense header; the byte offsets in the cases below are relative to
    // it.
    auto header = [](index_file_image_t& file) { return file.dense_header; };
    // Returns the start of the graph header; the offsets in the graph cases are relative to it.
    auto graph = [](index_file_image_t& file) { return file.graph_header; };
    return {
        both("bad magic", [&](auto& f) { f.bytes[header(f) + 6] = 'E'; },
             "Magic header mismatch - the file isn't an index"),
        both("major version 3", [&](auto& f) { f.template put<std::uint16_t>(header(f) + 7, 3); },
             "File format may be different, please rebuild"),
        both("key kind u32", [&](auto& f) { f.template put<std::uint8_t>(header(f) + 15, 15); },
             "Key type doesn't match, consider rebuilding"),
        both("slot kind u64", [&](auto& f) { f.template put<std::uint8_t>(header(f) + 16, 14); },
             "Slot type doesn't match, consider rebuilding"),
        both("legacy minor version with current key code",
             [&](auto& f) { f.template put<std::uint16_t>(header(f) + 9, 9); },
             "Key type doesn't match, consider rebuilding"),
        both("legacy scalar code of i64",
             [&](auto& f) {
                 // These are the same writes as in LegacyScalarCodesAreTranslated, except for the
                 // byte at +14. There the file loads; here it ends in the metric message.
                 f.template put<std::uint16_t>(header(f) + 9, 9);
                 f.template put<std::uint8_t>(header(f) + 14, 11);
                 f.template put<std::uint8_t>(header(f) + 15, 8);
                 f.template put<std::uint8_t>(header(f) + 16, 9);
             },
             "Metric in the file can't be initialized"),
        both("unknown metric code", [&](auto& f) { f.template put<std::uint8_t>(header(f) + 13, 'z'); },
             "Metric in the file can't be initialized"),
        both("dimensions disagree with the rows", [&](auto& f) { f.template put<std::uint64_t>(header(f) + 33, 5); },
             "File is corrupted and its rows don't match the vector size"),
        damage_t{"rows beyond the file", false, [](auto& f) { f.template put<std::uint32_t>(0, 0xFFFFFFFFu); },
                 "Failed to read vectors", "File is corrupted and lacks a header"},
        damage_t{"112 bytes claiming four billion rows", true,
                 [](auto& f) { f.template put<std::uint32_t>(0, 4000000000u); }, "Failed to read vectors",
                 "File is corrupted and lacks a header"},
        damage_t{"112 bytes claiming four billion empty rows", true,
                 [](auto& f) {
                     // With 4000000000 rows of width zero, the loader has no vector bytes to read
                     // and fails on the row count. The view fails on the row size.
                     f.template put<std::uint32_t>(0, 4000000000u);
                     f.template put<std::uint32_t>(4, 0);
                 },
                 "File is corrupted and claims more vectors than it holds",
                 "File is corrupted and its rows don't match the vector size"},
        both("connectivity 1", [&](auto& f) { f.template put<std::uint64_t>(graph(f) + 8, 1); },
             "Connectivity must be at least 2, otherwise the index degenerates into ropes"),
        both("base connectivity below connectivity", [&](auto& f) { f.template put<std::uint64_t>(graph(f) + 16, 1); },
             "Base layer should be at least as connected as the rest of the graph"),
        both("connectivity beyond 32-bit counts",
             [&](auto& f) {
                 // Both connectivities are set equal, so the check that base connectivity is at
                 // least connectivity passes and only the size limit trips.
                 f.template put<std::uint64_t>(graph(f) + 8, std::uint64_t(1) << 40);
                 f.template put<std::uint64_t>(graph(f) + 16, std::uint64_t(1) << 40);
             },
             "File is corrupted and its connectivity is too large"),
        both("more nodes than slots", [&](auto& f) { f.template put<std::uint64_t>(graph(f), 0xFFFFFFFFu); },
             "File is corrupted and has more nodes than slots can number"),
        both("negative level", [&](auto& f) { f.template put<std::int16_t>(f.levels, -1); }, levels_k),
        both("node disagrees with the level table",
             [&](auto& f) { f.template put<std::int16_t>(f.node_offsets[0] + 8, f.level_of(0) + 1); }, levels_k),
        both("neighbour slot out of range",
             [&](auto& f) { f.template put<std::uint32_t>(f.list(0, 0) + 4, std::uint32_t(f.nodes_count)); }, links_k),
        both("neighbour slot all ones", [&](auto& f) { f.template put<std::uint32_t>(f.list(5, 0) + 4, ~0u); }, links_k),
        both("base neighbour count over the limit",
             [&](auto& f) { f.template put<std::uint32_t>(f.list(1, 0), std::uint32_t(f.base_connectivity + 1)); },
             links_k),
        both("neighbour count all ones", [&](auto& f) { f.template put<std::uint32_t>(f.list(2, 0), ~0u); }, links_k),
        both("upper neighbour count over the limit",
             [&](auto& f) {
                 // The count is raised one past the limit in a level-1 list that already had a
                 // neighbour.
                 f.template put<std::uint32_t>(f.list(upper_linked_node(f), 1), std::uint32_t(f.connectivity + 1));
             },
             links_k),
        both("upper neighbour without that level",
             [&](auto& f) {
                 // The list's first slot, at +4 after the count, now names a node that has only
                 // level 0.
                 f.template put<std::uint32_t>(f.list(upper_linked_node(f), 1) + 4,
                                               std::uint32_t(base_level_node(f)));
             },
             links_k),
        both("entry point out of range",
             [&](auto& f) { f.template put<std::uint64_t>(graph(f) + 32, f.nodes_count); }, entry_k),
        both("entry point beyond 32 bits",
             [&](auto& f) { f.template put<std::uint64_t>(graph(f) + 32, std::uint64_t(1) << 32); }, entry_k),
        both("top level above the entry node",
             [&](auto& f) { f.template put<std::int64_t>(graph(f) + 24, f.template get<std::int64_t>(graph(f) + 24) + 1); },
             entry_k),
        both("top level beyond 16 bits", [&](auto& f) { f.template put<std::int64_t>(graph(f) + 24, 0x10000); },
             entry_k),
    };
}

TEST(DamagedFile, EveryCaseEndsInItsMessage) {
    for (damage_t const& damage : damages()) {
        // A copy of the shared image, so the damage stays local to this iteration.
        index_file_image_t file = damage.from_empty_file ? empty_file() : small_file();
        damage.damage(file);
        EXPECT_EQ(restore(file.bytes, false), damage.load_message) << damage.name;
        EXPECT_EQ(restore(file.bytes, true), damage.view_message) << damage.name;
    }
}

TEST(DamagedFile, LegacyScalarCodesAreTranslated) {
    // The same four header writes as the "legacy scalar code of i64" case, but with a different
    // value at +14, so this file loads.
    index_file_image_t file = small_file();
    file.put<std::uint16_t>(file.dense_header + 9, 9);
    file.put<std::uint8_t>(file.dense_header + 14, 5);
    file.put<std::uint8_t>(file.dense_header + 15, 8);
    file.put<std::uint8_t>(file.dense_header + 16, 9);
    scratch_directory_t directory;
    std::string const path = directory.file("legacy.bin");
    write_file(path, file.bytes);
    for (bool view : {false, true}) {
        // The target index has a different metric, scalar kind and dimension count; loading or
        // viewing takes the file's values, shown by the f32 scalar kind afterwards.
        index_dense_t index = make_index({metric_kind_t::cos, scalar_kind_t::f16, 3}, 1);
        ASSERT_EQ(view ? message_of(view_of(index, path)) : message_of(load_from(index, path)), "") << view;
        EXPECT_EQ(index.scalar_kind(), scalar_kind_t::f32);
        EXPECT_EQ(index.size(), entries_k - 1);
    }
}

// The view reads from its offset on: every damage and every cut gives the same message behind 64 bytes of
// something else as at the start of the file.
TEST(DamagedFile, ViewAtAnOffsetEndsAsAtTheStart) {
    // Gathers every damaged file plus a sample of cuts, one in each section, each paired with its
    // name.
    std::vector<std::pair<std::string, bytes_t>> files;
    for (damage_t const& damage : damages()) {
        index_file_image_t file = damage.from_empty_file ? empty_file() : small_file();
        damage.damage(file);
        files.emplace_back(damage.name, file.bytes);
    }
    index_file_image_t const& file = small_file();
    for (std::size_t length : {std::size_t(1), std::size_t(7), file.matrix + 3, file.dense_header + 63,
                               file.graph_header + 39, file.levels + 1, file.node_offsets[1] + 5, file.end - 1})
        files.emplace_back("truncated to " + std::to_string(length), file.truncated(length));
    files.emplace_back("whole", file.bytes);

    // Each file is restored twice, once behind 64 '#' bytes and once at the start, and both
    // messages must match.
    for (auto const& [name, bytes] : files)
        EXPECT_EQ(restore(bytes, true, 64), restore(bytes, true)) << name;
}

/// A file written with other reading options, and where its sections start.
struct optioned_file_t {
    char const* name;
    index_dense_serialization_config_t config;
    bytes_t bytes;
    // Offsets of each section's start in this file, so the truncation checks can find the
    // boundaries.
    std::size_t dimensions_end; ///< 0 without vectors
    std::size_t dense_header;
    std::size_t graph_header;
    std::size_t levels;
    std::size_t nodes;
    // The message for the whole, untruncated file. It is empty when the file restores cleanly.
    char const* whole_file_message;
};

std::vector<optioned_file_t> optioned_files() {
    scratch_directory_t directory;
    std::string const path = directory.file("optioned.bin");
    // A filled index without the removal. Its node count equals the plain file's, so the sections
    // after the matrix line up.
    index_dense_t index = make_filled_index(shape_k, entries_k);
    index_file_image_t const& plain = small_file();
    std::vector<optioned_file_t> files;
    auto add = [&](char const* name, index_dense_serialization_config_t config, std::size_t dimensions_end,
                   std::size_t dense_header, char const* whole_file_message) {
        serialization_result_t saved = save_to(index, path, config);
        if (saved.error)
            throw std::runtime_error(saved.error.release());
        // The sections after the matrix are as long as in the plain file.
        std::size_t const shift = dense_header - plain.dense_header;
        files.push_back({name, config, read_file(path), dimensions_end, dense_header, plain.graph_header + shift,
                         plain.levels + shift, plain.levels + 2 * plain.nodes_count + shift, whole_file_message});
    };
    index_dense_serialization_config_t wide;
    wide.wide_matrix_dims = true;
    // With 64-bit dimensions, the dimensions take 16 bytes and the rows follow them.
    add("64-bit dimensions", wide, 16, 16 + plain.rows * plain.row_bytes, "");
    index_dense_serialization_config_t bare;
    bare.skip_vectors = true;
    // Even the whole file ends in a message here, because it holds nodes but no vectors.
    add("no vectors", bare, 0, 0, "Index size and the number of vectors doesn't match");
    return files;
}

// Both readers walk the sections the reading options lay out, with the message of each section.
TEST(DamagedFile, TruncatedWithEachReadingOption) {
    for (optioned_file_t const& file : optioned_files()) {
        // A set, so that boundaries falling on the same length, or on 0, are checked once each.
        std::set<std::size_t> lengths = {0, 1, file.bytes.size() - 1, file.bytes.size()};
        for (std::size_t boundary : {file.dimensions_end, file.dense_header, file.graph_header, file.levels, file.nodes})
            lengths.insert({boundary ? boundary - 1 : 0, boundary, boundary + 1});
        for (std::size_t length : lengths) {
            // The whole file is tested first, so its message takes priority over the view's EINVAL
            // case for an empty file.
            bool const whole = length == file.bytes.size();
            char const* load_expected = whole                       ? file.whole_file_message
                                        : length < file.dimensions_end ? "Failed to read 64-bit dimensions of the matrix"
                                        : length < file.dense_header   ? "Failed to read vectors"
                                        : length < file.graph_header   ? "Failed to read the index "
                                        : length < file.levels         ? "Failed to pull the header from the stream"
                                        : length < file.nodes          ? "Failed to pull nodes levels from the stream"
                                                                       : "Failed to pull nodes from the stream";
            char const* view_expected = whole                       ? file.whole_file_message
                                        : length == 0                  ? std::strerror(EINVAL)
                                        : length < file.dimensions_end ? "File is corrupted and lacks matrix dimensions"
                                        : length < file.levels         ? "File is corrupted and lacks a header"
                                                                       : "File is corrupted and can't fit all the nodes";
            bytes_t const bytes(file.bytes.begin(), file.bytes.begin() + static_cast<std::ptrdiff_t>(length));
            EXPECT_EQ(restore(bytes, false, 0, file.config), load_expected) << file.name << ", " << length << " bytes";
            EXPECT_EQ(restore(bytes, true, 0, file.config), view_expected) << file.name << ", " << length << " bytes";
        }
    }
}

// A node may stand at the highest level a 16-bit level can name: the check of its lists ends at its last
// list instead of running on past the node.
TEST(DamagedFile, NodeOfTheHighestLevel) {
    index_file_image_t const& file = small_file();
    std::uint64_t node = 0;
    // Takes the first level-0 node whose key is not all ones, so the search at the end can find it
    // by its key.
    while (file.level_of(node) != 0 || file.key_of(node) == ~std::uint64_t(0))
        ++node;
    std::int16_t const highest = INT16_MAX;
    // Each list is a 4-byte count plus one 4-byte slot per link. With connectivity 2 that is 12
    // bytes, so 32767 levels insert 393204 bytes.
    std::size_t const list_bytes = 4 + 4 * file.connectivity;
    index_file_image_t raised = file;
    // The zero bytes go right after the node's level-0 part, giving each new upper level an empty
    // list with a count of 0.
    raised.bytes.insert(raised.bytes.begin() + static_cast<std::ptrdiff_t>(file.node_offsets[node] + file.node_bytes(0)),
                        highest * list_bytes, '\0');
    // The level table entry and the node's own level at +8 must agree, or the restore ends in the
    // levels message.
    raised.put<std::int16_t>(file.levels + 2 * node, highest);
    raised.put<std::int16_t>(file.node_offsets[node] + 8, highest);
    // Parsing again recomputes every offset after the inserted bytes.
    raised = index_file_image_t::parse(raised.bytes);
    std::size_t const last_list = raised.list(node, highest);

    for (bool view : {false, true}) {
        scratch_directory_t directory;
        std::string const path = directory.file("highest.bin");
        write_file(path, raised.bytes);
        index_dense_t index = make_index(shape_k, 1);
        ASSERT_EQ(view ? message_of(view_of(index, path)) : message_of(load_from(index, path)), "") << view;
        EXPECT_EQ(index.graph()->node_at(node).level(), highest);
        EXPECT_EQ(index.size(), entries_k - 1);
        std::uint64_t const key = raised.key_of(node);
        EXPECT_EQ(search_keys(index, stored_vector(index, key), 1), std::vector<std::uint64_t>{key}) << view;

        index_file_image_t overfull = raised;
        // An overfull count in only the last list must still be caught, which shows the list check
        // reaches the node's final level.
        overfull.put<std::uint32_t>(last_list, std::uint32_t(file.connectivity + 1));
        EXPECT_EQ(restore(overfull.bytes, view), links_k) << view;
    }
}

} // namespace
} // namespace korvane
} // namespace vemo

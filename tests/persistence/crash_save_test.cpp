// A saver killed at random moments leaves at its path the index it was replacing or the one it was writing,
// either of them whole, and the next save leaves no temporary file behind: with unnamed replacement files,
// and with the named ones of file systems that have no unnamed files.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "index_fixtures.h"
#include "test_files.h"

namespace vemo {
namespace korvane {
namespace {

using namespace testing;
using steady_t = std::chrono::steady_clock;

constexpr int kills_k = 40;
constexpr std::size_t dimensions_k = 32;

/// One of the two indexes the saver alternates between, with the bytes a quiet save of it gives and a key
/// only it holds.
struct saved_t {
    index_dense_t index;
    bytes_t bytes;
    std::uint64_t probe_key;
};

saved_t make_saved(std::size_t entries, std::string const& scratch) {
    saved_t saved{make_filled_index({metric_kind_t::l2sq, scalar_kind_t::f32, dimensions_k}, entries, entries), {},
                  100 + entries - 1};
    if (message_of(save_to(saved.index, scratch)) != "")
        throw std::runtime_error("the quiet save failed");
    saved.bytes = read_file(scratch);
    return saved;
}

/// Checks that `path` holds one of `both` as loaded and as viewed; its position in `both`, or -1.
int whole_index_at(std::string const& path, saved_t const (&both)[2]) {
    bytes_t const bytes = read_file(path);
    int const which = bytes == both[0].bytes ? 0 : bytes == both[1].bytes ? 1 : -1;
    EXPECT_NE(which, -1) << "the path holds " << bytes.size() << " bytes of neither index";
    if (which < 0)
        return which;
    saved_t const& saved = both[which];
    std::vector<float> const probe = stored_vector(saved.index, saved.probe_key);
    index_dense_t loaded = index_dense_t::blank();
    index_dense_t viewed = index_dense_t::blank();
    EXPECT_EQ(message_of(load_from(loaded, path)), "");
    EXPECT_EQ(message_of(view_of(viewed, path)), "");
    for (index_dense_t* restored : {&loaded, &viewed}) {
        EXPECT_EQ(restored->size(), saved.index.size());
        std::vector<std::uint64_t> const found = search_keys(*restored, probe, 1);
        EXPECT_EQ(found, std::vector<std::uint64_t>{saved.probe_key});
    }
    return which;
}

class CrashedSave : public ::testing::TestWithParam<temporaries_t> {};

TEST_P(CrashedSave, LeavesTheOldOrTheNewIndexAndNoTemporary) {
    temporaries_way_t way(GetParam());
    scratch_directory_t scratch, directory;
    std::string const path = directory.file("index.bin");
    saved_t const both[2] = {make_saved(1000, scratch.file("first.bin")), make_saved(1001, scratch.file("second.bin"))};

    // Kill moments spread over a few saves, so that they fall into every step of one.
    std::vector<steady_t::duration> save_times;
    for (int save = 0; save != 5; ++save) {
        steady_t::time_point const start = steady_t::now();
        ASSERT_EQ(message_of(save_to(both[save % 2].index, path)), "");
        save_times.push_back(steady_t::now() - start);
    }
    std::nth_element(save_times.begin(), save_times.begin() + 2, save_times.end());
    auto const save_time = std::chrono::duration_cast<std::chrono::microseconds>(save_times[2]);
    std::mt19937 generator(11);
    std::uniform_int_distribution<long> delay(0, 3 * std::max<long>(save_time.count(), 100));

    int held_second = 0, leftovers_after_kills = 0;
    steady_t::time_point const start = steady_t::now();
    for (int kill = 0; kill != kills_k; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        // The path holds the first index; the saver writes the second, the first, the second, ...
        child_process_t saver([&](parent_link_t const& parent) {
            if (!parent.tell())
                return 1;
            for (std::size_t round = 1;; ++round)
                if (message_of(save_to(both[round % 2].index, path)) != "")
                    return 2;
        });
        ASSERT_TRUE(saver.wait());
        std::this_thread::sleep_for(std::chrono::microseconds(delay(generator)));
        saver.kill();
        int const status = saver.reap();
        ASSERT_TRUE(killed(status)) << "the saver ended by itself, status " << status;

        int const which = whole_index_at(path, both);
        ASSERT_NE(which, -1);
        held_second += which;
        // A saver killed between naming its file and renaming it leaves the whole file under a temporary's
        // name; an unnamed file never shows half-written.
        std::vector<std::string> const left = leftovers(directory.path(), "index.bin");
        leftovers_after_kills += static_cast<int>(left.size());
        EXPECT_LE(left.size(), 1u);
        if (GetParam() == temporaries_t::unnamed)
            for (std::string const& name : left) {
                bytes_t const bytes = read_file(directory.path() + "/" + name);
                EXPECT_TRUE(bytes == both[0].bytes || bytes == both[1].bytes) << name << " is not whole";
            }

        ASSERT_EQ(message_of(save_to(both[0].index, path)), "");
        ASSERT_EQ(leftovers(directory.path(), "index.bin"), std::vector<std::string>{})
            << "the next save removes what the killed one left";
    }
    auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady_t::now() - start);
    std::printf("%d kills, a save takes %lld us: the path held the first index %d times and the second %d times; "
                "%d temporaries left by the kills, 0 after the next saves; %lld ms\n",
                kills_k, static_cast<long long>(save_time.count()), kills_k - held_second, held_second,
                leftovers_after_kills, static_cast<long long>(elapsed.count()));
}

INSTANTIATE_TEST_SUITE_P(Temporaries, CrashedSave, ::testing::Values(temporaries_t::unnamed, temporaries_t::named),
                         [](auto const& info) { return temporaries_name(info.param); });

} // namespace
} // namespace korvane
} // namespace vemo

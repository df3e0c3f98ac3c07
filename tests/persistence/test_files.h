#pragma once
// Scratch files for the persistence tests: a private directory removed with everything in it, whole-file
// reads and writes, and the choice of the writer's temporary files.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "persistence/file_streams.h"

namespace vemo {
namespace korvane {
namespace testing {

using bytes_t = std::vector<char>;

/// Names in a directory, "." and ".." excluded.
inline std::vector<std::string> directory_entries(std::string const& path) {
    std::vector<std::string> names;
    if (DIR* directory = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(directory)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(directory);
    }
    return names;
}

class scratch_directory_t {
  public:
    explicit scratch_directory_t(char const* prefix = "korvane-persistence") {
        std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
        char* made = ::mkdtemp(pattern.data());
        path_ = made ? made : "";
    }
    scratch_directory_t(scratch_directory_t const&) = delete;
    scratch_directory_t& operator=(scratch_directory_t const&) = delete;
    ~scratch_directory_t() {
        for (std::string const& name : entries())
            ::unlink((path_ + "/" + name).c_str());
        ::rmdir(path_.c_str());
    }
    std::string file(char const* name) const { return path_ + "/" + name; }
    std::string const& path() const { return path_; }

    /// Names in the directory, "." and ".." excluded.
    std::vector<std::string> entries() const { return directory_entries(path_); }

  private:
    std::string path_;
};

inline bytes_t read_file(std::string const& path) {
    std::ifstream stream(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

inline void write_file(std::string const& path, bytes_t const& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// How the writer makes a replacement file: unnamed until the commit, or named from the start as on a file
/// system without unnamed files.
enum class temporaries_t { unnamed, named };

inline std::string temporaries_name(temporaries_t way) { return way == temporaries_t::unnamed ? "Unnamed" : "Named"; }

/// Makes the writers of this process use `way` for the lifetime of the object.
class temporaries_way_t {
  public:
    explicit temporaries_way_t(temporaries_t way) noexcept {
        file_streams_testing::named_temporaries_only = way == temporaries_t::named;
    }
    ~temporaries_way_t() noexcept { file_streams_testing::named_temporaries_only = false; }
    temporaries_way_t(temporaries_way_t const&) = delete;
    temporaries_way_t& operator=(temporaries_way_t const&) = delete;
};

/// Whether the file system of `directory` has unnamed files; where it does not, the writer always falls back
/// to named ones.
inline bool unnamed_files_supported(std::string const& directory) {
    int descriptor = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return false;
    ::close(descriptor);
    return true;
}

/// Names in `directory` other than `target`: what saves left behind.
inline std::vector<std::string> leftovers(std::string const& directory, std::string const& target) {
    std::vector<std::string> names;
    for (std::string& name : directory_entries(directory))
        if (name != target)
            names.push_back(std::move(name));
    return names;
}

} // namespace testing
} // namespace korvane
} // namespace vemo

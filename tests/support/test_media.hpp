// The small media files made by tests/media/make_media.sh, made on first use
// and cached in the build folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

namespace test_media {

// The folder holding the files; makes the missing ones first (once per process).
inline const std::filesystem::path& dir() {
    static const std::filesystem::path folder = VELTA_TEST_MEDIA_DIR;
    static std::once_flag made;
    std::call_once(made, [] {
        const std::string cmd = std::string("sh '") + VELTA_SOURCE_DIR +
                                "/tests/media/make_media.sh' '" + folder.string() + "'";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("make_media.sh failed");
    });
    return folder;
}

inline std::filesystem::path file(const std::string& name) {
    return dir() / name;
}

}  // namespace test_media

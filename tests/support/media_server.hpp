// A server over a media folder that the test fills first: `dir`/media holds
// the files, `dir`/data the server's data.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "io_threads.hpp"
#include "lib.hpp"
#include "test_config.hpp"
#include "test_media.hpp"

namespace test_server {

inline std::filesystem::path media_folder(const std::filesystem::path& dir) {
    return dir / "media";
}

// Copies the test media file `source` to `rel` inside the media folder.
inline void place_media(const std::filesystem::path& dir, const std::string& rel,
                        const std::string& source) {
    const std::filesystem::path to = media_folder(dir) / rel;
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(test_media::file(source), to);
}

// Starts the server over the media folder and waits until its start scan has
// indexed `files` files; null (with a test failure) when it cannot start.
inline std::unique_ptr<velta::EmbeddedServer> serve_media(const std::filesystem::path& dir,
                                                          std::size_t files) {
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(media_folder(dir));
    velta::Config c = test_config(dir / "data");
    c.media_dirs = {media_folder(dir)};
    auto started = velta::EmbeddedServer::start(c);
    if (!started) {
        ADD_FAILURE() << started.error().message;
        return nullptr;
    }
    std::unique_ptr<velta::EmbeddedServer> server = std::move(*started);
    const velta::AppState& state = server->state();
    EXPECT_TRUE(test_io::spin_until([&] { return state.index->files()->size() == files; },
                                    std::chrono::seconds(30)))
        << "the start scan did not index " << files << " files";
    return server;
}

// The id of the indexed file at `rel`; "" (with a test failure) when none is.
inline std::string file_id(const velta::AppState& state, const std::string& rel) {
    for (const velta::MediaFile& f : *state.index->files())
        if (f.rel == rel)
            return f.id;
    ADD_FAILURE() << rel << " not indexed";
    return "";
}

}  // namespace test_server

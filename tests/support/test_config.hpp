// The configuration of a server that a test starts: 127.0.0.1, a free port,
// its own data folder, no timer rescans, the ffprobe and ffmpeg on PATH.
#pragma once

#include <filesystem>

#include "config.hpp"

namespace test_server {

inline velta::Config test_config(const std::filesystem::path& data_dir) {
    velta::Config c;
    c.host = "127.0.0.1";
    c.port = 0;
    c.data_dir = data_dir;
    c.velta_url = "https://link.velta-home.app";
    c.velta_origin = "https://link.velta-home.app";
    c.rescan_minutes = 0;
    c.ffprobe = "ffprobe";
    c.ffmpeg = "ffmpeg";
    return c;
}

}  // namespace test_server

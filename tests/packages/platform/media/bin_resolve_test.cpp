/*
 * Checks where media tools are looked for, using throwaway folders, made-up names and the test
 * executable itself. The folders are passed in for the first test, while the others go through the
 * calls that look beside the running program.
 */
#include "platform_media/bin_resolve.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "temp_dir.hpp"

namespace platform_media::bin_resolve_test {
namespace {

namespace fs = std::filesystem;

class TempDir : public test_fs::TempDir {
  public:
    TempDir() : test_fs::TempDir("velta-bin") {}
};

TEST(ResolveMediaBinaryWith, ExecutableFolderThenHintThenBareName) {
    TempDir tmp;
    fs::path exe = tmp.path() / "exe";
    fs::path hint = tmp.path() / "hint";
    fs::path empty = tmp.path() / "empty";
    fs::create_directories(exe);
    fs::create_directories(hint);
    fs::create_directories(empty / "ffprobe");  // a folder of that name does not count
    // Empty files created without execute permission are enough to be found.
    std::ofstream(exe / "ffprobe") << "";
    std::ofstream(hint / "ffprobe") << "";
    std::ofstream(hint / "ffmpeg") << "";

    // Both folders hold ffprobe, so this shows that the executable's folder wins; ffmpeg below
    // lies in the hint alone.
    EXPECT_EQ(resolve_media_binary_with("ffprobe", exe, hint), exe / "ffprobe");
    EXPECT_EQ(resolve_media_binary_with("ffmpeg", exe, hint), hint / "ffmpeg");
    EXPECT_EQ(resolve_media_binary_with("ffprobe", empty, std::nullopt), fs::path("ffprobe"));
    EXPECT_EQ(resolve_media_binary_with("ffprobe", std::nullopt, hint), hint / "ffprobe");
    EXPECT_EQ(resolve_media_binary_with("ffmpeg", std::nullopt, std::nullopt), fs::path("ffmpeg"));
}

TEST(ResolveToolBinary, ConfiguredValueUnlessEmptyOrBareName) {
    // Nothing named like this lies beside the test executable.
    const char* bare = "velta-no-such-tool";
    // Surrounding blanks are trimmed, and the configured path comes back although the test never
    // creates it.
    EXPECT_EQ(resolve_tool_binary("  /opt/ff/tool \t", bare), fs::path("/opt/ff/tool"));
    EXPECT_EQ(resolve_tool_binary("other-name", bare), fs::path("other-name"));
    EXPECT_EQ(resolve_tool_binary(" velta-no-such-tool ", bare), fs::path(bare));
    EXPECT_EQ(resolve_tool_binary("", bare), fs::path(bare));
    EXPECT_EQ(resolve_tool_binary("   ", bare), fs::path(bare));
}

TEST(ResolveMediaBinaryIn, FindsAFileBesideTheRunningExecutable) {
    // On Linux this link gives the full path of the running test, a file sure to lie beside
    // itself.
    fs::path self = fs::read_symlink("/proc/self/exe");
    std::string own_name = self.filename().string();
    EXPECT_EQ(resolve_media_binary_in(own_name), self);
    // A configured value equal to the bare name is still searched for beside the executable,
    // whereas "other-name" above comes back as written.
    EXPECT_EQ(resolve_tool_binary(own_name, own_name), self);
}

}  // namespace
}  // namespace platform_media::bin_resolve_test

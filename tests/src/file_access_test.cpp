#include "file_access.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "io_threads.hpp"
#include "temp_dir.hpp"
#include "test_library.hpp"

namespace velta::file_access_test {
namespace {

namespace fs = std::filesystem;

// A store and the library's parts over `root`, scanned once.
class FileAccessFixture : public ::testing::Test {
  protected:
    void open_over(const fs::path& root) {
        fs::create_directories(base_ / "data");
        store_ = Store::open(base_ / "data").value();
        lib_ = open_test_library(*store_, {root}).value();
        ASSERT_TRUE(io_.spawn(lib_.rescanner->rescan()).get());
    }

    std::optional<OpenedFile> open(const MediaFile& f) {
        auto r = io_.spawn(lib_.files->open_file(f)).get();
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : std::nullopt;
    }

    test_fs::TempDir tmp_;
    const fs::path base_ = tmp_.path();
    std::optional<Store> store_;
    TestLibrary lib_;
    test_io::Threads io_;
};

// One film in a media folder.
class FileAccessTest : public FileAccessFixture {
  protected:
    void SetUp() override {
        fs::create_directories(media_ / "Film");
        std::ofstream(media_ / "Film" / "film.mkv") << "0123456789";
        open_over(media_);
    }

    const fs::path media_ = base_ / "media";
};

TEST_F(FileAccessTest, OpensOnlyRegularFilesInsideTheRoot) {
    auto film = lib_.index->files()->front();
    auto opened = open(film);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size, 10u);

    MediaFile escaping = film;
    escaping.rel = "../../../etc/passwd";
    EXPECT_EQ(abs_path(escaping), media_ / "etc" / "passwd");
    escaping.rel = "Film/./../Film/film.mkv";
    EXPECT_EQ(abs_path(escaping), media_ / "Film" / "Film" / "film.mkv");

    // A link inside the root that points outside is never opened.
    std::ofstream(base_ / "secret.mkv") << "secret";
    fs::create_symlink(base_ / "secret.mkv", media_ / "Film" / "link.mkv");
    MediaFile link = film;
    link.rel = "Film/link.mkv";
    EXPECT_FALSE(open(link));
    // Neither is a folder.
    MediaFile folder = film;
    folder.rel = "Film";
    EXPECT_FALSE(open(folder));

    // A file deleted after the scan is simply gone.
    fs::remove(media_ / "Film" / "film.mkv");
    EXPECT_FALSE(open(film));
}

TEST_F(FileAccessTest, AFifoInTheFilesPlaceAnswersNothingPromptly) {
    auto film = lib_.index->files()->front();
    const fs::path path = media_ / "Film" / "film.mkv";
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto opening = io_.spawn(lib_.files->open_file(film));
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // A blocked open() waits for a writer: give it one, so the test can end.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ::close(writer);
        opening.wait();
        FAIL() << "open_file waited on the FIFO";
    }
    auto r = opening.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(*r);
}

// The root is a link; moved to another folder, its files stay refused while
// the old resolved root is cached, and open from the new one after a reload.
TEST_F(FileAccessFixture, ForgetsResolvedRootsOnEachReload) {
    for (const char* side : {"a", "b"})
        fs::create_directories(base_ / side / "Film");
    std::ofstream(base_ / "a" / "Film" / "film.mkv") << "0123456789";
    std::ofstream(base_ / "b" / "Film" / "film.mkv") << "01234";
    const fs::path root = base_ / "media";
    fs::create_directory_symlink(base_ / "a", root);
    open_over(root);
    auto film = lib_.index->files()->front();
    ASSERT_EQ(open(film)->size, 10u);

    fs::remove(root);
    fs::create_directory_symlink(base_ / "b", root);
    EXPECT_FALSE(open(film));  // outside the cached root

    ASSERT_TRUE(lib_.index->reload());
    auto reopened = open(film);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->size, 5u);
}

}  // namespace
}  // namespace velta::file_access_test

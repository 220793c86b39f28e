/*
 * Tests the media library against a real temporary folder and database, and the grouping of files
 * into folder rows as a pure function. The fixture scans one ten-byte film, so each of its tests
 * starts with a single known row. Tests then either write rows straight into the store and call
 * reload(), or change the disk behind the library's back and call open_file(). Asynchronous
 * library calls are spawned on the fixture's I/O threads and awaited through futures.
 */
#include "library.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "io_threads.hpp"
#include "temp_dir.hpp"
#include "test_work_pool.hpp"

namespace velta {
namespace {

namespace fs = std::filesystem;

class LibraryFixture : public ::testing::Test {
  protected:
    // The film has to exist before rescan(), and the store before the library that is built on it.
    // The final get() blocks until the scan is done, so test bodies see a filled files() list.
    void SetUp() override {
        media_ = base_ / "media";
        fs::create_directories(media_ / "Film");
        fs::create_directories(base_ / "data");
        std::ofstream(media_ / "Film" / "film.mkv") << "0123456789";
        store_ = Store::open(base_ / "data").value();
        lib_ = Library::open(*store_, {media_}, base_ / "data", test_work_pool()).value();
        ASSERT_TRUE(io_.spawn(lib_->rescan()).get());
    }

    // Separates two outcomes: an error in the result fails the test, while an empty optional is
    // the normal answer for a file that cannot be served. An EXPECT_FALSE on this helper therefore
    // also demands that no error was reported.
    std::optional<OpenedFile> open(const MediaFile& f) {
        auto r = io_.spawn(lib_->open_file(f)).get();
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : std::nullopt;
    }

    // Declaration order matters: base_ is initialised from tmp_, and members are destroyed in
    // reverse, so io_ goes first and lib_ lets go of the library before store_, which it was
    // opened on, is destroyed.
    test_fs::TempDir tmp_;
    const fs::path base_ = tmp_.path();
    fs::path media_;
    std::optional<Store> store_;
    std::shared_ptr<Library> lib_;
    test_io::Threads io_;
};

// A row with an unreadable reading is skipped in memory but not deleted: files() shows one entry
// while the table still counts two. The reload as a whole succeeds and runs the callback exactly
// once.
TEST_F(LibraryFixture, ReloadLeavesOutRowsWhoseReadingDoesNotParse) {
    store_
        ->with_connection([](Db& db) {
            return db.run(
                "INSERT INTO files (id, root, rel, size, mtime, reading, seen_at) "
                "VALUES ('bad0000000000000', '/m', 'x.mkv', 1, 1, 'not json', 1)");
        })
        .value();
    int calls = 0;
    lib_->on_reload([&] { ++calls; });
    ASSERT_TRUE(lib_->reload());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lib_->files()->size(), 1u);
    EXPECT_FALSE(lib_->by_id("bad0000000000000"));
    EXPECT_EQ(store_->with_connection([](Db& db) {
        return db.query_one<int64_t>("SELECT count(*) FROM files").value().value();
    }),
              2);
}

TEST_F(LibraryFixture, ReloadOfALargeTableKeepsTableOrderAndLeavesOutBadRows) {
    // Enough rows for the reload to read and parse in several chunks; the
    // unreadable ones sit in different chunks, one at a chunk's edge.
    const std::string reading = store_->with_connection([](Db& db) {
        return db.query_one<std::string>("SELECT reading FROM files").value().value();
    });
    // These are values of i, and row i gets the name f<i>.mkv and the id i+1. The scanned film
    // takes position 0 and the bad row 0 drops out, so f1 lands at 1 and f2046 at 2046. With 2047
    // and 2048 gone as well, position 2047 holds f2049.
    const std::set<int> bad = {0, 2047, 2048, 5000};
    store_
        ->with_connection([&](Db& db) -> Result<void> {
            auto insert = db.prepare(
                "INSERT INTO files (id, root, rel, size, mtime, reading, seen_at) "
                "VALUES (?1, ?2, ?3, 1, 1, ?4, 1)");
            if (!insert)
                return fail(insert.error());
            for (int i = 0; i < 6000; ++i) {
                char id[17];
                std::snprintf(id, sizeof id, "%016x", i + 1);
                // Roots alternate between /a and /b, so a reload that grouped rows by root, or
                // joined its chunks in the wrong order, would break the positions checked below.
                auto r = insert->run(std::string(id), std::string(i % 2 ? "/b" : "/a"),
                                     "f" + std::to_string(i) + ".mkv",
                                     bad.contains(i) ? std::string("{") : reading);
                if (!r)
                    return fail(r.error());
            }
            return {};
        })
        .value();
    ASSERT_TRUE(lib_->reload());
    auto files = lib_->files();
    ASSERT_EQ(files->size(), 1u + 6000u - bad.size());
    EXPECT_EQ(files->at(0).rel, "Film/film.mkv");
    EXPECT_EQ(files->at(1).rel, "f1.mkv");
    EXPECT_EQ(files->at(2046).rel, "f2046.mkv");
    EXPECT_EQ(files->at(2047).rel, "f2049.mkv");
    EXPECT_EQ(files->back().rel, "f5999.mkv");
    EXPECT_EQ(files->at(1).root, fs::path("/b"));
    EXPECT_EQ(files->at(2).root, fs::path("/a"));
    // The id is i+1 in hexadecimal: 5999+1 = 6000 = 0x1770. Id 1 belongs to row 0, whose reading
    // is bad, so the lookup by id must miss it too.
    EXPECT_EQ(lib_->by_id("0000000000001770")->rel, "f5999.mkv");
    EXPECT_FALSE(lib_->by_id("0000000000000001"));
    for (size_t i = 1; i < files->size(); ++i)
        EXPECT_EQ(lib_->by_id(files->at(i).id)->rel, files->at(i).rel);
}

TEST_F(LibraryFixture, OpensOnlyRegularFilesInsideTheRoot) {
    auto film = lib_->files()->front();
    auto opened = open(film);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size, 10u);

    // Dot components are dropped from rel, not resolved. The second path shows the difference:
    // resolving Film/./../Film/film.mkv would give Film/film.mkv, while dropping "." and ".."
    // leaves Film/Film/film.mkv. Either way the result cannot climb above the root.
    MediaFile escaping = film;
    escaping.rel = "../../../etc/passwd";
    EXPECT_EQ(Library::abs_path(escaping), media_ / "etc" / "passwd");
    escaping.rel = "Film/./../Film/film.mkv";
    EXPECT_EQ(Library::abs_path(escaping), media_ / "Film" / "Film" / "film.mkv");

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

// Opening a FIFO for reading normally blocks until a writer appears, which would tie up an I/O
// thread for good. The entry is taken from the scan before the file is swapped, so open_file has
// to notice the change itself and answer with an empty optional.
TEST_F(LibraryFixture, AFifoInTheFilesPlaceAnswersNothingPromptly) {
    auto film = lib_->files()->front();
    const fs::path path = media_ / "Film" / "film.mkv";
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto opening = io_.spawn(lib_->open_file(film));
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

// Films from /a and /b merge into one row by folder name. The unnamed row collects z.mkv, which
// lies directly in its root, and one.mkv, whose folder Only is the common one for /c; the file
// under /elsewhere is ignored. That row also turns unreadable because /empty, which has no files,
// is not readable.
TEST(GroupFolders, GroupsByFirstFolderBelowTheCommonOne) {
    auto all_readable = [](const fs::path&) { return true; };
    std::vector<FolderFile> files = {
        {"/a", "Films/x.mkv", false},
        {"/a", "Series/Show/s1e1.mkv", true},
        {"/a", "Series/Show/s1e2.mkv", true},
        {"/b", "Films/y.mkv", false},  // same first folder under another root
        {"/b", "z.mkv", false},
        {"/c", "Only/one.mkv", false},   // a single file: its folder is the common one
        {"/elsewhere", "w.mkv", false},  // not a configured root
    };
    auto rows = group_folders(files, {"/c", "/a", "/b", "/empty"},
                              [](const fs::path& p) { return p != "/empty"; });
    std::vector<std::string> json;
    for (const auto& r : rows)
        json.push_back(r.to_json());
    EXPECT_EQ(json, (std::vector<std::string>{
                        R"({"name":"Films","films":2,"episodes":0,"readable":true})",
                        R"({"name":"Series","films":0,"episodes":2,"readable":true})",
                        R"({"name":null,"films":2,"episodes":0,"readable":false})",
                    }));

    // Nine top folders: seven by size, then the rest; eight stay eight.
    std::vector<FolderFile> many;
    // Folder Fi gets i+1 files, from one in F0 to nine in F8. The seven largest are F2 to F8, and
    // the rest row sums F0 and F1: 1 + 2 = 3 films. The named rows come out as F2 to F8, not
    // largest first.
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k <= i; ++k)
            many.push_back(
                {"/m", "F" + std::to_string(i) + "/f" + std::to_string(k) + ".mkv", false});
    auto nine = group_folders(many, {"/m"}, all_readable);
    ASSERT_EQ(nine.size(), 8u);
    EXPECT_EQ(nine.front().name, "F2");
    EXPECT_EQ(nine[6].name, "F8");
    EXPECT_EQ(nine.back().to_json(),
              R"({"name":null,"rest":true,"films":3,"episodes":0,"readable":true})");
    // Without F0 there are eight folders, which fit as they are, so F1 keeps its own row and no
    // rest row is made.
    many.erase(std::remove_if(many.begin(), many.end(),
                              [](const FolderFile& f) { return f.rel.starts_with("F0/"); }),
               many.end());
    auto eight = group_folders(many, {"/m"}, all_readable);
    ASSERT_EQ(eight.size(), 8u);
    EXPECT_EQ(eight.front().name, "F1");
    EXPECT_FALSE(eight.back().rest);

    // An empty root shows in the unnamed row with its readability.
    auto empty = group_folders({}, {"/gone"}, [](const fs::path&) { return false; });
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].to_json(), R"({"name":null,"films":0,"episodes":0,"readable":false})");
}

}  // namespace
}  // namespace velta

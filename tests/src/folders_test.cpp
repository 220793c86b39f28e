/*
 * Checks how files are counted into the rows of a folder overview. The first test feeds the
 * grouping function hand-made files and a stand-alone readability check, so no disk is touched.
 * The second goes the whole way: files on disk, a scan, then rows built from the index and the
 * effective roots. In both, files without a folder of their own and roots without files end up in
 * a row with a null name, and the rows are compared in order as JSON.
 */
#include "folders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io_threads.hpp"
#include "temp_dir.hpp"
#include "test_library.hpp"

namespace velta::folders_test {
namespace {

namespace fs = std::filesystem;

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
    // Films adds up x and y from two roots. The unnamed row counts z.mkv, which lies right in its
    // root, and Only/one.mkv; it is unreadable because of /empty, although both its files are
    // under readable roots. The file under /elsewhere is counted nowhere.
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
    // Folder F0 gets one file, F1 two, and so on up to nine in F8. The seven largest are therefore
    // F2 to F8, and the rest row holds 1 + 2 = 3 films.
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
    many.erase(std::remove_if(many.begin(), many.end(),
                              [](const FolderFile& f) { return f.rel.starts_with("F0/"); }),
               many.end());
    auto eight = group_folders(many, {"/m"}, all_readable);
    // Eight folders fit without a rest row, so the last row is a real folder.
    ASSERT_EQ(eight.size(), 8u);
    EXPECT_EQ(eight.front().name, "F1");
    EXPECT_FALSE(eight.back().rest);

    // An empty root shows in the unnamed row with its readability.
    auto empty = group_folders({}, {"/gone"}, [](const fs::path&) { return false; });
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].to_json(), R"({"name":null,"films":0,"episodes":0,"readable":false})");
}

// The overview of a scanned index: its files under the effective roots, a
// saved root without files in the unnamed row.
TEST(Folders, OverviewOfTheIndexUnderTheEffectiveRoots) {
    test_fs::TempDir tmp;
    const fs::path media = tmp.path() / "media";
    // Both files get the same content, so only their paths can tell the film from the episode. The
    // season folder makes no row: grouping stops at Show.
    for (const char* rel : {"Films/Film.2001.mkv", "Show/Season 1/Show.S01E01.mkv"}) {
        fs::create_directories((media / rel).parent_path());
        std::ofstream(media / rel) << "x";
    }
    fs::create_directories(tmp.path() / "data");
    fs::create_directories(tmp.path() / "empty");
    Store store = Store::open(tmp.path() / "data").value();
    TestLibrary lib = open_test_library(store, {media}).value();
    test_io::Threads io;
    // This root is added to the open library, while media was given at its opening; the overview
    // has to cover both kinds.
    ASSERT_TRUE(io.spawn(lib.roots->add((tmp.path() / "empty").string())).get());
    ASSERT_TRUE(io.spawn(lib.rescanner->rescan()).get());

    auto rows = io.spawn(folders(*lib.index, *lib.roots)).get();
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<std::string> json;
    for (const auto& r : *rows)
        json.push_back(r.to_json());
    EXPECT_EQ(json, (std::vector<std::string>{
                        R"({"name":"Films","films":1,"episodes":0,"readable":true})",
                        R"({"name":"Show","films":0,"episodes":1,"readable":true})",
                        R"({"name":null,"films":0,"episodes":0,"readable":true})",
                    }));
}

}  // namespace
}  // namespace velta::folders_test

// Each naming case as one media root of empty files, scanned for real, then
// searched with find_work over the index the scan wrote.
#include "naming_cases.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_index.hpp"
#include "io_threads.hpp"
#include "store.hpp"
#include "temp_dir.hpp"
#include "test_library.hpp"

namespace velta::naming_cases_test {
namespace {

namespace fs = std::filesystem;
using namespace naming_cases;

TEST(NamingCases, ScannedRootsAnswerEachRequest) {
    test_io::Threads threads;
    int n = 0;
    for (const NamingCase& c : kNamingCases) {
        SCOPED_TRACE(describe(c));
        test_fs::TempDir dir;
        const fs::path media = dir.path() / ("media-" + std::to_string(n++));
        fs::create_directories(dir.path() / "data");
        for (const auto& rel : c.files) {
            fs::create_directories((media / rel).parent_path());
            std::ofstream(media / rel).flush();
        }
        auto store = Store::open(dir.path() / "data").value();
        auto lib = open_test_library(store, {media}).value();
        auto scanned = threads.spawn(lib.rescanner->rescan()).get();
        ASSERT_TRUE(scanned) << scanned.error().message;

        // Every file is scanned and listed, extras included.
        const auto files = lib.index->files();
        ASSERT_EQ(files->size(), c.files.size());

        const std::vector<MediaFile>& all = *files;
        const ReadingAt reading_at = [&all](std::size_t i) -> const FileReading& {
            return all[i].reading;
        };
        Rels found;
        for (std::size_t i : find_work(all.size(), reading_at, c.query))
            found.push_back(all[i].rel);
        EXPECT_EQ(found, c.found);
    }
}

}  // namespace
}  // namespace velta::naming_cases_test

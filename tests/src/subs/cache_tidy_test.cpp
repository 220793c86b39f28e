/*
 * Checks which entries of the two subtitle cache folders survive tidying and clearing. Tidying
 * compares names with the stored sidecars or current passes and spares work in progress, while
 * clearing removes just that unfinished work. The last test runs both through the Subtitles
 * service, where opening clears and a later tidy call drops what the library no longer holds.
 */
#include "subs/cache_tidy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "io_threads.hpp"
#include "store.hpp"
#include "subs/listing.hpp"
#include "subs/subtitles.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace velta::subs::cache_tidy_test {
namespace {

namespace fs = std::filesystem;
using test_fs::names_in;

constexpr const char* kId = "0123456789abcdef";
constexpr const char* kOther = "fedcba9876543210";

// Every folder gets a file inside, so removing one has to work on folders that are not empty. It
// can be called again on the same directory to add entries.
void make(const fs::path& dir, const std::vector<std::string>& files,
          const std::vector<std::string>& folders = {}) {
    fs::create_directories(dir);
    for (const auto& f : files)
        std::ofstream(dir / f) << "x";
    for (const auto& d : folders) {
        fs::create_directories(dir / d);
        std::ofstream(dir / d / "2.vtt") << "WEBVTT\n";
    }
}

TEST(TidySidecarCache, KeepsEntriesOfStoredSidecarsOnly) {
    test_fs::TempDir dir("tidy-side");
    const fs::path side = dir.path() / "side";
    const std::string id = kId, other = kOther;
    make(side, {
                   id + "-0-aaaa.vtt",            // stored
                   id + "-1-bbbb.failed",         // stored
                   id + "-1-cccc.vtt.77.tmp",     // a conversion in progress
                   id + "-2-aaaa.vtt",            // sidecar 2 no longer stored
                   other + "-0-aaaa.vtt",         // video gone
                   "0123456789ABCDEF-0-x.vtt",    // upper case: not the stored key
                   "short-0-x.vtt", "stray.txt",  // other shapes
                   id,                            // no number at all
               });
    // The keys are an id and a sidecar number. Whatever follows the number does not matter, so
    // results, failure marks and temporary files of a stored sidecar all stay.
    tidy_sidecar_cache(side, {id + "-0", id + "-1"});
    EXPECT_EQ(names_in(side), (std::vector<std::string>{id + "-0-aaaa.vtt", id + "-1-bbbb.failed",
                                                        id + "-1-cccc.vtt.77.tmp"}));
}

TEST(TidyExtracted, KeepsPassesOfCurrentFilesAndAnythingInProgress) {
    test_fs::TempDir dir("tidy-emb");
    const fs::path emb = dir.path() / "emb";
    const std::string now = std::string(kId) + ".10.2000";
    // The same id with a different last number stands for an outdated pass: having a current id is
    // not enough, the whole name must match.
    const std::string old = std::string(kId) + ".10.1000";
    const std::string gone = std::string(kOther) + ".5.1";
    // The doubled .failed ending must go even though the name begins with a current pass, and the
    // hidden .part folder must stay even though its pass is outdated.
    make(emb, {gone + ".failed", now + ".failed.failed", "stray"},
         {now, old, gone, "." + old + ".part"});
    make(emb, {old + ".failed"});
    tidy_extracted(emb, {now});
    EXPECT_EQ(names_in(emb), (std::vector<std::string>{"." + old + ".part", now}));
}

TEST(ClearUnfinished, RemovesHiddenPartFoldersAndTemporaryFilesOnly) {
    test_fs::TempDir dir("clear");
    const fs::path emb = dir.path() / "emb";
    const fs::path side = dir.path() / "side";
    make(emb, {".note"}, {".a.1.2.part", "a.1.2", "b.part"});
    make(side, {"a-0-x.vtt", "a-0-x.vtt.12.tmp", "a-1-y.failed"});
    clear_unfinished_passes(emb);
    clear_unfinished_conversions(side);
    EXPECT_EQ(names_in(emb), (std::vector<std::string>{".note", "a.1.2", "b.part"}));
    EXPECT_EQ(names_in(side), (std::vector<std::string>{"a-0-x.vtt", "a-1-y.failed"}));
}

// The service clears what an earlier run left unfinished when it opens, and
// tidies both folders against the stored sidecars and the reloaded files.
TEST(SubtitlesCache, OpenClearsLeftoversAndTidyFollowsTheLibrary) {
    test_fs::TempDir dir("subs-cache");
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    Store store = Store::open(data).value();
    MediaFile file;
    file.id = kId;
    file.root = SharedPath(dir.path() / "media");
    file.rel = "Film.mkv";
    file.size = 10;
    file.mtime = 2000;
    const fs::path emb = data / "subs" / "emb";
    const fs::path side = data / "subs" / "side";
    make(emb, {}, {"." + pass_name(file) + ".part", pass_name(file), std::string(kOther) + ".1.1"});
    make(side, {std::string(kId) + "-0-aa.vtt", std::string(kId) + "-0-aa.vtt.9.tmp",
                std::string(kId) + "-3-bb.vtt"});
    // Stores sidecar number 0 alone, so the cached file numbered 3 has no row to keep it.
    auto insert = [](Db& db) {
        return db.run(
            "INSERT INTO sidecars (file_id, n, rel, size, mtime, kind, lang, forced, sdh) "
            "VALUES (?1, 0, 'Film.srt', 1, 1, 'srt', NULL, 0, 0)",
            std::string(kId));
    };
    ASSERT_TRUE(store.with_connection(insert));

    auto subs = Subtitles::open(store, data, data, "ffmpeg").value();
    // Opening removes the hidden folder but leaves the other video's pass, which can be judged
    // only against a list of files.
    EXPECT_EQ(names_in(emb),
              (std::vector<std::string>{pass_name(file), std::string(kOther) + ".1.1"}));
    test_io::Threads io(1);
    // Waits for the tidy task to end before the folders are read; the list holds one file, so its
    // pass is the only current one.
    io.spawn(subs->tidy(std::make_shared<const std::vector<MediaFile>>(1, file))).get();
    EXPECT_EQ(names_in(emb), std::vector<std::string>{pass_name(file)});
    EXPECT_EQ(names_in(side), std::vector<std::string>{std::string(kId) + "-0-aa.vtt"});
}

}  // namespace
}  // namespace velta::subs::cache_tidy_test

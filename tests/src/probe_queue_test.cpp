/*
 * Drives the background probe queue over a real store and a temporary media folder, mostly with a
 * shell script in ffprobe's place, and checks which files are probed, in what order and what is
 * stored. A test that needs files adds them, calls rescan() so that the index lists them, may seed
 * rows, and only then calls start(), because the queue sets to work at once. The script's log
 * shows the order of probes and the idle counter shows when work has run out, so tests wait for
 * conditions instead of fixed times.
 */
#include "probe_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "file_index.hpp"
#include "io_threads.hpp"
#include "probe_parse.hpp"
#include "rescanner.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"
#include "test_library.hpp"

namespace velta::probe_queue_test {
namespace {

namespace fs = std::filesystem;
using test_fs::read_lines;

// The script prints this from inside single quotes, so the text must not contain one.
constexpr const char* kReport =
    R"({"streams":[{"index":0,"codec_type":"video","codec_name":"h264","width":160,"height":90}],)"
    R"("format":{"format_name":"matroska,webm","duration":"1.000000"}})";

// A library over a temporary media folder and an ffprobe stand-in that logs
// the name of every file it is asked about. Files named "flaky*" fail with an
// I/O error, "block*" wait until the test releases them, "hang*" never end.
class ProbeQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(media());
        fs::create_directories(dir_.path() / "data");
        tool_ = dir_.path() / "fake-ffprobe";
        // The stream is a temporary, closed at the end of the statement, so the script is complete
        // before it runs. Its empty loop leaves the last argument in f, which is taken as the
        // media path. The name is logged before the case, so a blocked or hanging probe already
        // shows in the log.
        std::ofstream(tool_) << "#!/bin/sh\n"
                             << "for f; do :; done\n"
                             << "name=$(basename \"$f\")\n"
                             << "echo \"$name\" >> '" << log_path().string() << "'\n"
                             << "case \"$name\" in\n"
                             << "  flaky*) echo \"$f: Input/output error\" >&2; exit 1;;\n"
                             << "  block*) while [ ! -e '" << release_path().string()
                             << "' ]; do sleep 0.01; done;;\n"
                             << "  hang*) exec sleep 60;;\n"
                             << "esac\n"
                             << "printf '%s' '" << kReport << "'\n";
        fs::permissions(tool_, fs::perms::owner_all);
        store_ = Store::open(dir_.path() / "data").value();
        lib_ = open_test_library(*store_, {media()}).value();
    }

    void TearDown() override {
        // The queue holds a callback that uses this fixture, so it has to stop before the members
        // go. Tests that skip start() have no queue, and one test has already called stop()
        // itself.
        if (queue_)
            io_.spawn(queue_->stop()).get();
    }

    fs::path media() const { return dir_.path() / "media"; }
    fs::path log_path() const { return dir_.path() / "probes.log"; }
    fs::path release_path() const { return dir_.path() / "release"; }

    // A media file whose mtime is `seconds` after the epoch.
    void add(const std::string& name, int seconds, const std::string& bytes = "0123456789") {
        std::ofstream(media() / name) << bytes;
        // The fixed base is added to the argument: 1000 gives 1,600,001,000. This must follow the
        // write, which would otherwise set a newer mtime.
        fs::last_write_time(media() / name,
                            fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(
                                std::chrono::seconds(1'600'000'000 + seconds))));
    }

    void rescan() { ASSERT_TRUE(io_.spawn(lib_.rescanner->rescan()).get()); }

    void start() {
        FilesSnapshot files = [index = lib_.index] { return index->files(); };
        // The tool path is handed over here, so a test that wants another tool must change tool_
        // before start().
        queue_ = ProbeQueue::start(io_.executor(), *store_, std::move(files), tool_,
                                   [this] { ++idles_; });
    }

    std::vector<std::string> probed_names() const { return read_lines(log_path()); }

    bool wait_for_probe(const std::string& name) {
        return test_io::spin_until([&] {
            auto names = probed_names();
            return std::find(names.begin(), names.end(), name) != names.end();
        });
    }

    // The count runs over the whole test: waiting for a second idle takes 2, not 1.
    bool wait_for_idles(int n) {
        return test_io::spin_until([&] { return idles_.load() >= n; });
    }

    void release() { std::ofstream(release_path()) << "go"; }

    // A copy: the index it comes from may be replaced by the next reload.
    MediaFile file(const std::string& rel) const {
        // A named local keeps the snapshot in place while the loop reads it.
        const auto files = lib_.index->files();
        for (const auto& f : *files)
            if (f.rel == rel)
                return f;
        throw std::runtime_error("no such file: " + rel);
    }

    // A row counts as current with size_delta 0 and version 3; another delta or an older version
    // makes it stale. The info is valid either way, so it does not affect the outcome.
    void seed_row(const std::string& rel, std::int64_t size_delta, std::int64_t version) {
        const MediaFile& f = file(rel);
        store_->with_connection([&](Db& db) {
            ASSERT_TRUE(
                db.run("INSERT OR REPLACE INTO probes (id, size, mtime, info, version) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)",
                       f.id, static_cast<std::int64_t>(f.size) + size_delta, f.mtime,
                       probe_info_json(unreadable_probe()), version));
        });
    }

    std::optional<std::int64_t> row_version(const std::string& rel) {
        const MediaFile& f = file(rel);
        return store_->with_connection([&](Db& db) {
            return db.query_one<std::int64_t>("SELECT version FROM probes WHERE id = ?1", f.id)
                .value();
        });
    }

    // Members are destroyed in reverse order: io_ goes first, while the queue and store still
    // exist, and the folder goes last.
    test_fs::TempDir dir_;
    fs::path tool_;
    std::optional<Store> store_;
    TestLibrary lib_;
    std::shared_ptr<ProbeQueue> queue_;
    std::atomic<int> idles_{0};
    test_io::Threads io_;
};

// Only current.mkv has a matching row. The rest go by falling mtime, 4000, 3000, 2000, and the two
// files at 500 follow in name order.
TEST_F(ProbeQueueTest, ProbesWhatIsNotCurrentNewestFirst) {
    add("current.mkv", 1000);
    add("old-version.mkv", 2000);
    add("resized.mkv", 3000);
    add("new.mkv", 4000);
    add("same-time-a.mkv", 500);
    add("same-time-b.mkv", 500);
    rescan();
    seed_row("current.mkv", 0, 3);
    seed_row("old-version.mkv", 0, 2);
    seed_row("resized.mkv", 1, 3);

    start();
    ASSERT_TRUE(wait_for_idles(1));
    const std::vector<std::string> expected = {"new.mkv", "resized.mkv", "old-version.mkv",
                                               "same-time-a.mkv", "same-time-b.mkv"};
    EXPECT_EQ(probed_names(), expected);
    const auto files = lib_.index->files();
    for (const auto& f : *files) {
        SCOPED_TRACE(f.rel);
        EXPECT_EQ(row_version(f.rel), 3);
        // The outer layer says whether the query worked, the inner one whether a row matches the
        // file.
        auto stored = io_.spawn(probed(*store_, f)).get();
        ASSERT_TRUE(stored);
        ASSERT_TRUE(*stored);
        EXPECT_TRUE(read_stored_probe(**stored));
    }

    // Nothing left: a kick finds no work and the queue goes idle again.
    queue_->kick();
    ASSERT_TRUE(wait_for_idles(2));
    EXPECT_EQ(probed_names().size(), expected.size());
}

TEST_F(ProbeQueueTest, AKickStartsOverFromAFreshSnapshot) {
    add("block.mkv", 5000);
    add("older.mkv", 2000);
    add("oldest.mkv", 1000);
    rescan();
    start();
    ASSERT_TRUE(wait_for_probe("block.mkv"));

    // A file added during the pass is probed right after the current one.
    add("added.mkv", 9000);
    rescan();
    // The kick must come before release(), or the first pass could go on to older.mkv without
    // seeing added.mkv.
    queue_->kick();
    release();
    ASSERT_TRUE(wait_for_idles(1));
    const std::vector<std::string> expected = {"block.mkv", "added.mkv", "older.mkv", "oldest.mkv"};
    EXPECT_EQ(probed_names(), expected);
}

TEST_F(ProbeQueueTest, TransientFailuresWaitUntilTheQueueHasBeenIdle) {
    add("flaky.mkv", 5000);
    add("block.mkv", 4000);
    rescan();
    start();
    // Files go newest first, so once block.mkv is logged the probe of flaky.mkv has ended and the
    // skip set is settled.
    ASSERT_TRUE(wait_for_probe("block.mkv"));
    EXPECT_EQ(queue_->skipped(), SkipSet{file("flaky.mkv").id});

    // The kick brings a second pass in the same busy period: flaky is skipped.
    queue_->kick();
    release();
    ASSERT_TRUE(wait_for_idles(1));
    EXPECT_EQ(probed_names(), (std::vector<std::string>{"flaky.mkv", "block.mkv"}));
    EXPECT_TRUE(queue_->skipped().empty());
    // A transient failure never stores the unreadable placeholder.
    EXPECT_FALSE(row_version("flaky.mkv"));

    // Going idle emptied the skip set, so flaky.mkv is tried again, while block.mkv now has a row
    // and is left alone.
    queue_->kick();
    ASSERT_TRUE(wait_for_idles(2));
    EXPECT_EQ(probed_names(), (std::vector<std::string>{"flaky.mkv", "block.mkv", "flaky.mkv"}));
}

TEST_F(ProbeQueueTest, AFileGoneSinceTheScanIsNeverMarkedUnreadable) {
    add("gone.mkv", 1000);
    rescan();
    fs::remove(media() / "gone.mkv");
    // The real tool is needed here, since the script would print a good report even for a missing
    // file.
    tool_ = "ffprobe";
    start();
    ASSERT_TRUE(wait_for_idles(1));
    EXPECT_FALSE(row_version("gone.mkv"));
}

TEST_F(ProbeQueueTest, StopDropsTheProbeInFlight) {
    add("hang.mkv", 1000);
    rescan();
    start();
    ASSERT_TRUE(wait_for_probe("hang.mkv"));
    auto stopped = io_.spawn(queue_->stop());
    // Well inside the 15-second probe limit: the probe was dropped, not awaited.
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    stopped.get();
    EXPECT_FALSE(row_version("hang.mkv"));
    // Stopping is not going idle, so the callback must not have run.
    EXPECT_EQ(idles_.load(), 0);
}

TEST_F(ProbeQueueTest, EmptyLibraryGoesIdleAtOnce) {
    start();
    ASSERT_TRUE(wait_for_idles(1));
    EXPECT_TRUE(probed_names().empty());
}

TEST_F(ProbeQueueTest, AFailingQueryCountsAsNothingProbed) {
    add("a.mkv", 1000);
    rescan();
    seed_row("a.mkv", 0, 3);
    const std::vector<MediaFile> files = {file("a.mkv")};
    auto current = io_.spawn(unprobed(*store_, files, {})).get();
    EXPECT_TRUE(current.empty());

    // Without the table the query fails, and the file that was current a moment ago is returned as
    // unprobed.
    store_->with_connection([](Db& db) { ASSERT_TRUE(db.exec("DROP TABLE probes")); });
    auto all = io_.spawn(unprobed(*store_, files, {})).get();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->id, file("a.mkv").id);
}

}  // namespace
}  // namespace velta::probe_queue_test

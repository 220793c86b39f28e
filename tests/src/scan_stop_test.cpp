// Stopping a scan: in the middle of its walk, while its writer waits for a
// locked database, and in the real binary at SIGTERM.
#include "scan.hpp"

#include "rescanner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stop_token>
#include <string>

#include "background_process.hpp"
#include "io_threads.hpp"
#include "temp_dir.hpp"
#include "test_library.hpp"
#include "test_work_pool.hpp"

namespace velta::scan_stop_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ScanStop : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(media_);
        fs::create_directories(data_);
        store_ = Store::open(data_).value();
    }

    // `count` empty videos, 50 to a folder.
    void make_files(int first, int count) {
        for (int i = first; i < first + count; ++i) {
            const fs::path folder = media_ / ("Folder " + std::to_string(i / 50));
            fs::create_directories(folder);
            std::ofstream(folder / ("Film." + std::to_string(i) + ".mkv"));
        }
    }

    int64_t count(const std::string& sql) {
        return store_->with_connection(
            [&](Db& db) { return db.query_one<int64_t>(sql).value().value(); });
    }

    // Holds the database's write lock on a connection of its own, as another
    // process would.
    Db lock_database() {
        auto db = Db::open((data_ / "home.sqlite").string()).value();
        db.exec("BEGIN IMMEDIATE").value();
        return db;
    }

    test_fs::TempDir tmp_;
    const fs::path media_ = tmp_.path() / "media";
    const fs::path data_ = tmp_.path() / "data";
    std::optional<Store> store_;
    test_io::Threads io_;
};

// A stop during the walk: the batches already written stay whole, and the
// known files the walk had not reached yet are not deleted as gone.
TEST_F(ScanStop, AStopDuringTheWalkKeepsWholeBatchesAndDeletesNothing) {
    make_files(0, 1500);
    auto first = io_.spawn(scan(*store_, *test_work_pool(), {media_}, [](uint64_t) {})).get();
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->total, 1500u);
    store_
        ->with_connection(
            [](Db& db) { return db.run("UPDATE files SET seen_at = 1, first_seen_at = 1"); })
        .value();
    // Every known file must be written again, and 600 new ones too.
    const auto earlier = fs::file_time_type::clock::now() - 1h;
    for (const auto& e : fs::recursive_directory_iterator(media_))
        if (e.is_regular_file())
            fs::last_write_time(e.path(), earlier);
    make_files(1500, 600);

    std::stop_source stop;
    auto stop_at_700 = [&stop](uint64_t n) {
        if (n >= 700)
            stop.request_stop();
    };
    auto stopped =
        io_.spawn(scan(*store_, *test_work_pool(), {media_}, stop_at_700, stop.get_token())).get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, kScanStopped);

    EXPECT_EQ(count("SELECT count(*) FROM files WHERE first_seen_at = 1"), 1500);
    const int64_t written = count("SELECT count(*) FROM files WHERE seen_at != 1");
    EXPECT_EQ(written % 200, 0) << written;
    EXPECT_LE(written, 600);  // no file counted past the stop was taken

    // The next scan completes the work.
    auto next = io_.spawn(scan(*store_, *test_work_pool(), {media_}, [](uint64_t) {})).get();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->total, 2100u);
    EXPECT_EQ(next->gone, 0u);
    EXPECT_EQ(count("SELECT count(*) FROM files WHERE seen_at != 1"), 2100);
}

// A stop during a first scan: its batches grow (200, 200, 400, 800, ...), and
// what is stored is always a run of whole ones. The connection gets back its
// own cache size after the scan, stopped or not.
TEST_F(ScanStop, AStopDuringAFirstScanKeepsWholeBatchesAndTheCacheSize) {
    make_files(0, 3000);
    auto cache_size = [this] { return count("PRAGMA cache_size"); };
    store_->with_connection([](Db& db) { return db.exec("PRAGMA cache_size = -1234"); }).value();

    std::stop_source stop;
    auto stop_at_1000 = [&stop](uint64_t n) {
        if (n >= 1000)
            stop.request_stop();
    };
    auto stopped =
        io_.spawn(scan(*store_, *test_work_pool(), {media_}, stop_at_1000, stop.get_token())).get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, kScanStopped);
    const int64_t rows = count("SELECT count(*) FROM files");
    const std::set<int64_t> whole_batches = {0, 200, 400, 800};
    EXPECT_TRUE(whole_batches.contains(rows)) << rows;
    EXPECT_EQ(cache_size(), -1234);

    auto next = io_.spawn(scan(*store_, *test_work_pool(), {media_}, [](uint64_t) {})).get();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->total, 3000u);
    EXPECT_EQ(next->new_files, static_cast<uint64_t>(3000 - rows));
    EXPECT_EQ(count("SELECT count(*) FROM files"), 3000);
    EXPECT_EQ(cache_size(), -1234);
}

// A scan whose writer waits for a database that another connection holds
// locked ends at the stop, well before the busy time-out; later rescans are
// refused at once.
TEST_F(ScanStop, StopScansEndsAScanWaitingForALockAndRefusesLaterOnes) {
    make_files(0, 1000);
    auto lib = open_test_library(*store_, {media_}).value();
    Db holder = lock_database();
    auto running = io_.spawn(lib.rescanner->rescan());
    // Every file is read once the count reaches 1000; the first batch waits for the lock.
    ASSERT_TRUE(
        test_io::spin_until([&] { return lib.rescanner->progress().state().found == 1000; }));
    EXPECT_TRUE(lib.rescanner->progress().state().running);
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);

    const auto asked = std::chrono::steady_clock::now();
    lib.rescanner->stop_scans();
    auto result = running.get();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);  // the busy time-out is 5 s
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kScanStopped);
    EXPECT_TRUE(io_.spawn(lib.rescanner->settle(0ms)).get());
    EXPECT_FALSE(lib.rescanner->progress().state().running);

    holder.exec("ROLLBACK").value();
    EXPECT_EQ(count("SELECT count(*) FROM files"), 0);
    auto refused = io_.spawn(lib.rescanner->rescan()).get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kScansRefused);
    EXPECT_EQ(count("SELECT count(*) FROM files"), 0);
}

// The real binary over a library: `lines` is what it printed, `err` its errors.
struct Binary {
    Binary(const fs::path& data, const fs::path& media)
        : process({VELTA_BINARY, "--headless", "--host", "127.0.0.1", "--port", "0", "--data",
                   data.string(), "--media", media.string()},
                  {"HOME=" + data.string(), "PATH=/usr/bin:/bin", "HOME_SERVER_RESCAN_MIN=0"}) {}

    bool listening() {
        static const std::regex re("^velta-home 0\\.1\\.0 listening on 127\\.0\\.0\\.1:[0-9]+$");
        auto line = process.out_line(30s);
        return line && std::regex_match(*line, re);
    }

    test_process::Background process;
};

// SIGTERM during the start scan: the process stops the scan and exits 0 within
// the drain limit, even though the scan cannot finish (its writer waits for a
// lock another process holds). Restarted, its scan completes.
TEST_F(ScanStop, SigtermDuringTheStartScanExitsPromptlyAndTheNextStartCompletes) {
    make_files(0, 3000);
    store_.reset();  // the schema is there, so the server's start only reads
    Db holder = lock_database();
    {
        Binary server(data_, media_);
        ASSERT_TRUE(server.listening())
            << "the start must not write while another connection holds the lock: "
            << server.process.all_err();
        const auto asked = std::chrono::steady_clock::now();
        server.process.signal(SIGTERM);
        EXPECT_EQ(server.process.wait(10s), std::optional<int>(0));
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
        EXPECT_EQ(server.process.all_out(), "");  // no "scan (start): ..." line
        EXPECT_EQ(server.process.all_err(), "scan (start) failed: scan stopped\n");
    }
    holder.exec("ROLLBACK").value();

    Binary again(data_, media_);
    ASSERT_TRUE(again.listening()) << again.process.all_err();
    EXPECT_EQ(again.process.out_line(60s), "scan (start): 3000 files, 3000 new, 0 gone");
    again.process.signal(SIGTERM);
    EXPECT_EQ(again.process.wait(10s), std::optional<int>(0));
    EXPECT_EQ(again.process.all_err(), "");
}

}  // namespace
}  // namespace velta::scan_stop_test

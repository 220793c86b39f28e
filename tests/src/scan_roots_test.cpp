// Roots added or removed while a scan runs: one more scan follows it.
#include "rescanner.hpp"

#include "file_index.hpp"
#include "roots.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "io_threads.hpp"
#include "temp_dir.hpp"
#include "test_library.hpp"

namespace velta::scan_roots_test {
namespace {

namespace fs = std::filesystem;

// Holds the first reload of a scan (on the blocking pool, before the scan
// ends) until released: the scan is then running for as long as the test likes.
class HeldReload {
  public:
    void operator()() {
        std::unique_lock lock(mutex_);
        ++reloads_;
        if (reloads_ > 1)
            return;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    void wait_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return reloads_ > 0; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    int reloads() {
        std::lock_guard lock(mutex_);
        return reloads_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int reloads_ = 0;
    bool released_ = false;
};

class ScanRoots : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"media", "one", "two", "data"})
            fs::create_directories(tmp_.path() / name);
        std::ofstream(tmp_.path() / "media" / "m.mkv") << "x";
        std::ofstream(tmp_.path() / "one" / "o.mkv") << "x";
        std::ofstream(tmp_.path() / "two" / "t.mkv") << "x";
        store_ = Store::open(tmp_.path() / "data").value();
        lib_ = open_test_library(*store_, {tmp_.path() / "media"}).value();
    }

    std::set<std::string> roots_of_files() {
        std::set<std::string> out;
        const auto files = lib_.index->files();  // keeps the index alive through the loop
        for (const auto& f : *files)
            out.insert(fs::path(f.root).filename().string());
        return out;
    }

    test_fs::TempDir tmp_;
    std::optional<Store> store_;
    TestLibrary lib_;
    test_io::Threads io_;
};

TEST_F(ScanRoots, RootsAddedDuringAScanAreScannedByOneMoreScan) {
    HeldReload held;
    lib_.index->on_reload([&held] { held(); });
    auto first = io_.spawn(lib_.rescanner->rescan());
    held.wait_held();
    // Two changes while the scan runs; the scan took its roots at its start.
    ASSERT_TRUE(io_.spawn(lib_.roots->add((tmp_.path() / "one").string())).get());
    ASSERT_TRUE(io_.spawn(lib_.roots->add((tmp_.path() / "two").string())).get());
    held.release();
    auto result = first.get();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->total, 1u);

    // Nothing asks again: the queued scan finds both new roots.
    ASSERT_TRUE(test_io::spin_until([&] {
        return roots_of_files() == std::set<std::string>{"media", "one", "two"};
    }));
    io_.spawn(lib_.rescanner->settle()).get();
    EXPECT_FALSE(lib_.rescanner->progress().state().running);  // one more scan, not one per change
    EXPECT_EQ(held.reloads(), 2);
    EXPECT_EQ(lib_.rescanner->progress().last_total(), 3u);
}

TEST_F(ScanRoots, ARootRemovedDuringAScanLosesItsFilesWithoutAnotherRequest) {
    ASSERT_TRUE(io_.spawn(lib_.roots->add((tmp_.path() / "one").string())).get());
    ASSERT_TRUE(io_.spawn(lib_.rescanner->rescan()).get());
    ASSERT_EQ(roots_of_files(), (std::set<std::string>{"media", "one"}));

    std::ofstream(tmp_.path() / "media" / "new.mkv") << "x";  // so that the scan reloads
    HeldReload held;
    lib_.index->on_reload([&held] { held(); });
    auto second = io_.spawn(lib_.rescanner->rescan());
    held.wait_held();
    ASSERT_TRUE(io_.spawn(lib_.roots->remove((tmp_.path() / "one").string())).get().value());
    held.release();
    ASSERT_TRUE(second.get());
    ASSERT_TRUE(
        test_io::spin_until([&] { return roots_of_files() == std::set<std::string>{"media"}; }));
    io_.spawn(lib_.rescanner->settle()).get();
    EXPECT_FALSE(lib_.rescanner->progress().state().running);
}

}  // namespace
}  // namespace velta::scan_roots_test

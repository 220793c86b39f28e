// Library scan figures over a media tree: first scan, unchanged rescan, the
// index's resident memory, and read_path throughput on one core.
//   scan_bench MEDIA_DIR WORK_DIR [first|index|restart]
// "first" runs only a first scan into an emptied WORK_DIR and prints one line,
// "first FILES SECONDS WRITE_BYTES" (the bytes this process wrote to storage
// from the store's open to its close). "index" measures the index alone and "restart" the rescans
// of a fresh process, both over the database an earlier run left in WORK_DIR.
#include "file_index.hpp"
#include "matching/path_reading.hpp"
#include "rescanner.hpp"
#include "roots.hpp"
#include "runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {
std::shared_ptr<velta::WorkPool> bench_work_pool() {
    static const std::shared_ptr<velta::WorkPool> pool =
        velta::WorkPool::start(velta::RuntimeSizes::for_this_process().work_threads).value();
    return pool;
}

// The index and rescans over one media folder, as the server wires them.
struct Scanner {
    std::shared_ptr<velta::FileIndex> index;
    std::shared_ptr<velta::Rescanner> rescanner;
};

Scanner open_scanner(const velta::Store& store, const std::filesystem::path& media) {
    auto roots = velta::MediaRoots::open(store, {media}).value();
    auto index = velta::FileIndex::open(store, bench_work_pool()).value();
    auto rescanner = std::make_shared<velta::Rescanner>(store, bench_work_pool(), roots, index);
    return {std::move(index), std::move(rescanner)};
}
}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

long rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// What this process has written to storage so far (page-cache writes count
// when they are made, as /proc/<pid>/io shows them).
long long write_bytes() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "write_bytes:")
            return value;
    return -1;
}

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: scan_bench MEDIA_DIR WORK_DIR [first|index|restart]\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path media = argv[1], work = argv[2];
    const std::string mode = argc == 4 ? argv[3] : "";
    if (mode != "" && mode != "first" && mode != "index" && mode != "restart") {
        std::fprintf(stderr, "scan_bench: unknown mode %s\n", mode.c_str());
        return 2;
    }
    if (mode == "index") {
        // The index alone, in a fresh process, over the database of an earlier run.
        auto store = velta::Store::open(work).value();
        long before = rss_kb();
        auto index = velta::FileIndex::open(store, bench_work_pool()).value();
        long after = rss_kb();
        size_t n = index->files()->size();
        auto per_file = [n](long kb) {
            return n == 0 ? 0.0 : static_cast<double>(kb) * 1024.0 / static_cast<double>(n);
        };
        // A second index next to the first: about the index's own objects, as
        // the first open also fills SQLite's page cache and the parsing threads'
        // heaps, and keeps heap that the row texts left, which the second reuses.
        long before_second = rss_kb();
        auto second = velta::FileIndex::open(store, bench_work_pool()).value();
        long after_second = rss_kb();
        std::printf(
            "index %.0f bytes per file (%ld kB for %zu files, fresh process); a second "
            "index %.0f bytes per file\n",
            per_file(after - before), after - before, n, per_file(after_second - before_second));
        return 0;
    }
    if (mode != "restart") {
        fs::remove_all(work);
        fs::create_directories(work);
    }

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&io] { io.run(); });
    auto stop = [&] {
        guard.reset();
        io.stop();
        for (auto& t : threads)
            t.join();
    };

    if (mode == "restart") {
        // The start rescan of a server over an unchanged library, then the next one.
        auto store = velta::Store::open(work).value();
        auto library = open_scanner(store, media);
        long opened_kb = rss_kb();
        auto t0 = Clock::now();
        auto start = boost::asio::co_spawn(io, library.rescanner->rescan(), boost::asio::use_future)
                         .get()
                         .value();
        double start_s = seconds_since(t0);
        long scanned_kb = rss_kb();

        t0 = Clock::now();
        (void)boost::asio::co_spawn(io, library.rescanner->rescan(), boost::asio::use_future)
            .get()
            .value();
        std::printf("fresh process: unchanged rescan %.3f s (written %llu), the next %.3f s\n",
                    start_s, static_cast<unsigned long long>(start.written), seconds_since(t0));
        std::printf("fresh process: RSS %ld MB with the index, %ld MB after the start rescan\n",
                    opened_kb / 1024, scanned_kb / 1024);
        library = {};
        stop();
        return 0;
    }

    if (mode == "first") {
        // The bytes count from the open to the close, which copies the rest
        // of the log back into the database.
        const long long before = write_bytes();
        uint64_t files = 0;
        double first_s = 0;
        {
            auto store = velta::Store::open(work).value();
            auto library = open_scanner(store, media);
            auto t0 = Clock::now();
            files = boost::asio::co_spawn(io, library.rescanner->rescan(), boost::asio::use_future)
                        .get()
                        .value()
                        .total;
            first_s = seconds_since(t0);
        }
        stop();
        std::printf("first %llu %.4f %lld\n", static_cast<unsigned long long>(files), first_s,
                    write_bytes() - before);
        return 0;
    }

    auto store = velta::Store::open(work).value();
    auto library = open_scanner(store, media);
    const long long written_before = write_bytes();
    auto t0 = Clock::now();
    auto first = boost::asio::co_spawn(io, library.rescanner->rescan(), boost::asio::use_future)
                     .get()
                     .value();
    double first_s = seconds_since(t0);
    const long long written = write_bytes() - written_before;
    t0 = Clock::now();
    auto again = boost::asio::co_spawn(io, library.rescanner->rescan(), boost::asio::use_future)
                     .get()
                     .value();
    double again_s = seconds_since(t0);
    t0 = Clock::now();
    (void)library.index->reload();
    double reload_s = seconds_since(t0);
    auto files = library.index->files();
    std::vector<std::string> rels;
    for (const auto& f : *files)
        rels.push_back(f.rel);
    library = {};
    files.reset();

    t0 = Clock::now();
    size_t names = 0;
    for (const auto& rel : rels)
        names += velta::read_path(rel).reading.names.size();
    double read_s = seconds_since(t0);

    std::printf(
        "files %llu (new %llu), first scan %.3f s, unchanged rescan %.3f s (written %llu, gone "
        "%llu)\n",
        static_cast<unsigned long long>(first.total),
        static_cast<unsigned long long>(first.new_files), first_s, again_s,
        static_cast<unsigned long long>(again.written),
        static_cast<unsigned long long>(again.gone));
    std::printf("first scan wrote %.1f MiB during the scan (%.2f KiB per file)\n",
                static_cast<double>(written) / 1048576.0,
                first.total == 0
                    ? 0.0
                    : static_cast<double>(written) / 1024.0 / static_cast<double>(first.total));
    std::printf("index reload alone %.3f s\n", reload_s);
    std::printf("read_path %.0f paths per second on one core (%zu names)\n",
                static_cast<double>(rels.size()) / read_s, names);

    // The same on 8 threads, to see how it scales.
    t0 = Clock::now();
    std::vector<std::thread> readers;
    std::atomic<size_t> total_names{0};
    for (size_t k = 0; k < 8; ++k)
        readers.emplace_back([&, k] {
            size_t local = 0;
            for (size_t i = k; i < rels.size(); i += 8)
                local += velta::read_path(rels[i]).reading.names.size();
            total_names += local;
        });
    for (auto& r : readers)
        r.join();
    std::printf("read_path %.0f paths per second on 8 threads\n",
                static_cast<double>(rels.size()) / seconds_since(t0));

    stop();
    return 0;
}

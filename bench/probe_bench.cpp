// Probe queue throughput: the queue's first pass over a media tree, one
// ffprobe at a time, from start to idle.
//   probe_bench MEDIA_DIR WORK_DIR [FFPROBE]
#include "probe_queue.hpp"
#include "runtime.hpp"

#include "file_index.hpp"
#include "rescanner.hpp"
#include "roots.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {
std::shared_ptr<velta::WorkPool> bench_work_pool() {
    static const std::shared_ptr<velta::WorkPool> pool =
        velta::WorkPool::start(velta::RuntimeSizes::for_this_process().work_threads).value();
    return pool;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: probe_bench MEDIA_DIR WORK_DIR [FFPROBE]\n");
        return 2;
    }
    namespace fs = std::filesystem;
    namespace asio = boost::asio;
    const fs::path media = argv[1], work = argv[2];
    const fs::path ffprobe = argc == 4 ? argv[3] : "ffprobe";
    fs::remove_all(work);
    fs::create_directories(work);

    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { io.run(); });

    auto store = velta::Store::open(work).value();
    auto roots = velta::MediaRoots::open(store, {media}).value();
    auto index = velta::FileIndex::open(store, bench_work_pool()).value();
    auto rescanner = std::make_shared<velta::Rescanner>(store, bench_work_pool(), roots, index);
    auto scanned = asio::co_spawn(io, rescanner->rescan(), asio::use_future).get();
    if (!scanned) {
        std::fprintf(stderr, "scan: %s\n", scanned.error().message.c_str());
        return 1;
    }
    const std::size_t files = index->files()->size();

    std::promise<void> idle;
    bool told = false;
    const auto start = std::chrono::steady_clock::now();
    velta::FilesSnapshot snapshot = [index] { return index->files(); };
    auto queue = velta::ProbeQueue::start(io.get_executor(), store, snapshot, ffprobe, [&] {
        if (!told) {
            told = true;
            idle.set_value();
        }
    });
    idle.get_future().get();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    asio::co_spawn(io, queue->stop(), asio::use_future).get();

    auto rows = store.with_connection([](velta::Db& db) {
        return db.query_one<std::int64_t>("SELECT count(*) FROM probes").value().value_or(0);
    });
    std::printf("probe queue: %zu files, %lld rows, %.2f s, %.1f files/s\n", files,
                static_cast<long long>(rows), secs, static_cast<double>(files) / secs);

    guard.reset();
    for (auto& t : threads)
        t.join();
    return 0;
}

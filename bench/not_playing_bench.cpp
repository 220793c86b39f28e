// The not-playing report over a store of 50,000 files with current probes,
// most of them playable: best and median wall time of several runs.
//   not_playing_bench [WORK_DIR]   (a fresh temporary folder by default)
#include "not_playing.hpp"
#include "runtime.hpp"
#include "store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFiles = 50'000;
constexpr int kRuns = 7;

velta::AudioTrack audio(std::string codec, std::string lang, std::uint32_t channels, bool def) {
    return velta::AudioTrack{std::move(codec), std::move(lang), channels, def};
}

// Probes as ffprobe describes typical files: an episode in MKV with two audio
// tracks, chapters and subtitles; an MP4 film; and a few kinds that do not play.
std::vector<std::string> sample_infos() {
    using velta::Container;
    velta::ProbeInfo episode;
    episode.container = Container::mkv;
    episode.video = velta::VideoTrack{"hevc", 1080, 1920, 10, "smpte2084", 23.976023976023978};
    episode.audio = {audio("eac3", "eng", 6, true), audio("aac", "rus", 2, false)};
    episode.duration_sec = 2712.384;
    episode.chapters = {{0, 95, "Previously"},
                        {95, 180, "Opening"},
                        {180, 2580, "Chapter 3"},
                        {2580, 2712, "Chapter 4"}};
    episode.subtitles = {{2, "subrip", true, "eng", "English", false, false},
                         {3, "hdmv_pgs_subtitle", false, "rus", std::nullopt, false, false}};

    velta::ProbeInfo film;
    film.container = Container::mp4;
    film.video = velta::VideoTrack{"h264", 800, 1920, 8, "bt709", 24.0};
    film.audio = {audio("aac", "eng", 2, true)};
    film.duration_sec = 7260.5;

    velta::ProbeInfo old_avi;
    old_avi.container = Container::avi;
    old_avi.video = velta::VideoTrack{"mpeg4", 352, 624, std::nullopt, std::nullopt, 25.0};
    old_avi.audio = {audio("mp3", "rus", 2, false)};
    old_avi.duration_sec = 2580.0;

    velta::ProbeInfo wmv;
    wmv.container = Container::other;
    wmv.video = velta::VideoTrack{"wmv3", 480, 720, std::nullopt, std::nullopt, 29.97};
    wmv.audio = {audio("wmav2", "eng", 2, true)};

    return {velta::probe_info_json(episode), velta::probe_info_json(film),
            velta::probe_info_json(old_avi), velta::probe_info_json(wmv),
            velta::probe_info_json(velta::unreadable_probe())};
}

// 85 % episodes and films, 10 % old AVI, 3 % WMV, 2 % unreadable.
std::size_t kind_of(int i) {
    const int k = i % 100;
    return k < 60 ? 0 : k < 85 ? 1 : k < 95 ? 2 : k < 98 ? 3 : 4;
}

void fill(const velta::Store& store) {
    const auto infos = sample_infos();
    store
        .with_connection([&](velta::Db& db) {
            return velta::with_transaction(db, [&](velta::Db& d) -> velta::Result<void> {
                auto file = d.prepare(
                    "INSERT INTO files (id, root, rel, size, mtime, reading, seen_at)"
                    " VALUES (?1, ?2, ?3, ?4, ?5, '{}', 1)");
                auto probe = d.prepare(
                    "INSERT INTO probes (id, size, mtime, info, version)"
                    " VALUES (?1, ?2, ?3, ?4, 3)");
                if (!file || !probe)
                    return velta::fail(std::string("prepare failed"));
                for (int i = 0; i < kFiles; ++i) {
                    const std::string id = std::to_string(i);
                    const std::string root = i % 2 == 0 ? "/media/series" : "/media/films";
                    char rel[96];
                    std::snprintf(rel, sizeof rel, "Show %d/Season %d/Show - S%02dE%02d.mkv",
                                  i / 100, i % 10 + 1, i % 10 + 1, i % 100);
                    const std::int64_t size = 1'000'000'000 + i;
                    if (auto r =
                            file->run(id, root, std::string_view(rel), size, 1'700'000'000'000 + i);
                        !r)
                        return velta::fail(r.error());
                    if (auto r = probe->run(id, size, 1'700'000'000'000 + i, infos[kind_of(i)]); !r)
                        return velta::fail(r.error());
                }
                return {};
            });
        })
        .value();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work;
    bool remove_after = false;
    if (argc == 2) {
        work = argv[1];
        fs::remove_all(work);
        fs::create_directories(work);
    } else {
        std::string tmpl = (fs::temp_directory_path() / "not-playing-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        work = tmpl;
        remove_after = true;
    }

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&io] { io.run(); });

    {
        auto store = velta::Store::open(work).value();
        auto pool =
            velta::WorkPool::start(velta::RuntimeSizes::for_this_process().work_threads).value();
        fill(store);

        std::vector<double> ms;
        std::uint64_t total = 0;
        for (int run = 0; run < kRuns; ++run) {
            const auto t0 = Clock::now();
            auto report = boost::asio::co_spawn(io, velta::not_playing_report(store, *pool),
                                                boost::asio::use_future)
                              .get()
                              .value();
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            total = report.total;
        }
        std::sort(ms.begin(), ms.end());
        std::printf(
            "not_playing_report over %d files (%llu not playing): best %.1f ms, median %.1f ms\n",
            kFiles, static_cast<unsigned long long>(total), ms.front(), ms[ms.size() / 2]);
    }

    guard.reset();
    io.stop();
    for (auto& t : threads)
        t.join();
    if (remove_after)
        fs::remove_all(work);
    return 0;
}

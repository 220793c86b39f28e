// Prepares a server's data folder for the resolve benchmark and times the
// library search alone.
//   resolve_bench MEDIA_DIR DATA_DIR QUERIES_OUT TOKEN
// Scans MEDIA_DIR into DATA_DIR, stores a probe for every file (a 1080p
// H.264/AAC MKV), adds a device whose bearer token is TOKEN, writes one
// resolve request target per line to QUERIES_OUT (films by name and year,
// episodes by season and episode, anime by season 1 and the absolute number,
// as a television asks for them), to QUERIES_OUT.absent works the library
// lacks and to QUERIES_OUT.numbered anime by the absolute number alone, then
// times find_work over the whole index for each of them.
#include "file_index.hpp"
#include "matching/names.hpp"
#include "probe_parse.hpp"
#include "rescanner.hpp"
#include "roots.hpp"
#include "routes/work_query.hpp"
#include "runtime.hpp"

#include <source_protocol/digest.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
    return out;
}

// Which request to make of a file's work.
enum class Ask {
    present,   // the work as the library holds it
    absent,    // a work of a similar name and an id the library does not have
    numbered,  // an anime episode by its absolute number alone (every episode is a candidate)
};

// The request a television sends for the work this file holds; "" when the
// path gives no name to ask for, or the file is not of the kind asked for.
std::string query_for(const velta::MediaFile& f, size_t n, Ask ask) {
    const bool miss = ask == Ask::absent;
    const velta::FileReading& r = f.reading;
    const std::vector<std::string>* names = &r.reading.names;
    if (names->empty() && r.show)
        names = &r.show->names;
    if (names->empty())
        return "";
    // The work's own id when the library knows it (an .nfo), else one it does not.
    const uint64_t id = miss ? 900000000 + n : r.tmdb_id.value_or(f.nfo_id.value_or(100000 + n));
    const std::string title = miss ? names->front() + " zz" : names->front();
    std::string q = "tmdb_id=" + std::to_string(id) + "&title=" + form_encode(title);
    const bool anime = r.looks_tv && r.absolute && !r.season;
    if (ask == Ask::numbered) {
        if (!anime)
            return "";
        q += "&type=tv&absolute_episode=" + std::to_string(*r.absolute);
    } else if (r.looks_tv && r.season && r.episode) {
        q += "&type=tv&season=" + std::to_string(*r.season) +
             "&episode=" + std::to_string(*r.episode);
    } else if (anime) {
        // TMDB numbers such a series as one season; the absolute number finds the file.
        q += "&type=tv&season=1&episode=" + std::to_string(*r.absolute) +
             "&absolute_episode=" + std::to_string(*r.absolute);
    } else if (r.looks_tv) {
        return "";
    } else if (!r.reading.years.empty()) {
        q += "&year=" + std::to_string(r.reading.years.front());
    }
    return q + "&ui_lang=ru";
}

velta::ProbeInfo bench_probe() {
    velta::ProbeInfo p;
    p.container = velta::Container::mkv;
    p.video = velta::VideoTrack{"h264", 1080, 1920, 8, std::nullopt, 23.976};
    p.audio = {velta::AudioTrack{"aac", "rus", 6, true}, velta::AudioTrack{"ac3", "eng", 6, false}};
    p.duration_sec = 2700.0;
    p.chapters = {{0, 90, "Intro"}, {90, 2580, "Chapter 2"}, {2580, 2700, "Chapter 3"}};
    return p;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[at];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: resolve_bench MEDIA_DIR DATA_DIR QUERIES_OUT TOKEN\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path media = argv[1], data = argv[2], queries_out = argv[3];
    const std::string token = argv[4];
    fs::create_directories(data);

    std::shared_ptr<velta::WorkPool> work =
        velta::WorkPool::start(velta::RuntimeSizes::for_this_process().work_threads).value();
    auto store = velta::Store::open(data).value();
    auto roots = velta::MediaRoots::open(store, {media}).value();
    auto index = velta::FileIndex::open(store, work).value();
    auto rescanner = std::make_shared<velta::Rescanner>(store, work, roots, index);

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&io] { io.run(); });
    auto scanned = boost::asio::co_spawn(io, rescanner->rescan(), boost::asio::use_future).get();
    guard.reset();
    io.stop();
    for (auto& t : threads)
        t.join();
    if (!scanned) {
        std::fprintf(stderr, "scan: %s\n", scanned.error().message.c_str());
        return 1;
    }
    const auto files = index->files();

    const std::string info = velta::probe_info_json(bench_probe());
    auto write = [&](velta::Db& db) -> velta::Result<void> {
        if (auto begun = db.exec("BEGIN"); !begun)
            return begun;
        for (const velta::MediaFile& f : *files) {
            auto row = db.run(
                "INSERT OR REPLACE INTO probes (id, size, mtime, info, version)"
                " VALUES (?1, ?2, ?3, ?4, ?5)",
                f.id, static_cast<int64_t>(f.size), f.mtime, info, velta::kProbeVersion);
            if (!row)
                return velta::fail(row.error());
        }
        auto device = db.run(
            "INSERT OR REPLACE INTO devices (id, label, token_hash, created_at)"
            " VALUES ('bench', 'bench', ?1, 0)",
            source_protocol::sha256_hex(token));
        if (!device)
            return velta::fail(device.error());
        return db.exec("COMMIT");
    };
    if (auto written = store.with_connection(write); !written) {
        std::fprintf(stderr, "write probes: %s\n", written.error().message.c_str());
        return 1;
    }

    // About 2,000 works spread over the library, in a fixed mixed order.
    struct Set {
        Ask ask;
        const char* name;
        const char* suffix;
        std::vector<std::string> queries;
    };
    Set sets[] = {{Ask::present, "present", "", {}},
                  {Ask::absent, "absent", ".absent", {}},
                  {Ask::numbered, "numbered", ".numbered", {}}};
    const size_t step = std::max<size_t>(1, files->size() / 2000);
    for (Set& set : sets) {
        for (size_t i = 0; i < files->size(); i += step)
            if (std::string q = query_for((*files)[i], i, set.ask); !q.empty())
                set.queries.push_back(std::move(q));
        std::ofstream out(queries_out.string() + set.suffix);
        for (const std::string& q : set.queries)
            out << "/api/v1/resolve?" << q << "\n";
    }

    // find_work alone over the index, per request as the server parses it.
    const auto& all = *files;
    const velta::ReadingAt reading_at = [&all](size_t i) -> const velta::FileReading& {
        return all[i].reading;
    };
    std::printf("library: %zu files\n", all.size());
    for (const Set& set : sets) {
        std::vector<double> micros;
        size_t matched = 0, found_files = 0;
        for (int round = 0; round < 3; ++round) {
            for (const std::string& q : set.queries) {
                const auto t0 = Clock::now();
                auto parsed = velta::routes::parse_work(velta::routes::parse_query_map(q));
                const auto found = velta::find_work(all.size(), reading_at, *parsed);
                micros.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                if (round == 0) {
                    matched += found.empty() ? 0 : 1;
                    found_files += found.size();
                }
            }
        }
        double sum = 0;
        for (double m : micros)
            sum += m;
        std::printf(
            "find_work alone, %zu %s queries (%zu match, %.2f files each): mean %.0f us, p50 "
            "%.0f us, p99 %.0f us\n",
            set.queries.size(), set.name, matched,
            matched == 0 ? 0.0 : static_cast<double>(found_files) / static_cast<double>(matched),
            sum / static_cast<double>(micros.size()), percentile(micros, 0.5),
            percentile(micros, 0.99));
    }
    return 0;
}

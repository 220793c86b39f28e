#include "scan.hpp"

#include "clock.hpp"
#include "log.hpp"
#include "roots.hpp"
#include "runtime.hpp"
#include "text.hpp"
#include "wal_checkpointer.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace velta {
namespace {

namespace fs = std::filesystem;

// Rows per write transaction. A commit writes every page its batch touched,
// and ids land on random pages of the id index, so batches of a few hundred
// rows rewrote most of that index at every commit: the bytes written per file
// grew with the library (2.6 KiB at 10,000 files, 5.7 KiB at 100,000). Batches
// that grow with the rows the scan has committed write each page a few times
// in all, and every committed batch is still whole. The cap bounds how long
// one batch holds the connection (about 0.1 s).
constexpr size_t kBatch = 200;
constexpr size_t kMaxBatch = 6400;

// The size of the next batch once `done` rows of this scan are committed:
// 200, 200, 400, 800, ... up to kMaxBatch, always a multiple of kBatch.
size_t next_batch_size(size_t done) {
    return std::clamp(done, kBatch, kMaxBatch);
}

constexpr std::string_view kKnownRows = "SELECT id, root, rel, size, mtime, reading FROM files";
constexpr std::string_view kUpsertFile =
    "INSERT INTO files (id, root, rel, size, mtime, reading, seen_at, first_seen_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
    "ON CONFLICT (id) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, "
    "reading = excluded.reading, seen_at = excluded.seen_at";
constexpr std::string_view kDeleteSidecars = "DELETE FROM sidecars WHERE file_id = ?1";
constexpr std::string_view kInsertSidecar =
    "INSERT INTO sidecars (file_id, n, rel, size, mtime, kind, lang, forced, sdh) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kDeleteFile = "DELETE FROM files WHERE id = ?1";
constexpr std::string_view kRemoveOrphans =
    "DELETE FROM probes WHERE id NOT IN (SELECT id FROM files);"
    "DELETE FROM probe_failures WHERE id NOT IN (SELECT id FROM files);"
    "DELETE FROM sidecars WHERE file_id NOT IN (SELECT id FROM files);";

// Roots made absolute the lexical way, duplicates dropped, order kept.
std::vector<fs::path> absolute_roots(const std::vector<fs::path>& roots) {
    std::vector<fs::path> out;
    for (const auto& r : roots) {
        std::error_code ec;
        fs::path abs = fs::absolute(r, ec);
        if (ec)
            abs = r;
        if (std::find(out.begin(), out.end(), abs) == out.end())
            out.push_back(abs);
    }
    return out;
}

// Whether an unreadable place of a scanned root protects a known file.
bool protected_by(const FileRow& row, const std::vector<Unreadable>& places) {
    for (const auto& p : places) {
        if (p.root != row.root)
            continue;
        if (p.rel.empty() || row.rel == p.rel ||
            (row.rel.size() > p.rel.size() && row.rel.starts_with(p.rel) &&
             row.rel[p.rel.size()] == '/'))
            return true;
    }
    return false;
}

int note_frames(void* out, sqlite3*, const char*, int frames) {
    *static_cast<int*>(out) = frames;
    return SQLITE_OK;
}

// A batch that finds the database locked by another connection waits as long
// as the connection's busy timeout allows, in SQLite's own steps, but a stop
// request ends the wait at once: the batch then fails as busy, having
// committed nothing.
struct BusyWait {
    std::stop_token stop;
    std::chrono::milliseconds timeout{0};
    std::chrono::steady_clock::time_point since;
};

int wait_while_busy(void* arg, int count) {
    static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
    auto& w = *static_cast<BusyWait*>(arg);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0)
        w.since = now;
    const auto left =
        w.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(now - w.since);
    if (w.stop.stop_requested() || left <= std::chrono::milliseconds(0))
        return 0;
    const auto step = std::min(
        left, std::chrono::milliseconds(
                  kSteps[std::min<size_t>(static_cast<size_t>(count), std::size(kSteps) - 1)]));
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, w.stop, step, [] { return false; });
    return w.stop.stop_requested() ? 0 : 1;
}

// Runs one batch transaction. Every batch rewrites pages all over the id and
// (root, rel) indexes, so the WAL is copied back by a checkpointer, made when
// the log first gets long, instead of by SQLite every 1000 pages (which took a
// third of a first scan). Other statements keep SQLite's default.
constexpr int kDefaultCheckpoint = 1000;

// SQLite's page cache while a scan writes, in KiB. The default 2 MiB holds
// too little of the two indexes of a large files table: with each new id
// landing on a random page, most inserts read their page back from the file.
constexpr int64_t kScanCacheKib = 16384;

// What the batches of one scan share: the checkpointer, opened by the first
// batch that leaves a long log, which runs its copies on `work`; and the
// connection's own cache size, put back when the scan ends.
struct Checkpoints {
    WorkPool& work;
    std::unique_ptr<WalCheckpointer> checkpointer;
    std::optional<int64_t> own_cache_size;
};

// Gives the connection the scan's page cache, once per scan; a failure leaves
// the connection's own.
void use_scan_cache(Db& db, Checkpoints& checkpoints) {
    if (checkpoints.own_cache_size)
        return;
    auto own = db.query_one<int64_t>("PRAGMA cache_size");
    if (!own || !*own)
        return;
    if (db.exec("PRAGMA cache_size = " + std::to_string(-kScanCacheKib)))
        checkpoints.own_cache_size = **own;
}

template <class F>
Result<void> batch_transaction(Db& db, Checkpoints& checkpoints, const std::stop_token& stop,
                               F&& body) {
    int frames = 0;
    BusyWait busy{stop, {}, {}};
    std::optional<int> busy_timeout;  // the connection's own, put back after the batch
    if (stop.stop_possible()) {
        if (auto ms = db.query_one<int64_t>("PRAGMA busy_timeout"); ms && *ms) {
            busy_timeout = static_cast<int>(**ms);
            busy.timeout = std::chrono::milliseconds(**ms);
            sqlite3_busy_handler(db.handle(), &wait_while_busy, &busy);
        }
    }
    struct Hook {
        sqlite3* db;
        const std::optional<int>& busy_timeout;
        ~Hook() {  // also when body throws
            sqlite3_wal_autocheckpoint(db, kDefaultCheckpoint);
            if (busy_timeout)
                sqlite3_busy_timeout(db, *busy_timeout);
        }
    } hook{db.handle(), busy_timeout};
    use_scan_cache(db, checkpoints);
    sqlite3_wal_hook(db.handle(), &note_frames, &frames);
    auto done = with_transaction(db, std::forward<F>(body));
    auto& checkpointer = checkpoints.checkpointer;
    if (frames >= WalCheckpointer::kStartFrames && !checkpointer) {
        if (auto opened = WalCheckpointer::open(db, checkpoints.work))
            checkpointer = std::move(*opened);
        else
            (void)sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                            nullptr, nullptr);
    }
    if (checkpointer)
        checkpointer->after_commit(db, frames);
    return done;
}

Result<void> write_batch(Db& db, Checkpoints& checkpoints, const std::stop_token& stop,
                         const std::vector<const SeenFile*>& batch, int64_t now) {
    return batch_transaction(db, checkpoints, stop, [&](Db& tx) -> Result<void> {
        auto upsert = tx.prepare(kUpsertFile);
        auto clear = tx.prepare(kDeleteSidecars);
        auto insert = tx.prepare(kInsertSidecar);
        if (!upsert)
            return fail(upsert.error());
        if (!clear)
            return fail(clear.error());
        if (!insert)
            return fail(insert.error());
        for (const SeenFile* f : batch) {
            auto r = upsert->run(f->id, f->root, f->rel, static_cast<int64_t>(f->size), f->mtime,
                                 f->reading_text(), now, now);
            if (!r)
                return fail(r.error());
            if (auto c = clear->run(f->id); !c)
                return fail(c.error());
            for (const auto& s : f->sidecars) {
                auto i = insert->run(f->id, s.n, s.rel, static_cast<int64_t>(s.size), s.mtime,
                                     std::string(subs::sidecar_kind_text(s.kind)), s.lang,
                                     static_cast<int64_t>(s.forced), static_cast<int64_t>(s.sdh));
                if (!i)
                    return fail(i.error());
            }
        }
        return {};
    });
}

Result<void> delete_batch(Db& db, Checkpoints& checkpoints, const std::stop_token& stop,
                          const std::vector<std::string>& batch) {
    return batch_transaction(db, checkpoints, stop, [&](Db& tx) -> Result<void> {
        auto del = tx.prepare(kDeleteFile);
        if (!del)
            return fail(del.error());
        for (const auto& id : batch)
            if (auto r = del->run(id); !r)
                return fail(r.error());
        return {};
    });
}

// Lets other tasks run between batches.
Task<void> yield_now() {
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
}

Fail stopped() {
    return fail(std::string(kScanStopped));
}

}  // namespace

void log_scan_outcome(std::string_view label, const Result<ScanResult>& result) {
    const std::string head = "scan (" + std::string(label) + ")";
    if (result)
        log_info(head + ": " + std::to_string(result->total) + " files, " +
                 std::to_string(result->new_files) + " new, " + std::to_string(result->gone) +
                 " gone");
    else
        log_error(head + " failed: " + result.error().message);
}

Sha256 sha256_joined(std::string_view a, std::string_view b) {
    // The digest fetched once and a context per thread: the one-shot SHA256()
    // fetches the algorithm on every call, behind a lock all walk threads share.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    struct CtxFree {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    Sha256 out{};
    static constexpr char zero = '\0';
    unsigned int size = 0;
    if (md != nullptr && ctx && EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
        EVP_DigestUpdate(ctx.get(), a.data(), a.size()) == 1 &&
        EVP_DigestUpdate(ctx.get(), &zero, 1) == 1 &&
        EVP_DigestUpdate(ctx.get(), b.data(), b.size()) == 1 &&
        EVP_DigestFinal_ex(ctx.get(), out.data(), &size) == 1)
        return out;
    std::string input;
    input.reserve(a.size() + 1 + b.size());
    input.append(a);
    input.push_back('\0');
    input.append(b);
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data());
    return out;
}

std::string file_id(std::string_view root_text, std::string_view rel) {
    const Sha256 digest = sha256_joined(root_text, rel);
    // The first 8 bytes as 16 hex digits.
    return hex_encode(std::span<const unsigned char>(digest.data(), 8));
}

bool is_video_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    auto ext = to_lower_ascii(name.substr(dot + 1));
    // m2ts and mts are MPEG-TS as camcorders and Blu-ray write it.
    static const std::unordered_set<std::string> kVideo = {"mkv", "mp4", "m4v",  "webm", "avi",
                                                           "mov", "ts",  "m2ts", "mts"};
    return kVideo.contains(ext);
}

bool is_skipped_dir(std::string_view name) {
    auto lower = to_lower_ascii(name);
    return lower == "@eadir" || lower == "#recycle" || lower == "$recycle.bin" ||
           lower == "system volume information" || lower == "lost+found";
}

Result<void> for_each_file_row(Db& db, const std::function<bool(FileRow&&)>& take) {
    auto stmt = db.prepare(kKnownRows);
    if (!stmt)
        return fail(stmt.error());
    while (true) {
        auto row = stmt->step();
        if (!row)
            return fail(row.error());
        if (!*row)
            return {};
        if (!take({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                   static_cast<uint64_t>(stmt->column_int64(3)), stmt->column_int64(4),
                   stmt->column_text(5)}))
            return {};
    }
}

Result<std::vector<FileRow>> load_file_rows(Db& db) {
    std::vector<FileRow> rows;
    auto done = for_each_file_row(db, [&rows](FileRow&& row) {
        rows.push_back(std::move(row));
        return true;
    });
    if (!done)
        return fail(done.error());
    return rows;
}

Result<KnownRows> load_known_rows(Db& db, std::stop_token stop) {
    KnownRows known;
    auto done = for_each_file_row(db, [&](FileRow&& row) {
        if (stop.stop_requested())
            return false;
        known.rows.push_back(std::move(row));
        return true;
    });
    if (!done)
        return fail(done.error());
    if (stop.stop_requested())
        return stopped();
    known.by_id.reserve(known.rows.size());
    for (size_t i = 0; i < known.rows.size(); ++i)
        known.by_id.emplace(known.rows[i].id, i);
    return known;
}

namespace {

// Stops the walk's threads and waits for them, off the scheduler's threads.
Task<void> end_walk(WalkReader& reader) {
    auto stop = [&reader] { reader.stop(); };
    co_await run_blocking(std::move(stop));
}

Task<Result<ScanResult>> scan_files(Store store, WorkPool& work, std::vector<fs::path> roots,
                                    std::function<void(uint64_t)> on_count,
                                    Checkpoints& checkpoints, std::stop_token stop) {
    roots = absolute_roots(roots);

    // The known rows load on this blocking thread while the walk lists the
    // first folders on the work pool: the listing does not need them.
    Result<KnownRows> known = fail(std::string("known rows not loaded"));
    auto walk = [&]() -> Result<std::unique_ptr<WalkReader>> {
        const std::function<const KnownRows*()> rows = [&]() -> const KnownRows* {
            try {
                known =
                    store.with_connection([&stop](Db& db) { return load_known_rows(db, stop); });
            } catch (const std::exception& e) {
                known = fail("db task failed: " + std::string(e.what()));
            }
            return known ? &*known : nullptr;
        };
        return WalkReader::start(work, roots, rows, on_count, stop);
    };
    auto started = co_await run_blocking(std::move(walk));
    if (!started)
        co_return fail(started.error());
    std::unique_ptr<WalkReader> reader = std::move(*started);
    if (!known) {
        co_await end_walk(*reader);
        co_return fail(known.error());
    }

    // Files are taken as they are read and written in batches meanwhile; the
    // batches are the same as after reading everything.
    const int64_t now = now_ms();
    std::vector<const SeenFile*> to_write;
    std::vector<char> still_there(known->rows.size(), 0);
    ScanResult result;
    size_t taken = 0, written = 0;
    bool all_taken = false;
    while (true) {
        if (!all_taken) {
            auto wait = [&reader, want = taken + 1] { return reader->wait_read(want); };
            const WalkReader::Read ready = co_await run_blocking(std::move(wait));
            if (stop.stop_requested()) {
                // What was read is not the whole walk: nothing more is written,
                // and nothing unseen counts as gone.
                co_await end_walk(*reader);
                co_return stopped();
            }
            for (; taken < ready.count; ++taken) {
                const SeenFile& f = reader->file(taken);
                auto it = known->by_id.find(f.id);
                if (it == known->by_id.end()) {
                    ++result.new_files;
                    to_write.push_back(&f);
                    continue;
                }
                still_there[it->second] = 1;
                const FileRow& row = known->rows[it->second];
                if (row.size != f.size || row.mtime != f.mtime || row.reading != f.reading_text())
                    to_write.push_back(&f);
            }
            all_taken = ready.all;
            if (all_taken && reader->failure())
                co_return fail(*reader->failure());
        }
        while (to_write.size() - written >= next_batch_size(written) ||
               (all_taken && written < to_write.size())) {
            if (stop.stop_requested()) {
                co_await end_walk(*reader);
                co_return stopped();
            }
            const size_t end = std::min(written + next_batch_size(written), to_write.size());
            std::vector<const SeenFile*> batch(
                to_write.begin() + static_cast<std::ptrdiff_t>(written),
                to_write.begin() + static_cast<std::ptrdiff_t>(end));
            auto op = [&checkpoints, &stop, batch = std::move(batch), now](Db& db) {
                return write_batch(db, checkpoints, stop, batch, now);
            };
            auto done = co_await store.run_blocking(op);
            if (!done) {
                co_await end_walk(*reader);
                if (stop.stop_requested())
                    co_return stopped();  // it may have given up waiting for a lock
                co_return fail(done.error());
            }
            written = end;
            co_await yield_now();
        }
        if (all_taken)
            break;
    }
    result.total = taken;

    // The walk has ended: every known file it did not see is gone, unless an
    // unreadable place covers it. A stop from here on leaves gone rows for the
    // next scan.
    std::unordered_set<std::string> scanned_roots;
    for (const auto& r : roots)
        scanned_roots.insert(root_text(r));
    // A root that lists nothing at all while files are known under it is
    // taken for an unplugged disk or an absent share (its bare mount point):
    // its files are kept, as for an unreadable root, until it is back.
    std::unordered_map<std::string, size_t> offline;  // root text → files kept
    for (const auto& r : reader->empty_roots())
        offline.emplace(r, 0);
    std::vector<std::string> gone;
    for (size_t i = 0; i < known->rows.size(); ++i) {
        const FileRow& row = known->rows[i];
        if (still_there[i])
            continue;
        if (scanned_roots.contains(row.root)) {
            if (auto it = offline.find(row.root); it != offline.end()) {
                ++it->second;
                continue;
            }
            if (protected_by(row, reader->unreadable()))
                continue;
        }
        gone.push_back(row.id);
    }
    for (const auto& r : reader->empty_roots()) {
        if (const size_t kept = offline[r]; kept > 0)
            log_info("scan: " + r + " is empty or offline; keeping " + std::to_string(kept) +
                     " files");
    }
    result.gone = gone.size();
    result.written = to_write.size();

    for (size_t i = 0, size = kBatch; i < gone.size(); i += size) {
        if (stop.stop_requested())
            co_return stopped();
        size = next_batch_size(i);
        std::vector<std::string> batch(
            gone.begin() + static_cast<std::ptrdiff_t>(i),
            gone.begin() + static_cast<std::ptrdiff_t>(std::min(i + size, gone.size())));
        auto op = [&checkpoints, &stop, batch = std::move(batch)](Db& db) {
            return delete_batch(db, checkpoints, stop, batch);
        };
        auto deleted = co_await store.run_blocking(op);
        if (!deleted)
            co_return stop.stop_requested() ? stopped() : fail(deleted.error());
        co_await yield_now();
    }
    if (stop.stop_requested())
        co_return stopped();
    auto orphans = [](Db& db) { return db.exec(kRemoveOrphans); };
    auto removed = co_await store.run_blocking(orphans);
    if (!removed)
        co_return fail(removed.error());
    co_return result;
}

}  // namespace

Task<Result<ScanResult>> scan(Store store, WorkPool& work, std::vector<fs::path> roots,
                              std::function<void(uint64_t)> on_count, std::stop_token stop) {
    Checkpoints checkpoints{work, nullptr, std::nullopt};
    auto result = co_await scan_files(store, work, std::move(roots), std::move(on_count),
                                      checkpoints, std::move(stop));
    // Waits for a copy still running, off the scheduler's threads.
    auto close = [&checkpoints] { checkpoints.checkpointer.reset(); };
    co_await run_blocking(std::move(close));
    if (checkpoints.own_cache_size) {
        // The pages beyond the connection's own cache are freed here.
        auto restore = [own = *checkpoints.own_cache_size](Db& db) {
            return db.exec("PRAGMA cache_size = " + std::to_string(own));
        };
        (void)co_await store.run_blocking(restore);
    }
    co_return result;
}

}  // namespace velta

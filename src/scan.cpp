#include "scan.hpp"

#include "clock.hpp"
#include "matching/reading_json.hpp"
#include "roots.hpp"
#include "text.hpp"

#include <openssl/sha.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

namespace velta {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr size_t kBatch = 200;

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
bool protected_by(const KnownRow& row, const std::vector<Unreadable>& places) {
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

Result<void> write_batch(Db& db, const std::vector<const SeenFile*>& batch, int64_t now) {
    return with_transaction(db, [&](Db& tx) -> Result<void> {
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
                                 f->reading, now, now);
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

Result<void> delete_batch(Db& db, const std::vector<std::string>& batch) {
    return with_transaction(db, [&](Db& tx) -> Result<void> {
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

}  // namespace

std::string file_id(std::string_view root_text, std::string_view rel) {
    std::string input;
    input.reserve(root_text.size() + 1 + rel.size());
    input.append(root_text);
    input.push_back('\0');
    input.append(rel);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

bool is_video_name(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return false;
    auto ext = to_lower_ascii(name.substr(dot + 1));
    static const std::unordered_set<std::string> kVideo = {"mkv", "mp4", "m4v", "webm",
                                                           "avi", "mov", "ts"};
    return kVideo.contains(ext);
}

bool is_skipped_dir(std::string_view name) {
    auto lower = to_lower_ascii(name);
    return lower == "@eadir" || lower == "#recycle" || lower == "$recycle.bin" ||
           lower == "system volume information" || lower == "lost+found";
}

std::string stored_reading_json(const StoredReading& r) {
    Json j;
    j["file"] = to_json_value(r.file);
    j["nfo"] = r.nfo;
    j["nfoId"] = r.nfo_id ? Json(*r.nfo_id) : Json(nullptr);
    if (r.nfo_kind)
        j["nfoKind"] = to_json_value(*r.nfo_kind);
    if (r.nfo_read)
        j["nfoRead"] = *r.nfo_read;
    if (r.subs)
        j["subs"] = *r.subs;
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<StoredReading> parse_stored_reading(std::string_view text) {
    auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return fail(ErrorKind::invalid, "reading: not a JSON object");
    auto file = j.find("file");
    if (file == j.end())
        return fail(ErrorKind::invalid, "reading: missing file");
    auto reading = file_reading_from_json(*file);
    if (!reading)
        return fail(reading.error());
    StoredReading out;
    out.file = std::move(*reading);
    auto bad = [] { return fail(ErrorKind::invalid, "reading: wrong type"); };
    if (auto it = j.find("nfo"); it != j.end()) {
        if (!it->is_string())
            return bad();
        out.nfo = it->get<std::string>();
    }
    if (auto it = j.find("nfoId"); it != j.end() && !it->is_null()) {
        if (!it->is_number_unsigned())
            return bad();
        out.nfo_id = it->get<uint64_t>();
    }
    if (auto it = j.find("nfoKind"); it != j.end() && !it->is_null()) {
        auto kind = work_kind_from_json(*it);
        if (!kind)
            return fail(kind.error());
        out.nfo_kind = *kind;
    }
    if (auto it = j.find("nfoRead"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer())
            return bad();
        out.nfo_read = it->get<int64_t>();
    }
    if (auto it = j.find("subs"); it != j.end() && !it->is_null()) {
        if (!it->is_string())
            return bad();
        out.subs = it->get<std::string>();
    }
    return out;
}

std::optional<StoredNfo> parse_stored_nfo(std::string_view text) {
    // The members after "file" start at the first top-level ',"nfo":'. A string
    // inside the file reading cannot hold that text: its quotes are escaped.
    auto at = text.find(",\"nfo\":");
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string tail = "{";
    tail.append(text.substr(at + 1));
    auto j = Json::parse(tail, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    StoredNfo out;
    if (auto it = j.find("nfo"); it != j.end() && it->is_string())
        out.signature = it->get<std::string>();
    if (auto it = j.find("nfoId"); it != j.end() && it->is_number_unsigned())
        out.id = it->get<uint64_t>();
    if (auto it = j.find("nfoKind"); it != j.end()) {
        if (auto kind = work_kind_from_json(*it))
            out.kind = *kind;
    }
    if (auto it = j.find("nfoRead"); it != j.end() && it->is_number_integer())
        out.read_version = it->get<int64_t>();
    return out;
}

Result<std::vector<FileRow>> load_file_rows(Db& db) {
    auto stmt = db.prepare(kKnownRows);
    if (!stmt)
        return fail(stmt.error());
    std::vector<FileRow> rows;
    while (true) {
        auto row = stmt->step();
        if (!row)
            return fail(row.error());
        if (!*row)
            break;
        rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                        static_cast<uint64_t>(stmt->column_int64(3)), stmt->column_int64(4),
                        stmt->column_text(5)});
    }
    return rows;
}

Task<Result<ScanResult>> scan(Store store, std::vector<fs::path> roots,
                              std::function<void(uint64_t)> on_count) {
    roots = absolute_roots(roots);

    auto load = [](Db& db) -> Result<std::unordered_map<std::string, KnownRow>> {
        auto rows = load_file_rows(db);
        if (!rows)
            return fail(rows.error());
        std::unordered_map<std::string, KnownRow> known;
        known.reserve(rows->size());
        for (auto& r : *rows)
            known.emplace(std::move(r.id), KnownRow{std::move(r.root), std::move(r.rel), r.size,
                                                    r.mtime, std::move(r.reading)});
        return known;
    };
    auto known = co_await store.run_blocking(std::move(load));
    if (!known)
        co_return fail(known.error());

    auto walk = [&roots, &known, &on_count] { return walk_roots(roots, *known, on_count); };
    WalkResult walked = co_await run_blocking(std::move(walk));

    // What changed.
    std::vector<const SeenFile*> to_write;
    std::unordered_set<std::string> seen_ids;
    ScanResult result;
    result.total = walked.seen.size();
    for (const auto& f : walked.seen) {
        seen_ids.insert(f.id);
        auto it = known->find(f.id);
        if (it == known->end()) {
            ++result.new_files;
            to_write.push_back(&f);
        } else if (it->second.size != f.size || it->second.mtime != f.mtime ||
                   it->second.reading != f.reading) {
            to_write.push_back(&f);
        }
    }
    std::unordered_set<std::string> scanned_roots;
    for (const auto& r : roots)
        scanned_roots.insert(root_text(r));
    std::vector<std::string> gone;
    for (const auto& [id, row] : *known) {
        if (seen_ids.contains(id))
            continue;
        if (scanned_roots.contains(row.root) && protected_by(row, walked.unreadable))
            continue;
        gone.push_back(id);
    }
    result.gone = gone.size();
    result.written = to_write.size();

    const int64_t now = now_ms();
    for (size_t i = 0; i < to_write.size(); i += kBatch) {
        std::vector<const SeenFile*> batch(
            to_write.begin() + static_cast<std::ptrdiff_t>(i),
            to_write.begin() + static_cast<std::ptrdiff_t>(std::min(i + kBatch, to_write.size())));
        auto op = [batch = std::move(batch), now](Db& db) { return write_batch(db, batch, now); };
        auto written = co_await store.run_blocking(std::move(op));
        if (!written)
            co_return fail(written.error());
        co_await yield_now();
    }
    for (size_t i = 0; i < gone.size(); i += kBatch) {
        std::vector<std::string> batch(
            gone.begin() + static_cast<std::ptrdiff_t>(i),
            gone.begin() + static_cast<std::ptrdiff_t>(std::min(i + kBatch, gone.size())));
        auto op = [batch = std::move(batch)](Db& db) { return delete_batch(db, batch); };
        auto deleted = co_await store.run_blocking(std::move(op));
        if (!deleted)
            co_return fail(deleted.error());
        co_await yield_now();
    }
    auto orphans = [](Db& db) { return db.exec(kRemoveOrphans); };
    auto removed = co_await store.run_blocking(std::move(orphans));
    if (!removed)
        co_return fail(removed.error());
    co_return result;
}

}  // namespace velta

/*
 * Keeps one row per file in the identities table and turns rows into Identity values and back.
 * Writing goes from keep_identities through one transaction into keep_all, which runs the same
 * upsert for each identity; reading joins rows to their files and passes them through identity_of,
 * which may drop one. A row counts only while its size and mtime equal those in the files table,
 * so a changed file stops appearing without its row being deleted. The SQL runs in jobs handed to
 * the store's run_blocking.
 */
#include "tmdb/identities.hpp"

#include <tuple>
#include <utility>

namespace velta::tmdb {
namespace {

constexpr std::string_view kForgetGone =
    "DELETE FROM identities WHERE file_id NOT IN (SELECT id FROM files)";

constexpr std::string_view kCurrentIdentities =
    "SELECT i.file_id, i.size, i.mtime, i.kind, i.tmdb_id, i.source, i.checked_at "
    "FROM identities i JOIN files f ON f.id = i.file_id AND f.size = i.size "
    "AND f.mtime = i.mtime";

// The WHERE protects a stored manual row. Say it holds size 100 and mtime 5: a search result with
// the same 100 and 5 fails all four tests, so the row stays and the statement still succeeds. With
// size 120 the third test holds and the row is replaced.
constexpr std::string_view kKeepIdentity =
    "INSERT INTO identities (file_id, size, mtime, kind, tmdb_id, source, checked_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT (file_id) DO UPDATE SET size = excluded.size, mtime = excluded.mtime, "
    "kind = excluded.kind, tmdb_id = excluded.tmdb_id, source = excluded.source, "
    "checked_at = excluded.checked_at "
    "WHERE excluded.source = 'manual' OR identities.source != 'manual' "
    "OR identities.size != excluded.size OR identities.mtime != excluded.mtime";

using Row = std::tuple<std::string, std::int64_t, std::int64_t, std::optional<std::string>,
                       std::optional<std::int64_t>, std::string, std::int64_t>;

// Row must list its columns in the order kCurrentIdentities selects them. It is taken by value so
// that file_id can be moved out.
std::optional<Identity> identity_of(Row row) {
    auto& [file_id, size, mtime, kind, tmdb_id, source, checked_at] = row;
    auto parsed = parse_source(source);
    if (!parsed || size < 0)
        return std::nullopt;
    Identity out;
    out.file_id = std::move(file_id);
    out.size = static_cast<std::uint64_t>(size);
    out.mtime = mtime;
    out.checked_at = checked_at;
    out.source = *parsed;
    // A null or unknown kind leaves out.kind empty but keeps the row.
    if (kind == "movie")
        out.kind = WorkKind::movie;
    else if (kind == "tv")
        out.kind = WorkKind::tv;
    // A null id is how keep_all stores "not found". A negative one is read the same way, so the
    // cast cannot turn it into a huge id.
    if (tmdb_id && *tmdb_id >= 0) {
        out.found = true;
        out.tmdb_id = static_cast<std::uint64_t>(*tmdb_id);
    }
    return out;
}

Result<void> keep_all(Db& db, const std::vector<Identity>& identities) {
    auto keep = db.prepare(kKeepIdentity);
    if (!keep)
        return fail(keep.error());
    for (const Identity& i : identities) {
        std::optional<std::string_view> kind;
        if (i.kind)
            kind = kind_text(*i.kind);
        std::optional<std::int64_t> id;
        if (i.found)
            id = static_cast<std::int64_t>(i.tmdb_id);
        // The first failure ends the loop and reaches with_transaction as an error, not as a
        // partly kept batch.
        if (auto ran = keep->run(i.file_id, static_cast<std::int64_t>(i.size), i.mtime, kind, id,
                                 source_text(i.source), i.checked_at);
            !ran)
            return fail(ran.error());
    }
    return {};
}

}  // namespace

std::string_view source_text(IdentitySource source) {
    switch (source) {
        case IdentitySource::exact:
            return "exact";
        case IdentitySource::search:
            return "search";
        case IdentitySource::manual:
            return "manual";
        case IdentitySource::none:
            break;
    }
    return "none";
}

std::optional<IdentitySource> parse_source(std::string_view text) {
    // Searching through source_text keeps both directions in step. A source missing from this list
    // would be written but dropped again on reading.
    for (auto s : {IdentitySource::exact, IdentitySource::search, IdentitySource::manual,
                   IdentitySource::none}) {
        if (source_text(s) == text)
            return s;
    }
    return std::nullopt;
}

std::string_view kind_text(WorkKind kind) {
    return kind == WorkKind::tv ? "tv" : "movie";
}

Task<Result<void>> forget_gone(const Store& store) {
    auto job = [](Db& db) -> Result<void> {
        if (auto ran = db.run(kForgetGone); !ran)
            return fail(ran.error().context("forget gone identities"));
        return {};
    };
    co_return co_await store.run_blocking(job);
}

Task<Result<std::vector<Identity>>> current_identities(const Store& store) {
    auto job = [](Db& db) -> Result<std::vector<Identity>> {
        auto rows = db.query_all<Row>(kCurrentIdentities);
        if (!rows)
            return fail(rows.error().context("read identities"));
        std::vector<Identity> out;
        out.reserve(rows->size());
        for (Row& row : *rows) {
            if (auto i = identity_of(std::move(row)))
                out.push_back(std::move(*i));
        }
        return out;
    };
    co_return co_await store.run_blocking(job);
}

Task<Result<void>> keep_identities(const Store& store, std::vector<Identity> identities) {
    if (identities.empty())
        co_return Result<void>();
    // The reference stays valid because the vector is a coroutine parameter, alive in the frame
    // until the awaited job is done.
    auto job = [&identities](Db& db) -> Result<void> {
        auto kept = with_transaction(db, [&](Db& d) { return keep_all(d, identities); });
        if (!kept)
            return fail(kept.error().context("keep identities"));
        return {};
    };
    co_return co_await store.run_blocking(job);
}

}  // namespace velta::tmdb

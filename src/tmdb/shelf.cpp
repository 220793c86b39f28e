/*
 * Answers the owner's requests about identification and runs its background pass. Progress and
 * titles come from SQL over identities joined with files; a pasted link or a new key is tried
 * against TMDB first, and identities or the key are stored only after a successful answer. The
 * pass and the owner's requests share the HTTP state, the key row and the stall time: a good
 * answer to a request clears the stall, and a changed key kicks the round. Shelf::create must
 * build the object, since the constructor alone leaves it without a round.
 */
#include "tmdb/shelf.hpp"

#include "clock.hpp"
#include "log.hpp"
#include "matching/regex.hpp"
#include "text.hpp"
#include "tmdb/identities.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace velta::tmdb {
namespace {

using nlohmann::ordered_json;

// Measured before trimming, so blanks around a pasted address count towards the limit.
constexpr std::size_t kMaxLinkBytes = 500;

constexpr std::string_view kBadEnvKey =
    "HOME_SERVER_TMDB_KEY is not a TMDB key: a v3 API key (32 characters) or a v4 read token";

constexpr std::string_view kCountFiles = "SELECT COUNT(*) FROM files";
// An identity is current only while the size and mtime recorded with it equal those of the file's
// row. A file that changed falls out of this join and shows up as pending; the queries below use
// the same join.
constexpr std::string_view kCountCurrent =
    "SELECT COUNT(*) FROM identities i JOIN files f ON f.id = i.file_id AND f.size = i.size "
    "AND f.mtime = i.mtime";
// A current row without a TMDB id counts in kCountCurrent but not here, so a file can be neither
// pending nor identified.
constexpr std::string_view kCountIdentified =
    "SELECT COUNT(*) FROM identities i JOIN files f ON f.id = i.file_id AND f.size = i.size "
    "AND f.mtime = i.mtime WHERE i.tmdb_id IS NOT NULL";
// status() relies on this order: the first file it meets of a series creates the entry, which is
// therefore the newest.
constexpr std::string_view kUnidentified =
    "SELECT f.id FROM identities i JOIN files f ON f.id = i.file_id AND f.size = i.size "
    "AND f.mtime = i.mtime WHERE i.source = 'none' ORDER BY f.mtime DESC";
// One row per work, dated by its most recently first-seen file, so a new episode moves its series
// to the top. The id orders titles of one kind with equal added_at, which keeps them from trading
// places between pages.
constexpr std::string_view kTitles =
    "SELECT i.kind, i.tmdb_id, MAX(f.first_seen_at) AS added_at FROM identities i "
    "JOIN files f ON f.id = i.file_id AND f.size = i.size AND f.mtime = i.mtime "
    "WHERE i.tmdb_id IS NOT NULL AND i.kind IN ('movie', 'tv') "
    "GROUP BY i.kind, i.tmdb_id ORDER BY added_at DESC, i.tmdb_id DESC LIMIT ?1 OFFSET ?2";

// Digits are ASCII on purpose: \d would take other scripts' digits too.
const Regex& link_pattern() {
    // Group 1 is the kind and group 2 the id. The closing alternative demands the end or a
    // delimiter after the digits, so "tv/1399-name" yields 1399, while a ten-digit number fails
    // instead of being cut to nine.
    static const Regex re(
        "(?i)^(?:https?://)?(?:www\\.)?themoviedb\\.org/(?:[a-z]{2}(?:-[a-z]{2})?/)?"
        "(movie|tv)/([0-9]{1,9})(?:$|[-/?#])");
    return re;
}

// With the replace handler, invalid UTF-8, which a file name may hold, becomes U+FFFD; the default
// handler would throw. An indent of -1 keeps the text on one line.
std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Parsed back into a value so that the status nests as an object; inserted as text it would become
// a quoted string.
ordered_json key_status_value(const KeyStatus& status) {
    return ordered_json::parse(key_status_json(status));
}

// The year of a "YYYY-MM-DD" date whose first four characters are digits.
std::optional<std::uint16_t> year_of(const nlohmann::json& body, const char* member) {
    auto it = body.find(member);
    if (it == body.end() || !it->is_string())
        return std::nullopt;
    const std::string& date = it->get_ref<const std::string&>();
    if (date.size() < 4)
        return std::nullopt;
    std::uint16_t year = 0;
    // The end check refuses a partial number: "2008-07-18" gives 2008, but "20a8" stops after "20"
    // and gives nothing.
    auto [end, ec] = std::from_chars(date.data(), date.data() + 4, year);
    if (ec != std::errc{} || end != date.data() + 4)
        return std::nullopt;
    return year;
}

// The work's own name: "title" for a film and "name" for a series, else the
// other one; none when both are missing or empty.
std::optional<std::string> title_of(const nlohmann::json& body, WorkKind kind) {
    const char* first = kind == WorkKind::tv ? "name" : "title";
    const char* second = kind == WorkKind::tv ? "title" : "name";
    for (const char* member : {first, second}) {
        auto it = body.find(member);
        if (it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return std::nullopt;
}

// The file name of `rel` and the name of the folder holding it.
std::pair<std::string, std::optional<std::string>> name_and_folder(std::string_view rel) {
    // "Shows/Dark/S01E01.mkv" gives "S01E01" and "Dark"; "film.mkv" gives "film" and no folder.
    const auto slash = rel.rfind('/');
    std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    std::optional<std::string> folder;
    if (slash != std::string_view::npos) {
        std::string_view parent = rel.substr(0, slash);
        const auto up = parent.rfind('/');
        folder = std::string(up == std::string_view::npos ? parent : parent.substr(up + 1));
    }
    // The difference counts the dot too: "film.webm" has 9 - 4 = 5 and loses its extension,
    // "Movie.Extended" has 14 - 5 = 9 and stays whole. A dot in first place is kept, as cutting
    // there would leave an empty name.
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= 5)
        name = name.substr(0, dot);
    return {std::string(name), std::move(folder)};
}

// What status() takes from the database in one visit. The unidentified ids are not capped here,
// because grouping by series has to see them all.
struct Counts {
    std::int64_t files = 0;
    std::int64_t current = 0;
    std::int64_t identified = 0;
    std::vector<std::string> unidentified;
};

// The first failing query ends the reading with its error, so a caller gets complete counts or
// none.
Result<Counts> read_counts(Db& db) {
    Counts out;
    auto count = [&db](std::string_view sql, std::int64_t& into) -> Result<void> {
        auto n = db.query_one<std::int64_t>(sql);
        if (!n)
            return fail(n.error().context("shelf status"));
        into = n->value_or(0);
        return {};
    };
    if (auto c = count(kCountFiles, out.files); !c)
        return fail(c.error());
    if (auto c = count(kCountCurrent, out.current); !c)
        return fail(c.error());
    if (auto c = count(kCountIdentified, out.identified); !c)
        return fail(c.error());
    auto ids = db.query_all<std::string>(kUnidentified);
    if (!ids)
        return fail(ids.error().context("shelf status"));
    out.unidentified = std::move(*ids);
    return out;
}

// Keeps a negative number from wrapping: a difference of 3 - 4 becomes 0, not a huge unsigned
// value.
std::uint64_t unsigned_of(std::int64_t n) {
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::optional<LinkTarget> parse_link(std::string_view text) {
    if (text.size() > kMaxLinkBytes)
        return std::nullopt;
    const std::string_view trimmed = trim(text);
    auto m = link_pattern().search(trimmed);
    if (!m)
        return std::nullopt;
    // The pattern ignores case but captures the text as typed, so "TV" must be lowered before it
    // is compared.
    const std::string kind = to_lower(m->str(1));
    std::uint64_t id = 0;
    const std::string_view digits = m->str(2);
    // The result needs no check: the pattern let through 1 to 9 ASCII digits, at most 999999999.
    std::from_chars(digits.data(), digits.data() + digits.size(), id);
    return LinkTarget{kind == "tv" ? WorkKind::tv : WorkKind::movie, id};
}

// Members appear in the order they are set here. An entry's folder and episodes are left out when
// absent, whereas stalledAt is written in any case, as null when there is no stall.
std::string ShelfStatus::to_json() const {
    ordered_json list = ordered_json::array();
    for (const Unidentified& u : unidentified) {
        ordered_json item;
        item["id"] = u.id;
        item["name"] = u.name;
        if (u.folder)
            item["folder"] = *u.folder;
        if (u.episodes)
            item["episodes"] = *u.episodes;
        list.push_back(std::move(item));
    }
    ordered_json out;
    out["key"] = key_status_value(key);
    out["identified"] = identified;
    out["total"] = total;
    out["pending"] = pending;
    out["stalled"] = stalled_at.has_value();
    out["stalledAt"] = stalled_at ? ordered_json(*stalled_at) : ordered_json(nullptr);
    out["unidentified"] = std::move(list);
    out["unidentifiedTotal"] = unidentified_total;
    return dump(out);
}

std::string Linked::to_json() const {
    ordered_json out;
    out["kind"] = kind_text(kind);
    out["tmdbId"] = tmdb_id;
    if (year)
        out["year"] = *year;
    if (title)
        out["title"] = *title;
    return dump(out);
}

Result<std::shared_ptr<Shelf>> Shelf::create(asio::any_io_executor ex, Store store,
                                             std::shared_ptr<FileIndex> index,
                                             std::string tmdb_url) {
    auto http = TmdbHttp::create(ex, std::move(tmdb_url));
    if (!http)
        return fail(http.error());
    auto shelf = std::make_shared<Shelf>(std::move(store), index, std::move(*http));
    // The round's pass holds the shelf until the round ends.
    RoundPass pass = [shelf](const RoundHandle& round) { return shelf->pass(round); };
    RoundIdle idle = [] {};
    // The pass gets its handle as a parameter and must not use round_, which is set only after
    // start_rounds has returned. Here ex can be moved, as the HTTP client took its copy above.
    shelf->round_.emplace(start_rounds(std::move(ex), std::move(pass), std::move(idle)));
    // The listener holds a copy of the handle, so a reload does not have to reach the round
    // through the Shelf.
    index->on_reload([round = *shelf->round_] { round.kick(); });
    return shelf;
}

// Members are initialised in declaration order, so store_ copies the store before key_ moves it
// away. Declaring key_ ahead of store_ would break this.
Shelf::Shelf(Store store, std::shared_ptr<FileIndex> index, std::shared_ptr<TmdbHttp> http)
    : store_(store), index_(std::move(index)), http_(std::move(http)), key_(std::move(store)) {}

TmdbClient Shelf::client_for(KeyForm key, bool interactive) const {
    return TmdbClient(http_, std::move(key), interactive);
}

// A Shelf that was not built by create has no round, and stopping it does nothing.
Task<void> Shelf::stop() const {
    if (round_)
        co_await round_->stop();
}

void Shelf::key_changed() const {
    if (round_)
        round_->kick();
}

Task<void> Shelf::pass(const RoundHandle& round) {
    // An empty library has nothing to identify, and a run would still write
    // (the identities of gone files are forgotten first): the start of a
    // server over a locked database must not wait on the lock for nothing.
    if (index_->files()->empty())
        co_return;
    // The run gets pointers to the round's stop and kick flags and to stall_, so it can follow
    // them while it works. The file list is a callback, which yields the index's list at the time
    // of the call and not one fixed at the start.
    RoundsState& flags = round.state();
    IdentifyContext ctx{store_,  [index = index_] { return index->files(); },
                        key_,    http_,
                        &stall_, {&flags.stop, &flags.kick}};
    // A failed run is logged and goes no further; the pass itself ends normally.
    auto ran = co_await run_identification(std::move(ctx));
    if (!ran)
        log_error("shelf: " + ran.error().message);
}

Task<Result<StartupOutcome>> Shelf::apply_startup(std::string env_key) {
    auto stored = co_await key_.read();
    if (!stored)
        co_return fail(stored.error());
    // Saving drops the refused mark but keeps the time of the first successful check.
    if (*stored && (*stored)->refused) {
        if (auto saved = co_await key_.save((*stored)->key, (*stored)->checked_at); !saved)
            co_return fail(saved.error());
    }
    if (env_key.empty())
        co_return StartupOutcome::unchanged;
    const auto form = parse_key_form(env_key);
    if (!form)
        co_return fail(std::string(kBadEnvKey));
    // Both sides are trimmed, so blanks around the stored key do not make it look different.
    // Saving an equal key again would lose its checked_at.
    if (*stored && trim((*stored)->key) == form->text)
        co_return StartupOutcome::unchanged;
    // Stored without a check time, because TMDB has not been asked about this key yet.
    if (auto saved = co_await key_.save(form->text, std::nullopt); !saved)
        co_return fail(saved.error());
    key_changed();
    // stored was read before the save, so it still tells whether there was an earlier key to
    // replace.
    co_return *stored ? StartupOutcome::replaced : StartupOutcome::seeded;
}

Task<Result<ShelfStatus>> Shelf::status() const {
    auto key = co_await key_.status();
    if (!key)
        co_return fail(key.error());
    auto read = [](Db& db) { return read_counts(db); };
    auto counts = co_await store_.run_blocking(read);
    if (!counts)
        co_return fail(counts.error());

    ShelfStatus out;
    out.key = *key;
    out.total = unsigned_of(counts->files);
    out.identified = unsigned_of(counts->identified);
    // With 120 files and 100 current identities, 20 are pending.
    out.pending = unsigned_of(counts->files - counts->current);
    out.stalled_at = stall_.get();
    // Counts each unidentified file, including those the list below groups, cannot name or has no
    // room for.
    out.unidentified_total = counts->unidentified.size();

    // Files the index does not hold (yet) cannot be named and are left out.
    const auto files = index_->files();
    // Runs on the blocking pool because it walks the whole library. It captures by reference, and
    // the keys of by_id point into files; both hold because this coroutine keeps its locals alive
    // while it awaits the result.
    auto group = [&] {
        std::unordered_map<std::string_view, const MediaFile*> by_id;
        by_id.reserve(files->size());
        for (const MediaFile& f : *files)
            by_id.emplace(f.id, &f);
        std::vector<Unidentified> entries;
        // Holds positions in entries, not pointers, since push_back may move the entries.
        std::unordered_map<std::string, std::size_t> series_entry;
        for (const std::string& id : counts->unidentified) {
            auto it = by_id.find(id);
            if (it == by_id.end())
                continue;
            const MediaFile& file = *it->second;
            auto series = series_of(file);
            if (series) {
                // This lookup must come before the cap, or a full list would stop counting the
                // episodes of series it already shows.
                if (auto known = series_entry.find(*series); known != series_entry.end()) {
                    ++*entries[known->second].episodes;
                    continue;
                }
            }
            // A series that arrives when the list is full is not recorded in series_entry, so its
            // later files are dropped as well.
            if (entries.size() == kUnidentifiedEntries)
                continue;  // only existing series entries still count up
            auto [name, folder] = name_and_folder(file.rel);
            Unidentified entry{file.id, std::move(name), std::move(folder), std::nullopt};
            // The position is taken before the push, so it is the one the entry will get: with two
            // entries present, the series is recorded at 2. Its id is that of its newest file, and
            // linking that id to a series reaches the whole folder.
            if (series) {
                entry.episodes = 1;
                series_entry.emplace(std::move(*series), entries.size());
            }
            entries.push_back(std::move(entry));
        }
        return entries;
    };
    out.unidentified = co_await run_blocking(group);
    co_return out;
}

Task<Result<std::vector<Title>>> Shelf::titles(std::uint32_t limit, std::uint32_t offset) const {
    using Row = std::tuple<std::string, std::int64_t, std::int64_t>;
    auto read = [limit, offset](Db& db) -> Result<std::vector<Title>> {
        auto rows = db.query_all<Row>(kTitles, static_cast<std::int64_t>(limit),
                                      static_cast<std::int64_t>(offset));
        if (!rows)
            return fail(rows.error().context("shelf titles"));
        std::vector<Title> out;
        out.reserve(rows->size());
        for (const auto& [kind, id, added_at] : *rows) {
            // A negative id would turn into a huge one in the cast. Skipping it can make a page
            // shorter than limit.
            if (id < 0)
                continue;
            out.push_back(Title{kind == "tv" ? WorkKind::tv : WorkKind::movie,
                                static_cast<std::uint64_t>(id), added_at});
        }
        return out;
    };
    co_return co_await store_.run_blocking(read);
}

// The file, the address and the key are checked locally first, so TMDB is asked only when all
// three hold.
Task<Result<LinkAnswer>> Shelf::link(std::string file_id, std::string text) {
    const auto file = index_->by_id(file_id);
    if (!file)
        co_return LinkAnswer(LinkError::not_found);
    const auto target = parse_link(text);
    if (!target)
        co_return LinkAnswer(LinkError::bad_link);
    auto usable = co_await key_.usable();
    if (!usable)
        co_return fail(usable.error());
    if (!*usable)
        co_return LinkAnswer(LinkError::no_key);

    const std::string kind(kind_text(target->kind));
    const TmdbClient client = client_for(**usable, true);
    // Asks for Russian texts, so the title reported to the owner is the Russian one where TMDB has
    // it.
    QueryPairs query = {{"language", "ru-RU"}};
    auto found = co_await client.get("/3/" + kind + "/" + std::to_string(target->id), query);
    if (!found) {
        switch (found.error().kind) {
            case TmdbFailure::Kind::missing:
                co_return LinkAnswer(LinkError::bad_link);
            // The mark makes usable() return nothing from now on, so the next link answers no_key
            // without a request.
            case TmdbFailure::Kind::refused:
                if (auto marked = co_await key_.refused(); !marked)
                    co_return fail(marked.error());
                co_return LinkAnswer(LinkError::bad_key);
            case TmdbFailure::Kind::unavailable:
                break;
        }
        co_return LinkAnswer(LinkError::unreachable);
    }
    // Tested before the stall is cleared and anything is written: a body that is not an object
    // confirms no work.
    if (!found->is_object())
        co_return LinkAnswer(LinkError::unreachable);
    stall_.clear();  // TMDB answers again
    if (auto checked = co_await key_.checked(now_ms()); !checked)
        co_return fail(checked.error());

    Linked linked{target->kind, target->id,
                  year_of(*found, target->kind == WorkKind::tv ? "first_air_date" : "release_date"),
                  title_of(*found, target->kind)};
    const std::int64_t now = now_ms();
    // Size and mtime are copied from the indexed file because the status queries compare them;
    // once the file changes, this identity is no longer current. All files of one link share the
    // same checked_at.
    auto identity_of = [&](const MediaFile& f) {
        Identity i;
        i.found = true;
        i.tmdb_id = target->id;
        i.file_id = f.id;
        i.size = f.size;
        i.mtime = f.mtime;
        i.checked_at = now;
        i.kind = target->kind;
        i.source = IdentitySource::manual;
        return i;
    };
    std::vector<Identity> identities;
    // Only a link to a series spreads over the folder. A film linked to a file in a series folder
    // changes that file alone.
    const auto series = target->kind == WorkKind::tv ? series_of(*file) : std::nullopt;
    if (series) {
        const auto files = index_->files();
        for (const MediaFile& f : *files) {
            // series has a value here, so files outside any series folder never compare equal. The
            // id test takes in the chosen file even if this later list places it in another
            // series.
            if (f.id == file->id || series_of(f) == series)
                identities.push_back(identity_of(f));
        }
    } else {
        identities.push_back(identity_of(*file));
    }
    if (auto kept = co_await keep_identities(store_, std::move(identities)); !kept)
        co_return fail(kept.error());
    co_return LinkAnswer(linked);
}

Task<Result<KeyAnswer>> Shelf::set_key(std::string text) {
    const auto form = parse_key_form(text);
    if (!form)
        co_return KeyAnswer(KeyError::bad_key);
    // Tries the entered key, not the stored one, which stays untouched if this fails. The
    // configuration endpoint names no work, so the answer depends on the key alone.
    const TmdbClient client = client_for(*form, true);
    QueryPairs none;
    auto tried = co_await client.get("/3/configuration", std::move(none));
    if (!tried) {
        // Any failure other than a refusal, even a missing resource, says nothing about the key
        // and counts as unreachable.
        co_return KeyAnswer(tried.error().kind == TmdbFailure::Kind::refused
                                ? KeyError::bad_key
                                : KeyError::unreachable);
    }
    // TMDB answered: a stall of an earlier run is over, and the page that
    // reads the status next must not show one.
    stall_.clear();
    if (auto saved = co_await key_.save(form->text, now_ms()); !saved)
        co_return fail(saved.error());
    // Kicked after the save, so that the pass it causes reads the new key.
    key_changed();
    auto status = co_await key_.status();
    if (!status)
        co_return fail(status.error());
    co_return KeyAnswer(*status);
}

Task<Result<KeyStatus>> Shelf::clear_key() {
    if (auto cleared = co_await key_.clear(); !cleared)
        co_return fail(cleared.error());
    // Kicked once the row is gone, so the pass it causes does not pick up the deleted key.
    key_changed();
    co_return co_await key_.status();
}

}  // namespace velta::tmdb

/*
 * Gives media files their identity in TMDB, or records that none was found. `run_identification`
 * picks the files whose stored identity is absent or out of date, and `Run` takes them one at a
 * time: ids in the name first, then a series already identified, then a search. Answers are kept
 * for the run by tag, by search subject and by film id, so files of one work share its requests.
 * Identities are stored in batches. A refused key, an unanswered request or a store error sets a
 * flag that is checked after awaited steps and ends the run; files not settled by then are left
 * for a later one.
 */
#include "tmdb/identify.hpp"

#include "clock.hpp"
#include "log.hpp"
#include "matching/names.hpp"
#include "matching/normalize.hpp"
#include "matching/regex.hpp"
#include "matching/text_scan.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace velta::tmdb {
namespace {

namespace ts = text_scan;
using Json = nlohmann::json;

// Identities written per transaction at most.
constexpr std::size_t kBatch = 200;

// A function-local static is compiled once, on first use, and its initialisation is thread-safe;
// the patterns below work the same way. This one matches "{tmdb-603}", "[tmdbid-603]" and
// "[tmdbid=603]".
const Regex& id_tag_re() {
    static const Regex re(R"((?i)\{tmdb-\d+\}|\[tmdbid[-=]\d+\])");
    return re;
}
// Years 1900 to 2049 in round or square brackets, with spaces allowed inside: "(1999)", "[ 2024
// ]".
const Regex& bracket_year_re() {
    static const Regex re(R"([\[(]\s*(19\d{2}|20[0-4]\d)\s*[\])])");
    return re;
}
// The inside may not hold a closing bracket, so each group ends at the first one: in "(a) b (c)"
// the "b" stays.
const Regex& bracketed_re() {
    static const Regex re(R"([\[(][^\])]*[\])])");
    return re;
}
// The word boundaries keep whole words whole: "RUS" is matched in "Film RUS", but not in "Rust".
const Regex& release_words_re() {
    static const Regex re(
        R"((?i)\b(\d{3,4}p|4k|uhd|bd ?rip|bd ?remux|remux|web[ -]?dl|web ?rip|hdtv|hd ?rip|dvd ?rip|blu-?ray|x26[45]|hevc|h26[45]|avc|hdr|sdr|extended|remastered|unrated|theatrical|imax|proper|repack|rus|eng|ukr|dub|mvo|avo|open matte)\b)"
        R"(|(?i)S\d{1,2}[ ._]?E\d{1,4}|\b\d{1,2}x\d{2,3}\b|(?i)\bS\d{1,2}\b|(?i)(?:season|сезон)\s*\d{1,2})");
    return re;
}
// Runs from the first Cyrillic letter to the next Latin one, so digits, spaces and punctuation in
// between belong to it. The Latin pattern below mirrors this.
const Regex& cyrillic_run_re() {
    static const Regex re(R"([А-Яа-яЁёЇїІіЄєҐґЎў][^A-Za-z]*)");
    return re;
}
const Regex& latin_run_re() {
    static const Regex re(R"([A-Za-z][^А-Яа-яЁёЇїІіЄєҐґЎў]*)");
    return re;
}

// Holds views into the path given to `split_path`, which must outlive them.
struct PathParts {
    std::vector<std::string_view> folders;  // outermost first
    std::string_view file;
};

// Empty segments are skipped: "a//b/c.mkv" gives the folders "a" and "b" and the file "c.mkv". A
// path without a slash is all file.
PathParts split_path(std::string_view rel) {
    PathParts out;
    for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/')) {
        if (slash > 0)
            out.folders.push_back(rel.substr(0, slash));
        rel.remove_prefix(slash + 1);
    }
    out.file = rel;
    return out;
}

struct SeasonFolder {
    // Position in `PathParts::folders`: index - 1 is the folder above, and 0 means there is none.
    std::size_t index = 0;
    SeasonDir dir;
};

// The nearest season folder, as the path reading finds it.
std::optional<SeasonFolder> season_folder(const PathParts& p) {
    // Goes from the innermost folder outwards; testing before the decrement lets the unsigned
    // index reach 0 and stop.
    for (std::size_t i = p.folders.size(); i-- > 0;) {
        if (auto s = season_dir_of(p.folders[i]))
            return SeasonFolder{i, std::move(*s)};
    }
    return std::nullopt;
}

// Whether the season folder names the series itself: its series part names
// another work than the folder above, or nothing is above.
bool season_folder_names_series(const PathParts& p, const SeasonFolder& s) {
    return s.dir.series &&
           (s.index == 0 || relation_of(p.folders[s.index - 1], *s.dir.series) == Relation::other);
}

// Whitespace runs made one space, separator characters trimmed at both ends.
std::string tidy(std::string_view s) {
    // The long dashes take several bytes in UTF-8, so separators are compared as strings, not as
    // single chars.
    static constexpr std::string_view seps[] = {" ", "\t", "-", "–", "—", ":", ",",
                                                ";", "/",  "|", "+", "~", "&"};
    const std::string t = ts::collapse_spaces(s);
    std::string_view v = t;
    // Cutting one separator can bare another, so passes repeat until one cuts nothing: "- The
    // Matrix – /" ends as "The Matrix".
    for (bool cut = true; cut;) {
        cut = false;
        for (auto sep : seps) {
            if (v.starts_with(sep)) {
                v.remove_prefix(sep.size());
                cut = true;
            }
            if (v.ends_with(sep)) {
                v.remove_suffix(sep.size());
                cut = true;
            }
        }
    }
    // Copied out, as `v` points into the local `t`.
    return std::string(v);
}

struct CleanName {
    std::string text;
    std::optional<std::uint16_t> year;
};

// The raw name as a search term: tags, brackets and release words out, the
// year read first. A year written bare in the name also ends it («The Matrix
// 1999 GROUP» is «The Matrix»), as scene names put only release notes after it.
CleanName clean_name(std::string_view raw, bool file_name) {
    // A folder name may hold a dot that starts no extension, so only file names lose theirs.
    std::string s(file_name ? without_extension(raw) : raw);
    // Goes before the search for a year, so that the digits of "{tmdb-1999}" are not taken for
    // one.
    s = id_tag_re().replace_all(s, " ");
    s = ts::dots_to_spaces(s);
    CleanName out;
    // A bracketed year wins over bare ones, and then nothing is cut at a bare year: "1917 (2019)"
    // gives the year 2019 and the text "1917".
    if (auto m = bracket_year_re().search(s)) {
        out.year = static_cast<std::uint16_t>(ts::decimal_value(m->str(1)).value_or(0));
    } else if (auto years = years_outside_checksums(s); !years.empty()) {
        out.year = years.front().second;
        for (const auto& [pos, year] : years) {
            // Cuts only where a title is left in front. With nothing but brackets or separators
            // before the number the term would be empty, so "1917 BluRay" keeps "1917" as its
            // text.
            if (pos > 0 && !tidy(bracketed_re().replace_all(s.substr(0, pos), " ")).empty()) {
                s.resize(pos);
                break;
            }
        }
    }
    // Waits until the year has been read, since this removes the brackets holding it.
    s = bracketed_re().replace_all(s, " ");
    s = release_words_re().replace_all(s, " ");
    out.text = tidy(s);
    return out;
}

// The first Cyrillic and the first Latin run of a name holding both, else
// the name itself.
std::vector<std::string> terms_of(const std::string& name) {
    // "Матрица / The Matrix" gives the two terms "Матрица" and "The Matrix", which `Run::search`
    // sends one by one.
    auto cyr = cyrillic_run_re().search(name);
    auto lat = latin_run_re().search(name);
    if (cyr && lat) {
        std::vector<std::string> out;
        for (std::string t : {tidy(cyr->str()), tidy(lat->str())}) {
            if (!t.empty())
                out.push_back(std::move(t));
        }
        if (!out.empty())
            return out;
    }
    return {name};
}

// The zero byte before each name keeps lists apart that would read alike when joined: {"ab", "c"}
// and {"a", "bc"}.
void join_names(std::string& key, const std::vector<std::string>& names) {
    for (const auto& n : names) {
        key += '\0';
        key += n;
    }
}

// ---- TMDB answers ----

// Only the members read; null counts as absent, any other wrong type makes
// the whole answer unexpected.
struct Unexpected {};

// Throws on a wrong type, as the readers below do; `decoded` is where that is caught, so they are
// to be run through it.
std::optional<std::string> text_member(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw Unexpected{};
    return it->get<std::string>();
}

// The pointer leads into `obj` and is good only as long as that document.
const Json* object_member(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null())
        return nullptr;
    if (!it->is_object())
        throw Unexpected{};
    return &*it;
}

const Json* array_member(const Json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null())
        return nullptr;
    if (!it->is_array())
        throw Unexpected{};
    return &*it;
}

const Json& as_object(const Json& j) {
    if (!j.is_object())
        throw Unexpected{};
    return j;
}

struct SearchRow {
    std::optional<std::uint64_t> id;
    std::optional<std::string> title, original_title, release_date;
    std::optional<std::string> name, original_name, first_air_date;
};

std::vector<SearchRow> search_rows(const Json& body) {
    // Here the list is required: an answer without "results" is unexpected, not an empty result.
    const Json* results = array_member(as_object(body), "results");
    if (!results)
        throw Unexpected{};
    std::vector<SearchRow> rows;
    for (const Json& r : *results) {
        as_object(r);
        SearchRow row;
        // A missing or null id leaves the row without one, and `Run::search` passes over it. An id
        // that is negative, fractional or above the signed 64-bit maximum makes the whole answer
        // unexpected.
        if (auto it = r.find("id"); it != r.end() && !it->is_null()) {
            if (!it->is_number_unsigned() ||
                it->get<std::uint64_t>() >
                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw Unexpected{};
            row.id = it->get<std::uint64_t>();
        }
        row.title = text_member(r, "title");
        row.original_title = text_member(r, "original_title");
        row.release_date = text_member(r, "release_date");
        row.name = text_member(r, "name");
        row.original_name = text_member(r, "original_name");
        row.first_air_date = text_member(r, "first_air_date");
        rows.push_back(std::move(row));
    }
    return rows;
}

void push_text(std::vector<std::string>& out, std::optional<std::string> s) {
    if (s && !s->empty())
        out.push_back(std::move(*s));
}

// The "title" of each TitleObj of the list.
void push_titles(std::vector<std::string>& out, const Json* list) {
    if (!list)
        return;
    for (const Json& t : *list)
        push_text(out, text_member(as_object(t), "title"));
}

// AltTitles: "titles" (films) or "results" (series).
void push_alt_titles(std::vector<std::string>& out, const Json& alt) {
    // Tries both keys without knowing the kind; an absent one adds nothing.
    push_titles(out, array_member(alt, "titles"));
    push_titles(out, array_member(alt, "results"));
}

std::vector<std::string> alt_titles_of(const Json& body) {
    std::vector<std::string> out;
    push_alt_titles(out, as_object(body));
    return out;
}

// Every name of a DetailsResp: its own four, the alternative titles, and the
// translated titles and names.
std::vector<std::string> details_names(const Json& body) {
    const Json& d = as_object(body);
    std::vector<std::string> out;
    // Film and series members are read alike, as absent ones are skipped.
    for (const char* key : {"title", "original_title", "name", "original_name"})
        push_text(out, text_member(d, key));
    if (const Json* alt = object_member(d, "alternative_titles"))
        push_alt_titles(out, *alt);
    if (const Json* tr = object_member(d, "translations")) {
        // The list sits one level down under the same key, each entry with its names in "data".
        if (const Json* list = array_member(*tr, "translations")) {
            for (const Json& entry : *list) {
                if (const Json* data = object_member(as_object(entry), "data")) {
                    push_text(out, text_member(*data, "title"));
                    push_text(out, text_member(*data, "name"));
                }
            }
        }
    }
    return out;
}

// What `decode` reads from the body; nothing when the body is not the
// expected JSON.
template <class F>
auto decoded(F decode, const Json& body) -> std::optional<decltype(decode(body))> {
    // Keeps the exception from leaving this function: callers see an empty optional and go on to
    // `Run::unexpected`.
    try {
        return decode(body);
    } catch (const Unexpected&) {
        return std::nullopt;
    }
}

struct RowDescription {
    std::vector<std::string> names;
    std::optional<std::uint16_t> year;
};

RowDescription describe_row(const SearchRow& row, WorkKind kind) {
    RowDescription out;
    const bool film = kind == WorkKind::movie;
    push_text(out.names, film ? row.title : row.name);
    push_text(out.names, film ? row.original_title : row.original_name);
    const auto& date = film ? row.release_date : row.first_air_date;
    // Four digits are made sure of first, so stoi cannot throw: "1999-03-31" gives 1999, while an
    // empty date leaves the year unset.
    if (date && date->size() >= 4 && ts::all_ascii_digits(std::string_view(*date).substr(0, 4)))
        out.year = static_cast<std::uint16_t>(std::stoi(date->substr(0, 4)));
    return out;
}

// ---- one run ----

struct TagKey {
    std::uint64_t id;
    WorkKind kind;
    // Kind is part of the key because TMDB numbers films and series apart, so one id can name one
    // of each.
    bool operator<(const TagKey& o) const { return std::pair(id, kind) < std::pair(o.id, o.kind); }
};

// State of one pass over the pending files, made for a single call of `over`. Files are handled
// strictly one after another, so the maps need no lock.
class Run {
  public:
    Run(IdentifyContext& ctx, std::optional<TmdbClient> client)
        : ctx_(ctx), client_(std::move(client)) {}

    Task<Result<RunOutcome>> over(std::vector<const MediaFile*> pending,
                                  std::unordered_map<std::string, Identity> known_series);

  private:
    // The identity of one file, or nothing when it stays pending (or the run halts).
    Task<std::optional<Identity>> identify(const MediaFile& file);
    // Also false when the run halts, so callers check halted() before they use the result.
    Task<bool> confirmed(const TaggedId& tag, const Reading& witness);
    Task<std::optional<std::uint64_t>> search(const Subject& subject);
    Task<std::optional<std::vector<std::string>>> alt_titles(std::uint64_t id);
    // The body of a 2xx answer; nothing for a Missing answer or when the run halts.
    Task<std::optional<Json>> get(std::string path, QueryPairs query);
    Task<void> failed(TmdbFailure failure);
    // A 2xx answer whose body is not the JSON expected counts as no answer.
    Task<void> unexpected() {
        return failed(TmdbFailure{TmdbFailure::Kind::unavailable, "unexpected answer"});
    }
    Task<bool> flush();
    bool stop_set() const;
    // To be asked after each awaited step that may send a request. An empty result can mean
    // "nothing found" or "the run is over"; taking the second for the first would store `none` for
    // a file that was not looked up.
    bool halted() const { return halt_ || store_error_; }

    // A reference, so the context must outlive the run.
    IdentifyContext& ctx_;
    // Empty without a usable key or HTTP client. `get` dereferences it without a test, so
    // `identify` returns before any request in that case.
    std::optional<TmdbClient> client_;
    RunOutcome outcome_;
    std::vector<Identity> waiting_;
    std::optional<RunOutcome::End> halt_;
    std::optional<Error> store_error_;
    // Set by the first good answer, so the time of the key's check is written once per run.
    bool checked_ = false;

    std::map<TagKey, bool> tags_;
    // An entry holding nothing means searched without a result, which differs from no entry at
    // all.
    std::unordered_map<std::string, std::optional<std::uint64_t>> subjects_;
    std::unordered_map<std::uint64_t, std::vector<std::string>> alt_;
    std::unordered_map<std::string, Identity> known_;  // series key to its identity
};

// Size and mtime are copied so that a later run can see whether the file changed. Without an id
// the kind is dropped too and `tmdb_id` is 0, so `found` is the member to test.
Identity identity_for(const MediaFile& file, IdentitySource source, std::optional<WorkKind> kind,
                      std::optional<std::uint64_t> id) {
    Identity out;
    out.file_id = file.id;
    out.size = file.size;
    out.mtime = file.mtime;
    out.checked_at = now_ms();
    out.source = source;
    out.found = id.has_value();
    out.tmdb_id = id.value_or(0);
    out.kind = id ? kind : std::nullopt;
    return out;
}

// Null entries are skipped, and one set flag is enough.
bool Run::stop_set() const {
    return std::any_of(ctx_.stop.begin(), ctx_.stop.end(),
                       [](const std::atomic<bool>* f) { return f && f->load(); });
}

Task<bool> Run::flush() {
    if (waiting_.empty())
        co_return true;
    // Counted before the batch is moved away, as its size is of no use afterwards; added to `kept`
    // only once the store has taken it.
    const std::size_t n = waiting_.size();
    std::vector<Identity> batch = std::exchange(waiting_, {});
    auto kept = co_await keep_identities(ctx_.store, std::move(batch));
    if (!kept) {
        store_error_ = kept.error();
        co_return false;
    }
    outcome_.kept += n;
    co_return true;
}

// Both branches end the run but leave different traces: a refusal is marked on the key, anything
// else starts the stall time. If marking the key fails, `over` reports that store error instead of
// the refusal.
Task<void> Run::failed(TmdbFailure failure) {
    if (failure.kind == TmdbFailure::Kind::refused) {
        halt_ = RunOutcome::End::refused;
        if (auto marked = co_await ctx_.key.refused(); !marked)
            store_error_ = marked.error();
        log_error("shelf: TMDB refuses the key; set it again on the server page");
    } else {
        halt_ = RunOutcome::End::unavailable;
        if (ctx_.stall)
            ctx_.stall->set_once(now_ms());
        log_error("shelf: TMDB did not answer; the next scan tries again");
    }
}

// The one way from the run to the network. A `missing` answer gives nothing and lets the run go
// on; the other failures halt it through `failed`.
Task<std::optional<Json>> Run::get(std::string path, QueryPairs query) {
    // Counts calls, not sends: retries after a 429 happen inside the client.
    ++outcome_.requests;
    auto answer = co_await client_->get(std::move(path), std::move(query));
    if (!answer) {
        if (answer.error().kind != TmdbFailure::Kind::missing)
            co_await failed(answer.error());
        co_return std::nullopt;
    }
    if (ctx_.stall)
        ctx_.stall->clear();
    // An answer shows that the key was accepted, and that is noted. If the note cannot be stored,
    // the answer is dropped and the store error halts the run.
    if (!checked_) {
        checked_ = true;
        if (auto c = co_await ctx_.key.checked(now_ms()); !c) {
            store_error_ = c.error();
            co_return std::nullopt;
        }
    }
    co_return std::move(*answer);
}

// Cached by film id. A `missing` answer is kept as an empty list, so the film is not asked about
// again; a halt or an unreadable answer leaves no entry.
Task<std::optional<std::vector<std::string>>> Run::alt_titles(std::uint64_t id) {
    if (auto it = alt_.find(id); it != alt_.end())
        co_return it->second;
    std::string path = "/3/movie/" + std::to_string(id) + "/alternative_titles";
    QueryPairs none;
    auto body = co_await get(std::move(path), std::move(none));
    if (halted())
        co_return std::nullopt;
    std::vector<std::string> titles;
    if (body) {
        auto read = decoded(alt_titles_of, *body);
        if (!read) {
            co_await unexpected();
            co_return std::nullopt;
        }
        titles = std::move(*read);
    }
    co_return alt_.emplace(id, std::move(titles)).first->second;
}

// Fetches the details with alternative titles and translations in one request and compares all
// those names with the witness. A `missing` answer counts as not confirmed.
Task<bool> Run::confirmed(const TaggedId& tag, const Reading& witness) {
    const TagKey key{tag.id, tag.kind};
    // The verdict belongs to the tag: later files with the same id and kind take it over without a
    // comparison of their own.
    if (auto it = tags_.find(key); it != tags_.end())
        co_return it->second;
    QueryPairs query;
    query.emplace_back("language", "ru-RU");
    query.emplace_back("append_to_response", "alternative_titles,translations");
    std::string path = "/3/" + std::string(kind_text(tag.kind)) + "/" + std::to_string(tag.id);
    auto body = co_await get(std::move(path), std::move(query));
    if (halted())
        co_return false;
    bool ok = false;
    if (body) {
        auto names = decoded(details_names, *body);
        if (!names) {
            co_await unexpected();
            co_return false;
        }
        ok = names_work(witness, *names);
    }
    tags_.emplace(key, ok);
    co_return ok;
}

// Sends each term, keeps the rows whose year and names fit, and leaves the pick to `choose`. Rows
// of both terms go into one list, so a work found under its Cyrillic and its Latin name is in
// there twice with the same id, which still counts as one.
Task<std::optional<std::uint64_t>> Run::search(const Subject& subject) {
    const bool film = subject.kind == WorkKind::movie;
    // A film title alone can fit several works, so a film needs a year; a series is searched
    // without one too.
    if (film && !subject.year)
        co_return std::nullopt;
    std::vector<Candidate> candidates;
    for (const std::string& term : subject.terms) {
        QueryPairs query;
        query.emplace_back("query", term);
        query.emplace_back("include_adult", "false");
        query.emplace_back("language", "ru-RU");
        if (subject.year)
            query.emplace_back(film ? "year" : "first_air_date_year",
                               std::to_string(*subject.year));
        std::string path = film ? "/3/search/movie" : "/3/search/tv";
        auto body = co_await get(std::move(path), std::move(query));
        if (halted())
            co_return std::nullopt;
        // A `missing` answer to one term does not end the search; the next term still gets its
        // turn.
        if (!body)
            continue;
        auto rows = decoded(search_rows, *body);
        if (!rows) {
            co_await unexpected();
            co_return std::nullopt;
        }
        for (const SearchRow& row : *rows) {
            if (!row.id)
                continue;
            RowDescription d = describe_row(row, subject.kind);
            // Anything but an outright `fits` drops the row. This comes before the names, so no
            // alternative titles are requested for a row of the wrong year.
            if (subject.year && year_fits(subject.reading, d.year, 1) != YearFit::fits)
                continue;
            bool named = names_work(subject.reading, d.names);
            // Alternative titles only for rows whose own names do not match.
            if (!named && film) {
                auto alt = co_await alt_titles(*row.id);
                if (halted())
                    co_return std::nullopt;
                named = alt && !alt->empty() && names_work(subject.reading, *alt);
            }
            if (named)
                candidates.push_back(Candidate{*row.id, d.year});
        }
    }
    co_return choose(candidates, subject.year);
}

// Goes from the surest source to the least sure. Returning nothing leaves the file pending, while
// an identity with the source `none` records that it was looked at, so later runs pass over it
// until it changes.
Task<std::optional<Identity>> Run::identify(const MediaFile& file) {
    const FileReading& r = file.reading;
    // An id with its kind is taken without a request, so this works without a client as well.
    if (r.tmdb_id && r.tmdb_kind)
        co_return identity_for(file, IdentitySource::exact, r.tmdb_kind, r.tmdb_id);
    // The file stays pending instead of being stored as `none`, so a later run with a key can look
    // it up.
    if (!client_)
        co_return std::nullopt;
    if (auto tag = tagged_of(r)) {
        const Reading witness = witness_of(file.rel, r);
        const bool ok = co_await confirmed(*tag, witness);
        // Has to come before `ok`, which is false on a halt too; otherwise an outage would be
        // stored as `none`.
        if (halted())
            co_return std::nullopt;
        // An id the work's names do not confirm gives no identity and no
        // search: the file is left for the owner to link.
        if (ok)
            co_return identity_for(file, IdentitySource::exact, tag->kind, tag->id);
        co_return identity_for(file, IdentitySource::none, std::nullopt, std::nullopt);
    }
    if (auto series = series_of(file)) {
        // Takes over the source along with the id, so the new identity is judged by `outdated`
        // like the one it came from.
        if (auto it = known_.find(*series); it != known_.end())
            co_return identity_for(file, it->second.source, it->second.kind, it->second.tmdb_id);
    }
    auto subject = subject_of(file.rel, r);
    if (!subject)
        co_return identity_for(file, IdentitySource::none, std::nullopt, std::nullopt);
    const std::string key = subject_key(*subject);
    auto it = subjects_.find(key);
    if (it == subjects_.end()) {
        auto chosen = co_await search(*subject);
        if (halted())
            co_return std::nullopt;
        // Stored also when the search chose nothing, so one search settles the other files of the
        // subject.
        it = subjects_.emplace(key, chosen).first;
    }
    if (it->second)
        co_return identity_for(file, IdentitySource::search, subject->kind, it->second);
    co_return identity_for(file, IdentitySource::none, std::nullopt, std::nullopt);
}

Task<Result<RunOutcome>> Run::over(std::vector<const MediaFile*> pending,
                                   std::unordered_map<std::string, Identity> known_series) {
    known_ = std::move(known_series);
    for (const MediaFile* file : pending) {
        // Looked at between files, so a file already begun is finished first.
        if (stop_set()) {
            outcome_.end = RunOutcome::End::stopped;
            break;
        }
        // Writes a full batch before the next file: 450 identities go out as 200, 200 and, after
        // the loop, 50.
        if (waiting_.size() >= kBatch && !co_await flush())
            break;
        auto identity = co_await identify(*file);
        if (halted())
            break;
        if (identity)
            waiting_.push_back(std::move(*identity));
    }
    // Runs after a stop or a halt as well, so identities found before it are not lost. After a
    // store error nothing more is written.
    if (!store_error_)
        co_await flush();
    if (store_error_)
        co_return fail(*store_error_);
    if (halt_)
        outcome_.end = *halt_;
    co_return outcome_;
}

}  // namespace

// ---- public ----

void StallTime::set_once(std::int64_t at_ms) {
    // The exchange succeeds only from 0, so the first time of a stall stays: 500 and then 900
    // leaves 500. As 0 means unset, the value is raised to at least 1.
    std::int64_t unset = 0;
    at_.compare_exchange_strong(unset, std::max<std::int64_t>(at_ms, 1));
}

void StallTime::clear() {
    at_.store(0);
}

std::optional<std::int64_t> StallTime::get() const {
    const auto at = at_.load();
    return at == 0 ? std::nullopt : std::optional(at);
}

// For an id whose kind the name does not state: the kind is taken from the reading, series if it
// looks like an episode or has a show, film otherwise.
std::optional<TaggedId> tagged_of(const FileReading& file) {
    if (!file.tmdb_id || file.tmdb_kind)
        return std::nullopt;
    const bool tv = file.looks_tv || file.show.has_value();
    return TaggedId{*file.tmdb_id, tv ? WorkKind::tv : WorkKind::movie};
}

// Compares the reading with the stored identity; size and mtime are the caller's part.
bool outdated(const FileReading& file, const Identity& current) {
    // A manual identity stands whatever the file name says.
    if (current.source == IdentitySource::manual)
        return false;
    // Id and kind must both agree: a file marked as film 603 is outdated when series 603 is
    // stored.
    if (file.tmdb_id && file.tmdb_kind) {
        return current.source != IdentitySource::exact || !current.found ||
               current.kind != file.tmdb_kind || current.tmdb_id != *file.tmdb_id;
    }
    const auto tag = tagged_of(file);
    switch (current.source) {
        case IdentitySource::exact:
            // An exact identity rests on the tag, so it falls when the tag is gone or names
            // another id.
            return !tag || !current.found || current.tmdb_id != tag->id;
        case IdentitySource::search:
            // A tag in the name outranks an id found by search.
            return tag.has_value();
        case IdentitySource::manual:
        // `none` stays even with a tag present, so a tag that the names did not confirm is not
        // asked about again on each run.
        case IdentitySource::none:
            break;
    }
    return false;
}

// Picks the part of the path that names the work. For an episode that is the season folder if it
// names the series, else the folder above it, else the text before the episode marker or the
// parent folder. For a film it is the file name, or the parent folder when the file name yields no
// names.
std::optional<Subject> subject_of(std::string_view rel, const FileReading& file) {
    if (file.show)
        return std::nullopt;
    const PathParts p = split_path(rel);
    std::optional<std::string_view> parent;
    if (!p.folders.empty())
        parent = p.folders.back();

    std::string raw;
    bool from_folder = false;
    bool file_name = false;
    if (file.looks_tv) {
        const auto season = season_folder(p);
        if (season && season_folder_names_series(p, *season)) {
            raw = *season->dir.series;
            from_folder = true;
        } else if (season && season->index > 0) {
            raw = p.folders[season->index - 1];
            from_folder = true;
        } else if (auto text = title_before_marker(p.file)) {
            // The parent folder is preferred to the file's own text unless the two name different
            // works.
            if (parent && relation_of(*parent, *text) != Relation::other) {
                raw = *parent;
                from_folder = true;
            } else {
                raw = std::move(*text);
            }
        } else if (parent) {
            raw = *parent;
            from_folder = true;
        } else {
            return std::nullopt;
        }
    } else if (!parent || !read_file(p.file).names.empty()) {
        // Also used when there is no folder at all, whatever the name yields.
        raw = p.file;
        file_name = true;
    } else {
        raw = *parent;
    }

    CleanName name = clean_name(raw, file_name);
    // A name made only of tags, brackets and release words is cleaned down to nothing and cannot
    // be searched.
    if (normalize_name(name.text).empty())
        return std::nullopt;
    // Text from an episode's own file name needs a year to be searched; a folder name will do
    // without.
    if (file.looks_tv && !name.year && !from_folder)
        return std::nullopt;
    Subject out;
    out.kind = file.looks_tv ? WorkKind::tv : WorkKind::movie;
    // The reading is what result rows are compared with; the terms are only what is sent.
    out.reading = file.reading;
    out.terms = terms_of(name.text);
    out.year = name.year;
    return out;
}

// Joins kind, year and the names of the reading with zero bytes. A missing year leaves its place
// empty, which keeps such a subject apart from the same names with a year. The terms are not part
// of the key.
std::string subject_key(const Subject& subject) {
    std::string key(kind_text(subject.kind));
    key += '\0';
    if (subject.year)
        key += std::to_string(*subject.year);
    join_names(key, subject.reading.names);
    return key;
}

// Joins the root, the folders belonging to the series and its names. Season folders below the
// series are left out, so episodes of different seasons can share one key.
std::optional<std::string> series_of(const MediaFile& file) {
    const FileReading& r = file.reading;
    if (!r.looks_tv && !r.show)
        return std::nullopt;
    const PathParts p = split_path(file.rel);
    std::size_t depth = p.folders.size();
    if (r.looks_tv) {
        if (const auto season = season_folder(p)) {
            // The season folder is part of the key if it names the series or nothing is above it.
            // In "Show/Season 1/e.mkv" the index is 1 and the depth 1, leaving "Show"; in "Season
            // 1/e.mkv" the index is 0 and the depth again 1, keeping "Season 1".
            const bool own = season_folder_names_series(p, *season) || season->index == 0;
            depth = own ? season->index + 1 : season->index;
        }
    }
    std::string key = file.root.get().string();
    for (std::size_t i = 0; i < depth; ++i) {
        key += '/';
        key += p.folders[i];
    }
    // If the file does not look like an episode, the check at the top has made sure that `show` is
    // set.
    join_names(key, r.looks_tv ? r.reading.names : r.show->names);
    return key;
}

// Gathers the names that may back up a tagged id: the file's own, their transliterations and those
// of the parent folder, without duplicates and in that order. The rest of the reading is kept as
// it was.
Reading witness_of(std::string_view rel, const FileReading& file) {
    Reading out = file.reading;
    out.names.clear();
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& n) {
        if (seen.insert(n).second)
            out.names.push_back(n);
    };
    for (const auto& n : file.reading.names)
        add(n);
    if (file.reading.transliterated) {
        for (const auto& n : *file.reading.transliterated)
            add(n);
    }
    const PathParts p = split_path(rel);
    if (!p.folders.empty()) {
        for (const auto& n : read_file(p.folders.back()).names)
            add(n);
    }
    return out;
}

// Accepts only an unambiguous result: all candidates share one id, or else those of exactly the
// given year do. For 1999, the candidates 603 of 1999 and 604 of 2000 fail the first test, and the
// second gives 603. Two different ids of 1999 give nothing.
std::optional<std::uint64_t> choose(const std::vector<Candidate>& candidates,
                                    std::optional<std::uint16_t> year) {
    auto single_id = [](auto first, auto last) -> std::optional<std::uint64_t> {
        if (first == last)
            return std::nullopt;
        const std::uint64_t id = first->id;
        for (auto it = first; it != last; ++it) {
            if (it->id != id)
                return std::nullopt;
        }
        return id;
    };
    if (auto one = single_id(candidates.begin(), candidates.end()))
        return one;
    if (!year)
        return std::nullopt;
    std::vector<Candidate> of_year;
    std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(of_year),
                 [&](const Candidate& c) { return c.year == year; });
    return single_id(of_year.begin(), of_year.end());
}

// The context is taken by value: it lives in this coroutine's frame, where `Run` refers to it
// until the end.
Task<Result<RunOutcome>> run_identification(IdentifyContext ctx) {
    // Comes before the identities are read, so the list below is loaded after the clean-up.
    if (auto forgot = co_await forget_gone(ctx.store); !forgot)
        co_return fail(forgot.error());
    // The pointers in `pending` lead into this list, so it is held until the run is over.
    const auto files = ctx.files ? ctx.files() : nullptr;
    auto current = co_await current_identities(ctx.store);
    if (!current)
        co_return fail(current.error());

    // Keys and pointers refer into `*current`, which must not change from here on.
    std::unordered_map<std::string_view, const Identity*> by_file;
    for (const Identity& i : *current)
        by_file.emplace(i.file_id, &i);
    std::vector<const MediaFile*> pending;
    std::unordered_map<std::string, Identity> known_series;
    if (files) {
        for (const MediaFile& f : *files) {
            auto it = by_file.find(f.id);
            const Identity* held = it == by_file.end() ? nullptr : it->second;
            if (held && held->size == f.size && held->mtime == f.mtime &&
                !outdated(f.reading, *held)) {
                // Identities still valid serve the pending files of the same series. emplace keeps
                // the first one found for a key, so file order decides where they differ.
                if (f.reading.looks_tv && held->found) {
                    if (auto series = series_of(f))
                        known_series.emplace(std::move(*series), *held);
                }
                continue;
            }
            pending.push_back(&f);
        }
    }
    // With nothing to ask about, the stall time is reset and the key is not touched.
    if (pending.empty()) {
        if (ctx.stall)
            ctx.stall->clear();
        co_return RunOutcome{};
    }

    auto usable = co_await ctx.key.usable();
    if (!usable)
        co_return fail(usable.error());
    std::optional<TmdbClient> client;
    // The run goes ahead without a client too, as files with an id and a kind need no request. The
    // `false` makes the client wait out a 429.
    if (*usable && ctx.http)
        client.emplace(ctx.http, **usable, false);
    Run run(ctx, std::move(client));
    co_return co_await run.over(std::move(pending), std::move(known_series));
}

}  // namespace velta::tmdb

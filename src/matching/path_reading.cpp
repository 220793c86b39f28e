// read_path: what a whole path says (series structure, numbering, explicit ids).
#include "matching/path_reading.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include <velta_base/ascii.hpp>

#include "matching/recent.hpp"
#include "matching/regex.hpp"
#include "matching/text_scan.hpp"

namespace velta {

namespace {

namespace ts = text_scan;

const Regex& ext_re() {
    static const Regex re(R"((?i)\.[a-z0-9]{2,4}$)");
    return re;
}
// Episode markers; a marker of several episodes («S01E01E02», «S01E01-E02»,
// «S01E01-02», «1x01-02») is one marker, and «S3 - 12» is a season and an
// episode rather than an absolute number.
const Regex& episode_re() {
    static const Regex re(
        R"((?i)S\d{1,2}[ ._]?E\d{1,4}(?:-?E\d{1,4})*(?:-\d{1,3}(?![\p{L}\p{N}]))?)"
        R"(|\bS\d{1,2}\s+-\s+\d{1,4}(?!\d)(?![pр]\b))"
        R"(|\b\d{1,2}x\d{2,3}(?:-\d{2,3})?\b|\s-\s\d{2,4}|\bE\d{2,4}\b)");
    return re;
}
const Regex& season_dir_re() {
    static const Regex re(
        R"((?i)^(?:season|сезон|s)[\s._-]*(\d{1,2})|^(\d{1,2})[\s._-]*(?:season|сезон))");
    return re;
}
const Regex& season_episode_re() {
    static const Regex re(R"((?i)S(\d{1,2})[ ._]?E(\d{1,4}))");
    return re;
}
const Regex& x_episode_re() {
    static const Regex re(R"(\b(\d{1,2})x(\d{2,3})\b)");
    return re;
}
// A season and an episode split by a spaced dash, as fansub names write them
// («Show S3 - 12 [720p]»); a quality after the dash («S2 - 1080p») is none.
const Regex& season_dash_re() {
    static const Regex re(R"((?i)\bS(\d{1,2})\s+-\s+(\d{1,4})(?!\d)(?![pр]\b))");
    return re;
}
// The rest of a range right after an episode marker: more episodes
// («E02», «-E02», «E02E03») with the last captured, or «-02».
const Regex& episode_range_re() {
    static const Regex re(
        R"((?i)^(?:(?:-?E\d{1,4})*-?E(\d{1,4})(?!\d)|-(\d{1,3})(?![\p{L}\p{N}])))");
    return re;
}
const Regex& tmdb_tag_re() {
    static const Regex re(R"((?i)\s*\{tmdb-\d+\})");
    return re;
}
const Regex& in_name_re(int which) {
    static const Regex curly(R"((?i)\{tmdb-(\d{1,9})\})");
    static const Regex square(R"((?i)\[tmdbid[-=](\d{1,9})\])");
    return which == 0 ? curly : square;
}
const Regex& episode_word_re() {
    static const Regex re(R"((?i)(?:e|ep|episode|серия)\s*(\d{1,4}))");
    return re;
}
const Regex& dash_number_re() {
    static const Regex re(R"((?:^|\s)-\s*(\d{1,4}))");
    return re;
}
const Regex& lead_number_re() {
    static const Regex re(R"(^\s*(\d{1,4}))");
    return re;
}
const Regex& leading_number_re() {
    static const Regex re(R"(^\s*\d{1,4}[\s._)\-]+)");
    return re;
}
const Regex& episode_name_lead_re() {
    static const Regex re(R"((?i)^[\s\-–—]*(?:e|ep|episode|серия)?\s*\d{1,4})");
    return re;
}
const Regex& episode_name_brackets_re() {
    static const Regex re(R"([\[(][^\])]*[\])])");
    return re;
}
const Regex& junk_re() {
    static const Regex re(
        R"((?i)\b(open matte|hybrid ?rip|okko|ivi|kion|amzn|nf|web ?dl|web ?rip|bd ?rip|hdtv|hdrip|dvdrip|remux|x26[45]|hevc|h26[45]|hdr|sdr|dv|extended|remastered|director'?s cut|unrated|theatrical|imax|proper|repack|rus|eng|ukr|dub|mvo|avo|sub|subs|mkv|mp4|avi|\d{3,4}p)\b.*$)");
    return re;
}
// A season number at the end of a series name: group 1 is the word before it
// («Show Season 2», «Show S2»), absent for a bare number («Show 2»).
const Regex& trailing_season_re() {
    static const Regex re(R"((?i)\s+(season|сезон|s)?\s*(\d{1,2})$)");
    return re;
}
const Regex& lat_re() {
    static const Regex re(R"((?i)^[a-z0-9 '&:!?,\-]+$)");
    return re;
}
const Regex& show_marker_re() {
    static const Regex re(
        R"((?i)(?:s\d{1,2}(?:\s?e\d{1,4})?|season\s*\d{1,2}|сезон|\d{1,2}x\d{2,3}))");
    return re;
}
const Regex& trailing_number_re() {
    static const Regex re(R"( \d{1,2}$)");
    return re;
}
// Russian and Ukrainian episode words: «5 серия», «Серія 5», and the same
// after a season, «1 сезон 15 серия», «Сезон 2. Серія 5».
const Regex& cyrillic_season_episode_re() {
    static const Regex re(
        R"((?i)(?<![\p{L}\p{N}])(?:(\d{1,2})[\s._-]*сезон|сезон[\s._-]*(\d{1,2}))[\s._,-]*(?:(\d{1,4})[\s._-]*сер[иі]я|сер[иі]я[\s._-]*(\d{1,4}))(?![\p{L}\p{N}]))");
    return re;
}
const Regex& cyrillic_episode_re() {
    static const Regex re(
        R"((?i)(?<![\p{L}\p{N}])(?:(\d{1,4})[\s._-]*сер[иі]я|сер[иі]я[\s._-]*(\d{1,4}))(?![\p{L}\p{N}]))");
    return re;
}
// A season folder that also names its series: «Кухня. Сезон 2»,
// «Интерны - 1 сезон», «Интерны 1 сезон (2010)»; group 1 is the series and
// group 4 a bracketed tail (a year, a release note).
const Regex& named_season_dir_re() {
    static const Regex re(
        R"((?i)^(.*?[\p{L}\p{N}].*?)[\s._,-]+(?:сезон[\s._-]*(\d{1,2})|(\d{1,2})[\s._-]*сезон)(?![\p{L}\p{N}])\s*((?:[\[(].*)?)$)");
    return re;
}
// What follows a dash number that makes it a resolution: «- 1080p», «- 1280x720».
const Regex& quality_tail_re() {
    static const Regex re(R"((?i)^(?:[pр]|x\d{3,4})(?![\p{L}\p{N}]))");
    return re;
}
const Regex& dash_digits_re() {
    static const Regex re(R"(-\s*(\d{1,4})$)");
    return re;
}

// A \d capture of at most 9 digits: \d is Unicode, so "０１" reads as 1.
std::uint64_t to_u64(std::string_view digits) {
    return ts::decimal_value(digits).value_or(0);
}

std::uint32_t to_u32(std::string_view digits) {
    return static_cast<std::uint32_t>(to_u64(digits));
}

// The last episode of a range written right after an episode marker; nothing
// when there is none or it does not lie past the first episode.
std::optional<std::uint32_t> range_end(const Match& marker, std::uint32_t first) {
    auto m = episode_range_re().search(marker.suffix());
    if (!m)
        return std::nullopt;
    const std::uint32_t last = to_u32(m->has(1) ? m->str(1) : m->str(2));
    return last > first ? std::optional(last) : std::nullopt;
}

}  // namespace

std::string_view without_extension(std::string_view name) {
    if (auto m = ext_re().search(name))
        return name.substr(0, m->start());
    return name;
}

std::optional<std::uint32_t> season_of_dir(std::string_view dir) {
    auto m = season_dir_re().search(dir);
    if (!m || ts::alnum_at(dir, m->end()))
        return std::nullopt;
    return to_u32(m->has(1) ? m->str(1) : m->str(2));
}

namespace {

// Whether the text may hold «сезон», «серия» or «серія» in any case: each
// begins with "с" then "е", which fold only to "С" and "Е". Skips the
// Cyrillic patterns for most names.
bool may_hold_cyrillic_word(std::string_view s) {
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        const bool es =
            (s[i] == '\xD1' && s[i + 1] == '\x81') || (s[i] == '\xD0' && s[i + 1] == '\xA1');
        if (es && s[i + 2] == '\xD0' && (s[i + 3] == '\xB5' || s[i + 3] == '\x95'))
            return true;
    }
    return false;
}

}  // namespace

std::optional<SeasonDir> season_dir_of(std::string_view dir) {
    if (auto s = season_of_dir(dir))
        return SeasonDir{*s, std::nullopt};
    if (!may_hold_cyrillic_word(dir))
        return std::nullopt;
    auto m = named_season_dir_re().search(dir);
    if (!m || !ts::has_letter(m->str(1)))
        return std::nullopt;
    std::string series(ts::trim(m->str(1)));
    if (!m->str(4).empty())
        series.append(" ").append(m->str(4));
    return SeasonDir{to_u32(m->has(2) ? m->str(2) : m->str(3)), std::move(series)};
}

namespace {

// The number of a dash form (" - NN", "- NN"), when it reads as a resolution
// («- 1080p») or as a year of 1900-2049 («Брат - 1997»): a film, not an episode.
bool dash_number_says_film(std::string_view match, std::string_view after) {
    auto d = dash_digits_re().search(match);
    if (!d)
        return false;
    if (quality_tail_re().search(after))
        return true;
    const auto n = ts::decimal_value(d->str(1));
    return n && *n >= 1900 && *n <= 2049;
}

// A year in a name, checksums such as «[2012ABCD]» aside.
bool names_a_year(std::string_view name) {
    return !years_outside_checksums(name).empty();
}

// Whether the path component holding the match, or the folder above it,
// carries a year: a dash number there is a part of a film, not an episode.
bool year_around(const Match& m) {
    const std::string_view before = m.prefix();
    const std::string_view after = m.suffix();
    const auto slash = before.rfind('/');
    const std::size_t from = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string name = std::string(before.substr(from)) + " " +
                             std::string(after.substr(0, std::min(after.find('/'), after.size())));
    if (names_a_year(name))
        return true;
    if (slash == std::string_view::npos)
        return false;
    const std::string_view up = before.substr(0, slash);
    const auto up_slash = up.rfind('/');
    return names_a_year(up_slash == std::string_view::npos ? up : up.substr(up_slash + 1));
}

// An episode_re match, except " - NN" directly followed by a digit, and a dash
// number that something marks as a film's (a resolution, a year, a year in
// the name or its folder). The dash form is the only alternative that does
// not begin with a letter or digit.
bool accepted_marker(const Match& m) {
    if (ts::alnum_at(m.str(), 0))
        return true;
    return !ts::starts_with_digit(m.suffix()) && !dash_number_says_film(m.str(), m.suffix()) &&
           !year_around(m);
}

// The first Russian or Ukrainian episode form, season-and-episode first.
std::optional<Match> find_cyrillic_marker(std::string_view s) {
    if (!may_hold_cyrillic_word(s))
        return std::nullopt;
    auto both = cyrillic_season_episode_re().search(s);
    auto one = cyrillic_episode_re().search(s);
    if (both && (!one || both->start() <= one->start()))
        return both;
    return one;
}

std::optional<Match> find_episode_marker(std::string_view s) {
    std::optional<Match> found;
    for (const Match& m : episode_re().find_all(s)) {
        if (accepted_marker(m)) {
            found = m;
            break;
        }
    }
    if (auto c = find_cyrillic_marker(s); c && (!found || c->start() < found->start()))
        return c;
    return found;
}

std::string blank_episode_markers(std::string_view s) {
    std::string out = episode_re().replace_all(s, [](const Match& m) {
        return accepted_marker(m) ? std::string(" ") : std::string(m.str());
    });
    if (!may_hold_cyrillic_word(out))
        return out;
    out = cyrillic_season_episode_re().replace_all(out, " ");
    return cyrillic_episode_re().replace_all(out, " ");
}

std::string before_dash(std::string_view s) {
    const auto p = s.find(" - ");
    return std::string(p == std::string_view::npos ? s : s.substr(0, p));
}

}  // namespace

std::optional<std::string> title_before_marker(std::string_view file) {
    auto m = find_episode_marker(file);
    if (!m)
        return std::nullopt;
    const std::string text(m->prefix());
    for (const auto& n : read_file(text).names) {
        if (ts::has_letter(n))
            return text;
    }
    return std::nullopt;
}

namespace {

std::vector<std::string> show_names_of(std::string_view input) {
    const std::string text = ts::dots_to_spaces(input);
    std::size_t cut = text.find(" - ");
    if (cut == std::string::npos)
        cut = text.find_first_of("[(");
    for (const Match& m : show_marker_re().find_all(text)) {
        if (ts::alnum_before(text, m.start()) || ts::alnum_at(text, m.end()))
            continue;
        cut = std::min(cut, m.start());
        break;
    }
    if (cut == 0)
        cut = std::string::npos;
    std::vector<std::string> out;
    for (const auto& n : read_file(std::string_view(text).substr(0, cut)).names) {
        std::string name = trailing_number_re().replace_all(n, "");
        if (!name.empty())
            out.push_back(std::move(name));
    }
    return out;
}

Relation relation_uncached(std::string_view a, std::string_view b) {
    const auto names_a = show_names_of(a);
    const auto names_b = show_names_of(b);
    for (const auto& x : names_a) {
        for (const auto& y : names_b) {
            if (x == y)
                return Relation::same;
        }
    }
    auto prefixed = [](const std::string& longer, const std::string& shorter) {
        return longer.size() > shorter.size() && longer.starts_with(shorter) &&
               longer[shorter.size()] == ' ';
    };
    for (const auto& x : names_a) {
        for (const auto& y : names_b) {
            if (prefixed(x, y) || prefixed(y, x))
                return Relation::related;
        }
    }
    return Relation::other;
}

}  // namespace

Relation relation_of(std::string_view a, std::string_view b) {
    thread_local RecentResults<Relation, 16> recent;
    thread_local std::string key;
    key.assign(std::to_string(a.size())).append(":").append(a).append(b);
    return recent_or(recent, key, [&] { return relation_uncached(a, b); });
}

namespace {

// The names without release tags, and for a series without a season marker
// at the end («Show Season 2» is «show»). A bare number at the end is part
// of the name («Babylon 5», «Station 19») unless it repeats the season, when
// both forms are kept («9-1-1» of season 1 is «9 1 1» and «9 1»). A name of
// digits alone («1917», «300») is kept only when there is no other.
std::vector<std::string> clean_names(const std::vector<std::string>& names, bool looks_tv,
                                     std::optional<std::uint32_t> season) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    std::optional<std::string> digits_only;
    auto keep = [&](std::string s) {
        if (utf8_length(s) <= 1)
            return;
        if (ts::all_ascii_digits(s)) {
            if (!digits_only)
                digits_only = std::move(s);
            return;
        }
        if (seen.insert(s).second)
            out.push_back(std::move(s));
    };
    for (const auto& n : names) {
        std::string s(ts::trim(junk_re().replace_all(n, "")));
        std::optional<Match> m;
        if (looks_tv)
            m = trailing_season_re().search(s);
        if (!m) {
            keep(std::move(s));
            continue;
        }
        std::string stripped(ts::trim(m->prefix()));
        if (m->has(1)) {
            keep(std::move(stripped));
        } else if (season && ts::decimal_value(m->str(2)) == *season) {
            keep(std::move(s));
            keep(std::move(stripped));
        } else {
            keep(std::move(s));
        }
    }
    if (out.empty() && digits_only)
        out.push_back(std::move(*digits_only));
    return out;
}

// Each Latin-only name followed by its Cyrillic transliteration
// («brat» -> «брат»), duplicates left out.
void add_transliterations(std::vector<std::string>& names, std::unordered_set<std::string>& seen) {
    const std::size_t count = names.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (!lat_re().search(names[i]))
            continue;
        std::string cyr = normalize_title(latin_to_cyrillic(names[i]));
        if (!cyr.empty() && seen.insert(cyr).second)
            names.push_back(std::move(cyr));
    }
}

// Season and episode written in Russian or Ukrainian words in a file name.
std::optional<std::pair<std::uint32_t, std::uint32_t>> cyrillic_season_episode(
    std::string_view file) {
    if (!may_hold_cyrillic_word(file))
        return std::nullopt;
    auto m = cyrillic_season_episode_re().search(without_extension(file));
    if (!m)
        return std::nullopt;
    return std::pair(to_u32(m->has(1) ? m->str(1) : m->str(2)),
                     to_u32(m->has(3) ? m->str(3) : m->str(4)));
}

std::optional<std::uint32_t> cyrillic_episode(std::string_view file) {
    if (!may_hold_cyrillic_word(file))
        return std::nullopt;
    auto m = cyrillic_episode_re().search(without_extension(file));
    if (!m)
        return std::nullopt;
    return to_u32(m->has(1) ? m->str(1) : m->str(2));
}

// The episode number of a file without SxxEyy or NxMM forms.
std::optional<std::uint32_t> loose_episode_number(std::string_view file) {
    const std::string f = ts::dots_to_spaces(without_extension(file));
    for (const Match& m : episode_word_re().find_all(f)) {
        if (ts::alnum_before(f, m.start()) || ts::starts_with_digit(m.suffix()))
            continue;
        return to_u32(m.str(1));
    }
    if (auto m = dash_number_re().search(f);
        m && !ts::starts_with_digit(m->suffix()) && !dash_number_says_film(m->str(), m->suffix())) {
        return to_u32(m->str(1));
    }
    if (auto m = lead_number_re().search(f); m && !ts::starts_with_digit(m->suffix())) {
        return to_u32(m->str(1));
    }
    return std::nullopt;
}

std::optional<std::string> episode_name_of(std::string_view file,
                                           const std::optional<std::string>& parent) {
    const std::string text =
        tmdb_tag_re().replace_all(ts::dots_to_spaces(without_extension(file)), "");
    std::string tail;
    auto marked = season_episode_re().search(text);
    if (!marked)
        marked = x_episode_re().search(text);
    if (!marked)
        marked = season_dash_re().search(text);
    if (!marked)
        marked = find_episode_marker(text);
    if (marked) {
        auto range = episode_range_re().search(marked->suffix());
        tail = std::string(range ? range->suffix() : marked->suffix());
    } else {
        tail = text;
        if (parent && !parent->empty() && ts::lower(text).starts_with(ts::lower(*parent))) {
            tail = tail.substr(std::min(parent->size(), tail.size()));
        }
        if (auto m = episode_name_lead_re().search(tail);
            m && !ts::starts_with_digit(m->suffix())) {
            tail = std::string(m->suffix());
        }
    }
    tail = episode_name_brackets_re().replace_all(tail, " ");
    tail = junk_re().replace_all(tail, "");
    std::string_view t = tail;
    static constexpr std::string_view edges[] = {" ",  "\t", "\n", "\r", "\f",
                                                 "\v", "-",  ":",  "–",  "—"};
    for (bool cut = true; cut;) {
        cut = false;
        for (auto e : edges) {
            if (t.starts_with(e)) {
                t.remove_prefix(e.size());
                cut = true;
            }
            if (t.ends_with(e)) {
                t.remove_suffix(e.size());
                cut = true;
            }
        }
    }
    std::string name = ts::collapse_spaces(t);
    if (utf8_length(name) > 1)
        return name;
    return std::nullopt;
}

bool word_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

// Folders that hold the extras of a work, lower case, words split by spaces.
bool extras_folder(std::string_view dir) {
    static constexpr std::string_view names[] = {
        "sample",         "samples",    "extras", "featurettes", "trailers", "behind the scenes",
        "deleted scenes", "interviews", "shorts",
    };
    std::string key;
    for (char c : dir) {
        const bool space = c == ' ' || c == '.' || c == '_' || c == '-';
        if (space) {
            if (!key.empty() && key.back() != ' ')
                key += ' ';
        } else {
            key += to_lower_ascii(c);
        }
        if (key.size() > 20)
            return false;
    }
    if (!key.empty() && key.back() == ' ')
        key.pop_back();
    return std::find(std::begin(names), std::end(names), key) != std::end(names);
}

// A "sample" word anywhere in the stem, or a stem ending in "-trailer"
// (spaces allowed around the dash).
bool extra_file(std::string_view file) {
    const std::string_view stem = without_extension(file);
    for (std::size_t a = 0; a < stem.size();) {
        if (!word_byte(stem[a])) {
            ++a;
            continue;
        }
        std::size_t b = a;
        while (b < stem.size() && word_byte(stem[b]))
            ++b;
        if (iequals_ascii(stem.substr(a, b - a), "sample"))
            return true;
        a = b;
    }
    constexpr std::string_view trailer = "trailer";
    if (stem.size() <= trailer.size() ||
        !iequals_ascii(stem.substr(stem.size() - trailer.size()), trailer))
        return false;
    std::string_view before = stem.substr(0, stem.size() - trailer.size());
    while (!before.empty() && before.back() == ' ')
        before.remove_suffix(1);
    return before.ends_with('-');
}

bool extra_of(const std::vector<std::string_view>& folders, std::string_view file) {
    return extra_file(file) || std::any_of(folders.begin(), folders.end(), extras_folder);
}

std::vector<std::string_view> folders_of(std::string_view path, std::string_view& file) {
    std::vector<std::string_view> folders;  // outermost first
    for (std::size_t a = 0;;) {
        const auto b = path.find('/', a);
        if (b == std::string_view::npos) {
            file = path.substr(a);
            return folders;
        }
        if (b > a)
            folders.push_back(path.substr(a, b - a));
        a = b + 1;
    }
}

// The reading of the title text, its names cleaned and transliterated.
Reading title_reading(std::string_view text, bool looks_tv, std::optional<std::uint32_t> season) {
    thread_local RecentResults<Reading, 16> recent;
    thread_local std::string key;
    key.assign(looks_tv ? "t" : "f");
    if (season)
        key.append(std::to_string(*season));
    key.append(":").append(text);
    return recent_or(recent, key, [&] {
        Reading reading = read_file(text);
        auto names = clean_names(reading.names, looks_tv, season);
        std::unordered_set<std::string> seen(names.begin(), names.end());
        add_transliterations(names, seen);
        reading.names = std::move(names);
        return reading;
    });
}

}  // namespace

bool is_extra_path(std::string_view path) {
    std::string_view file;
    const auto folders = folders_of(path, file);
    return extra_of(folders, file);
}

FileReading read_path(std::string_view path) {
    if (auto ascii = ts::with_ascii_digits(path))
        return read_path(*ascii);
    std::string_view file;
    const std::vector<std::string_view> folders = folders_of(path, file);  // outermost first
    std::optional<std::string> parent;
    if (!folders.empty())
        parent = std::string(folders.back());

    std::optional<std::size_t> season_index;
    std::optional<std::uint32_t> folder_season;
    std::optional<std::string> season_series;  // «Кухня» of «Кухня. Сезон 2»
    for (std::size_t i = folders.size(); i-- > 0;) {
        if (auto s = season_dir_of(folders[i])) {
            season_index = i;
            folder_season = s->season;
            season_series = std::move(s->series);
            break;
        }
    }

    const bool has_marker = find_episode_marker(path).has_value();
    const bool looks_tv = season_index.has_value() || has_marker;

    std::string title_text;
    std::optional<std::string> title_folder;
    const auto file_before_dash = [&] { return before_dash(blank_episode_markers(file)); };
    if (season_series && (*season_index == 0 || relation_of(folders[*season_index - 1],
                                                            *season_series) == Relation::other)) {
        // The season folder names its series and the folder above is another
        // (a library's "TV" folder) or there is none.
        title_text = blank_episode_markers(*season_series);
        title_folder = std::string(folders[*season_index]);
    } else if (season_index && *season_index > 0) {
        title_text = blank_episode_markers(folders[*season_index - 1]);
        title_folder = std::string(folders[*season_index - 1]);
    } else if (season_index) {
        title_text = file_before_dash();
    } else if (has_marker && parent && [&] {
                   auto t = title_before_marker(file);
                   return t && relation_of(*parent, *t) == Relation::other;
               }()) {
        title_text = file_before_dash();
    } else if (parent) {
        title_folder = parent;
        title_text = looks_tv ? blank_episode_markers(*parent) : std::string(file);
    } else {
        title_text = looks_tv ? file_before_dash() : std::string(file);
    }

    title_text = tmdb_tag_re().replace_all(title_text, "");
    if (!ext_re().search(title_text))
        title_text += ".mkv";

    FileReading out;
    out.looks_tv = looks_tv;
    std::optional<Match> se = season_episode_re().search(file);
    if (!se)
        se = x_episode_re().search(file);
    if (!se)
        se = season_dash_re().search(file);
    if (!se)
        se = season_episode_re().search(path);
    if (!se)
        se = x_episode_re().search(path);
    if (se) {
        out.season = to_u32(se->str(1));
        out.episode = to_u32(se->str(2));
        out.episode_last = range_end(*se, *out.episode);
    } else if (auto both = cyrillic_season_episode(file)) {
        out.season = both->first;
        out.episode = both->second;
    } else if (auto word = cyrillic_episode(file)) {
        // «03 серия» without a season is a series of one season.
        out.season = folder_season.value_or(1);
        out.episode = word;
    } else if (looks_tv) {
        if (auto n = loose_episode_number(file)) {
            if (folder_season) {
                out.season = folder_season;
                out.episode = n;
            } else {
                out.absolute = n;
            }
        }
    }

    out.reading = title_reading(title_text, looks_tv, out.season);

    struct Candidate {
        std::string_view text;
        std::optional<WorkKind> kind;
    };
    std::vector<Candidate> candidates{{file, std::nullopt}};
    if (parent) {
        const bool tv = looks_tv && title_folder && !season_index;
        candidates.push_back({*parent, tv ? std::optional(WorkKind::tv) : std::nullopt});
    }
    if (looks_tv && title_folder)
        candidates.push_back({*title_folder, WorkKind::tv});
    for (const auto& c : candidates) {
        for (int which = 0; which < 2 && !out.tmdb_id; ++which) {
            if (auto m = in_name_re(which).search(c.text)) {
                out.tmdb_id = to_u64(m->str(1));
                out.tmdb_kind = c.kind;
            }
        }
        if (out.tmdb_id)
            break;
    }

    if (auto m = leading_number_re().search(file); m && !ts::starts_with_digit(m->suffix()) &&
                                                   !looks_tv && !out.absolute &&
                                                   out.reading.years.empty() && parent) {
        out.show = read_file(*parent);
        // A numbered part of its folder's work («01.mkv»): its number is no title.
        if (out.reading.names.size() == 1 && ts::all_ascii_digits(out.reading.names.front()))
            out.reading.names.clear();
    }

    if (!looks_tv && !out.show && parent && out.reading.years.empty()) {
        Reading folder = read_file(*parent);
        if (!folder.years.empty()) {
            out.reading.years = folder.years;
            std::unordered_set<std::string> seen(out.reading.names.begin(),
                                                 out.reading.names.end());
            auto add = [&](std::string n) {
                if (seen.insert(n).second)
                    out.reading.names.push_back(std::move(n));
            };
            for (const auto& n : clean_names(folder.names, false, std::nullopt)) {
                add(n);
                if (lat_re().search(n))
                    add(normalize_title(latin_to_cyrillic(n)));
            }
        }
    }

    if (looks_tv || out.show)
        out.episode_name = episode_name_of(file, parent);
    out.extra = extra_of(folders, file);
    return out;
}

}  // namespace velta

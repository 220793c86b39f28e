// read_path: what a whole path says (series structure, numbering, explicit ids).
#include "matching/path_reading.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include <velta_base/ascii.hpp>

#include "matching/regex.hpp"
#include "matching/text_scan.hpp"

namespace velta {

namespace {

namespace ts = text_scan;

const Regex& ext_re() {
    static const Regex re(R"((?i)\.[a-z0-9]{2,4}$)");
    return re;
}
const Regex& episode_re() {
    static const Regex re(
        R"((?i)S\d{1,2}[ ._]?E\d{1,4}|\b\d{1,2}x\d{2,3}\b|\s-\s\d{2,4}|\bE\d{2,4}\b)");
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
const Regex& trailing_season_re() {
    static const Regex re(R"((?i)\s+(?:season|сезон|s)?\s*\d{1,2}$)");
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

// A \d capture of at most 9 digits: \d is Unicode, so "０１" reads as 1.
std::uint64_t to_u64(std::string_view digits) {
    return ts::decimal_value(digits).value_or(0);
}

std::uint32_t to_u32(std::string_view digits) {
    return static_cast<std::uint32_t>(to_u64(digits));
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

// An episode_re match, except " - NN" directly followed by a digit. The dash
// form is the only alternative that does not begin with a letter or digit.
bool accepted_marker(const Match& m) {
    const bool dash_form = !ts::alnum_at(m.str(), 0);
    return !(dash_form && ts::starts_with_digit(m.suffix()));
}

std::optional<Match> find_episode_marker(std::string_view s) {
    for (const Match& m : episode_re().find_all(s)) {
        if (accepted_marker(m))
            return m;
    }
    return std::nullopt;
}

std::string blank_episode_markers(std::string_view s) {
    return episode_re().replace_all(s, [](const Match& m) {
        return accepted_marker(m) ? std::string(" ") : std::string(m.str());
    });
}

std::string before_dash(std::string_view s) {
    const auto p = s.find(" - ");
    return std::string(p == std::string_view::npos ? s : s.substr(0, p));
}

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

enum class Relation { same, related, other };

Relation relation_of(std::string_view a, std::string_view b) {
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

std::vector<std::string> clean_names(const std::vector<std::string>& names, bool looks_tv) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& n : names) {
        std::string s(ts::trim(junk_re().replace_all(n, "")));
        if (looks_tv)
            s = std::string(ts::trim(trailing_season_re().replace_all(s, "")));
        if (utf8_length(s) > 1 && !ts::all_ascii_digits(s) && seen.insert(s).second) {
            out.push_back(std::move(s));
        }
    }
    return out;
}

// The episode number of a file without SxxEyy or NxMM forms.
std::optional<std::uint32_t> loose_episode_number(std::string_view file) {
    const std::string f = ts::dots_to_spaces(without_extension(file));
    for (const Match& m : episode_word_re().find_all(f)) {
        if (ts::alnum_before(f, m.start()) || ts::starts_with_digit(m.suffix()))
            continue;
        return to_u32(m.str(1));
    }
    if (auto m = dash_number_re().search(f); m && !ts::starts_with_digit(m->suffix())) {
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
    if (marked) {
        tail = std::string(marked->suffix());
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
    tail = junk_re().replace_all(tail, "");
    tail = episode_name_brackets_re().replace_all(tail, " ");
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

}  // namespace

bool is_extra_path(std::string_view path) {
    std::string_view file;
    const auto folders = folders_of(path, file);
    return extra_of(folders, file);
}

FileReading read_path(std::string_view path) {
    std::string_view file;
    const std::vector<std::string_view> folders = folders_of(path, file);  // outermost first
    std::optional<std::string> parent;
    if (!folders.empty())
        parent = std::string(folders.back());

    std::optional<std::size_t> season_index;
    std::optional<std::uint32_t> folder_season;
    for (std::size_t i = folders.size(); i-- > 0;) {
        if (auto s = season_of_dir(folders[i])) {
            season_index = i;
            folder_season = s;
            break;
        }
    }

    const bool has_marker = find_episode_marker(path).has_value();
    const bool looks_tv = season_index.has_value() || has_marker;

    std::string title_text;
    std::optional<std::string> title_folder;
    const auto file_before_dash = [&] { return before_dash(blank_episode_markers(file)); };
    if (season_index && *season_index > 0) {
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
    out.reading = read_file(title_text);
    {
        auto names = clean_names(out.reading.names, looks_tv);
        const std::size_t count = names.size();
        for (std::size_t i = 0; i < count; ++i) {
            if (lat_re().search(names[i]))
                names.push_back(normalize_title(latin_to_cyrillic(names[i])));
        }
        out.reading.names = std::move(names);
    }

    std::optional<Match> se = season_episode_re().search(file);
    if (!se)
        se = x_episode_re().search(file);
    if (!se)
        se = season_episode_re().search(path);
    if (!se)
        se = x_episode_re().search(path);
    if (se) {
        out.season = to_u32(se->str(1));
        out.episode = to_u32(se->str(2));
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
            for (const auto& n : clean_names(folder.names, false)) {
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

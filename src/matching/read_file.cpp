// read_file: the title reading of one file or folder name.
#include <algorithm>
#include <string>
#include <unordered_set>

#include "matching/path_reading.hpp"
#include "matching/recent.hpp"
#include "matching/regex.hpp"
#include "matching/text_scan.hpp"

namespace velta {

namespace {

namespace ts = text_scan;

// Explicit id tags in either written form; the id is read by read_path from the
// raw path, and the tag itself must never become a name or a bracket note.
const Regex& id_tag_re() {
    static const Regex re(R"((?i)\s*(?:\{tmdb-\d+\}|\[tmdbid[-=]\d+\]))");
    return re;
}
const Regex& bracket_re() {
    static const Regex re(R"([\[(]([^\])]+)[\])])");
    return re;
}
const Regex& bracket_year_re() {
    static const Regex re(R"(^(?:19\d{2}|20[0-4]\d)\S*$)");
    return re;
}
const Regex& quality_re() {
    static const Regex re(
        R"((?i)\b(\d{3,4}[pр]|\d{3,4}x\d{3,4}|4k|uhd|bdrip|bdremux|remux|web[ -]?dl(?:rip)?|web[ -]?rip|hdtv(?:rip)?|hdrip|dvdrip|dvd5|dvd9|bluray|blu-ray|x26[45]|hevc|avc|h\.?26[45]|dub|mvo|dvo|avo)\b)");
    return re;
}
// Words of a bracket that only describes the release: «[BD 1080p]»,
// «(1280x720 Blu-ray FLAC)», «[Dual Audio 10bit]».
const Regex& release_word_re() {
    static const Regex re(
        R"((?i)^(?:bd|dvd|tv|web|flac|aac(?:2\.0|5\.1)?|e?ac-?3|dts(?:-hd)?|truehd|opus|mp3|\d{1,2}-?bit|hi10p?|dual|audio|multi|multi-?subs?|subs?|softsubs?|hdr(?:10)?|sdr|av1|vp9|\d{2,3}fps)$)");
    return re;
}
const Regex& bracket_words_re() {
    static const Regex re(R"([\s,_+&]+)");
    return re;
}
const Regex& leading_track_re() {
    static const Regex re(R"(^\s*\d{1,2}\s*[-.)]?\s+)");
    return re;
}
const Regex& leading_year_dash_re() {
    static const Regex re(R"(^\s*(?:19\d{2}|20[0-4]\d)\s*-\s*)");
    return re;
}
const Regex& franchise_re() {
    static const Regex re(R"(^\D.*?\s\d{1,2}\.\s+(\S.*)$)");
    return re;
}
const Regex& piece_split_re() {
    static const Regex re(R"((?i)\s+/\s+|\s*\|\s*|\s+aka\s+)");
    return re;
}
const Regex& script_runs_re() {
    static const Regex re("[А-Яа-яЁёЇїІіЄєҐґ][^A-Za-z]*|[A-Za-z][^А-Яа-яЁёЇїІіЄєҐґ]*");
    return re;
}
const Regex& paren_re() {
    static const Regex re(R"(\(([^)]*)\))");
    return re;
}
const Regex& tail_sep_re() {
    static const Regex re(R"(:|\s[-–—]\s)");
    return re;
}
const Regex& span_re() {
    static const Regex re(R"((19\d{2}|20[0-4]\d)\s*[-–—]\s*(19\d{2}|20[0-4]\d))");
    return re;
}

// Whether quality_re's first match in s covers all of it.
bool wholly_quality(std::string_view s) {
    auto m = quality_re().search(s);
    return m && m->start() == 0 && m->end() == s.size();
}

// Whether a bracket's text only describes the release (resolution, source,
// codecs) or is a checksum: never a name.
bool release_note(std::string_view inner) {
    bool any = false;
    for (std::string_view w : bracket_words_re().split(inner)) {
        if (w.empty())
            continue;
        if (!wholly_quality(w) && !release_word_re().search(w))
            return false;
        any = true;
    }
    return any;
}

// The ordered, duplicate-free name list being built.
class Names {
  public:
    void add(std::string name) {
        if (name.empty() || !seen_.insert(name).second)
            return;
        list_.push_back(std::move(name));
    }
    void add_all(const std::vector<std::string>& names) {
        for (const auto& n : names)
            add(n);
    }
    std::vector<std::string> take() { return std::move(list_); }

  private:
    std::vector<std::string> list_;
    std::unordered_set<std::string> seen_;
};

std::string_view trim_name_tail(std::string_view s) {
    static constexpr std::string_view tails[] = {" ", "\t", ".", ",", ":", ";", "–", "—", "-"};
    for (bool cut = true; cut;) {
        cut = false;
        for (auto t : tails) {
            if (s.ends_with(t)) {
                s.remove_suffix(t.size());
                cut = true;
            }
        }
    }
    return s;
}

// Adds the normalised title unless it is made only of release tags.
void push_name(Names& names, std::string_view s) {
    std::string title = normalize_title(trim_name_tail(s));
    if (title.empty())
        return;
    bool real_word = false;
    for (std::size_t a = 0; a <= title.size() && !real_word;) {
        auto b = title.find(' ', a);
        if (b == std::string::npos)
            b = title.size();
        if (!wholly_quality(std::string_view(title).substr(a, b - a)))
            real_word = true;
        a = b + 1;
    }
    if (real_word)
        names.add(std::move(title));
}

// The name, and also the text before each year inside it.
void add_name(Names& names, std::string_view s) {
    push_name(names, s);
    for (const auto& [pos, year] : years_in(s)) {
        if (pos > 0 && !ts::trim(s.substr(0, pos)).empty())
            push_name(names, s.substr(0, pos));
    }
}

// The title part of a name: before its first inner year or release tag.
std::string head_of(std::string_view input) {
    std::string_view s = input;
    if (auto m = leading_year_dash_re().search(s))
        s = s.substr(m->end());
    std::size_t cut = std::string_view::npos;
    for (const auto& [pos, year] : years_in(s)) {
        if (pos > 0)
            cut = std::min(cut, pos);
    }
    for (const Match& m : quality_re().find_all(s)) {
        if (!ts::trim(s.substr(0, m.start())).empty()) {
            cut = std::min(cut, m.start());
            break;
        }
    }
    return std::string(ts::trim(s.substr(0, cut)));
}

// The title when a year inside it belongs to it: the last of several years is
// the release year («Blade Runner 2049 2017»), and a year in brackets leaves
// every year of the text to the title («Wonder Woman 1984 (2020)»,
// «2001 - A Space Odyssey (1968)»). Empty when no year is kept.
std::string whole_head_of(std::string_view s, bool bracket_year) {
    const auto years = years_in(s);
    std::size_t cut = std::string_view::npos;
    if (!bracket_year) {
        if (years.size() < 2)
            return {};
        cut = years.back().first;
    } else if (years.empty()) {
        return {};
    }
    for (const Match& m : quality_re().find_all(s)) {
        if (!ts::trim(s.substr(0, m.start())).empty()) {
            cut = std::min(cut, m.start());
            break;
        }
    }
    return std::string(ts::trim(s.substr(0, cut)));
}

std::vector<std::string> names_of(std::string_view t) {
    Names names;
    for (std::string_view raw_piece : piece_split_re().split(t)) {
        const std::string_view piece = ts::trim(raw_piece);
        if (piece.empty())
            continue;

        const auto runs = script_runs_re().find_all(piece);
        if (runs.size() > 1) {
            for (const Match& r : runs) {
                if (utf8_length(ts::trim(r.str())) > 2)
                    add_name(names, r.str());
            }
        }

        std::vector<std::string> variants{std::string(piece)};
        auto add_variant = [&](std::string v) {
            for (const auto& have : variants) {
                if (have == v)
                    return;
            }
            variants.push_back(std::move(v));
        };
        if (auto m = paren_re().search(piece)) {
            add_variant(
                ts::collapse_spaces(std::string(m->prefix()) + " " + std::string(m->suffix())));
            add_variant(std::string(m->str(1)));
        }

        for (const std::string& v : variants) {
            add_name(names, v);
            const auto parts = tail_sep_re().split(v);
            for (std::size_t i = 0; i < parts.size(); ++i) {
                std::string joined;
                for (std::size_t k = i; k < parts.size(); ++k) {
                    if (k > i)
                        joined += ' ';
                    joined += parts[k];
                }
                add_name(names, joined);
            }
        }
    }
    return names.take();
}

Reading read_name(std::string_view name) {
    if (auto ascii = ts::with_ascii_digits(name))
        return read_name(*ascii);
    const auto slash = name.rfind('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    base = without_extension(base);
    const std::string stem = id_tag_re().replace_all(base, " ");

    Names names;
    std::vector<std::string> notes;
    bool bracket_year = false;
    for (const Match& m : bracket_re().find_all(stem)) {
        const std::string_view inner = ts::trim(m.str(1));
        if (bracket_year_re().search(inner)) {
            bracket_year = true;
            continue;
        }
        // A leading bracket before the title is the release group's.
        const bool group = ts::trim(m.prefix()).empty() && !ts::trim(m.suffix()).empty();
        if (group || wholly_quality(inner) || release_note(inner) || checksum_at(stem, m.start()))
            continue;
        notes.emplace_back(inner);
        names.add(normalize_title(inner));
    }

    const std::string blanked = bracket_re().replace_all(stem, " ");
    const std::string spaced = ts::dots_to_spaces(blanked);

    std::string main_text = spaced;
    if (auto m = leading_track_re().search(spaced); m && !ts::starts_with_digit(m->suffix())) {
        main_text = std::string(m->suffix());
    }

    const std::string head = head_of(main_text);
    names.add_all(names_of(head));
    if (std::string whole = whole_head_of(main_text, bracket_year); whole != head && !whole.empty())
        names.add_all(names_of(whole));
    if (main_text != spaced)
        names.add_all(names_of(head_of(spaced)));

    if (auto m = franchise_re().search(blanked)) {
        names.add_all(names_of(head_of(ts::dots_to_spaces(m->str(1)))));
    }

    if (!notes.empty() && !head.empty())
        names.add(normalize_title(head + " " + notes.front()));

    for (const Match& m : script_runs_re().find_all(head)) {
        std::string n = normalize_title(m.str());
        if (utf8_length(n) >= 3)
            names.add(std::move(n));
    }

    Reading reading;
    reading.names = names.take();
    for (const auto& [pos, year] : years_outside_checksums(stem))
        reading.years.push_back(year);
    for (const Match& m : span_re().find_all(stem)) {
        if (ts::digit_before(stem, m.start()) || ts::starts_with_digit(stem.substr(m.end())))
            continue;
        // \d is Unicode: each digit is read by its value.
        const auto from = ts::decimal_value(m.str(1));
        const auto to = ts::decimal_value(m.str(2));
        if (!from || !to)
            continue;
        reading.spans.emplace_back(static_cast<std::uint16_t>(*from),
                                   static_cast<std::uint16_t>(*to));
    }
    return reading;
}

}  // namespace

Reading read_file(std::string_view name) {
    thread_local RecentResults<Reading, 16> recent;
    return recent_or(recent, name, [name] { return read_name(name); });
}

}  // namespace velta

/*
 * Picks the library files that answer a request by comparing names, years and episode slots.
 * prepare_names turns the wanted titles into sets of keys, and candidate_matches puts a file's
 * names through the same transformations before the lookup, so both sides have to change together.
 * find_work tries the explicit id first, then name and slot, then the absolute number, then the
 * episode title, and a later stage runs only when the earlier ones selected nothing. A film query
 * ends after the name and year stage.
 */
#include "matching/names.hpp"

#include <algorithm>
#include <unordered_map>

#include "matching/normalize.hpp"
#include "matching/regex.hpp"

namespace velta {

namespace {

// UTF-8 of the letters that fold and soft touch. Each starts with a lead byte,
// so a byte-wise search only ever finds whole code points.
constexpr std::string_view kE = "\xD1\x8D";         // э
constexpr std::string_view kIe = "\xD0\xB5";        // е
constexpr std::string_view kSoftSign = "\xD1\x8C";  // ь
constexpr std::string_view kHardSign = "\xD1\x8A";  // ъ

// A title that is only a number or "Episode N".
const Regex& numbered_title_re() {
    // Lower-case and anchored at both ends, so it expects normalize_title output: "episode 5"
    // matches, "episode 5 redux" does not.
    static const Regex re(R"(^(?:\d+|(?:episode|ep|серия|эпизод)\s*\d+)$)");
    return re;
}

// The separators between the titles of a combined episode name.
const Regex& episode_split_re() {
    // Dashes and slashes split only with white space on both sides, so "spider-man" stays whole; a
    // bar splits anywhere.
    static const Regex re(R"(\s+--?\s+|\s+[–—]\s+|\s+/\s+|\s*\|\s*)");
    return re;
}

std::size_t word_count(std::string_view s) {
    std::size_t n = 0;
    bool in_word = false;
    for (char c : s) {
        if (c == ' ') {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++n;
        }
    }
    return n;
}

// fold(bare(s)) when it has at least three words; "" otherwise.
std::string bare_key(std::string_view s) {
    // The minimum keeps short remainders from matching too much: "naruto the movie" shrinks to
    // "naruto", one word, and so gets no bare key that could equal the series title.
    std::string b = fold(bare(s));
    return word_count(b) >= 3 ? b : std::string();
}

bool is_transliterated(const Reading& reading, const std::string& name) {
    if (!reading.transliterated)
        return false;
    const auto& t = *reading.transliterated;
    return std::find(t.begin(), t.end(), name) != t.end();
}

// Tries the folded form first, then the soft form, then the bare form. latin_to_cyrillic makes no
// ь or ъ out of Latin letters, so a transliterated candidate is also compared with those signs
// removed on both sides; other names have to agree on them.
bool candidate_matches(std::string_view candidate, bool transliterated,
                       const PreparedNames& prepared) {
    if (prepared.folded.contains(fold(candidate)))
        return true;
    if (transliterated && prepared.soft.contains(soft(candidate)))
        return true;
    const std::string b = bare_key(candidate);
    return !b.empty() && prepared.bare.contains(b);
}

// Whether one of the reading's names, or the name less a final " 1", is a
// candidate that `match` accepts.
template <class Match>
bool any_name_matches(const Reading& reading, Match&& match) {
    for (const std::string& name : reading.names) {
        const bool transliterated = is_transliterated(reading, name);
        if (match(name, transliterated))
            return true;
        // A first instalment may carry a number that its title lacks: "rocky 1" is also tried as
        // "rocky". The shortened form keeps the flag of the full name, since it is not itself in
        // the transliterated list.
        const std::string_view view = name;
        if (view.ends_with(" 1") && match(view.substr(0, view.size() - 2), transliterated))
            return true;
    }
    return false;
}

// candidate_matches remembered for one search: the files of a series repeat
// the same few names, and folding and the bare form cost far more than a
// lookup.
class MatchMemo {
  public:
    explicit MatchMemo(const PreparedNames& prepared) : prepared_(prepared) {}

    bool names_match(const Reading& reading) {
        return any_name_matches(reading, [this](std::string_view candidate, bool transliterated) {
            key_.assign(candidate);
            // The flag is part of the key because the same text can match as a transliterated name
            // and fail as an ordinary one. key_ is a member so that its storage is reused, which
            // also means a memo serves one thread at a time.
            key_.push_back(transliterated ? '\1' : '\0');
            if (auto it = seen_.find(key_); it != seen_.end())
                return it->second;
            const bool matched = candidate_matches(candidate, transliterated, prepared_);
            seen_.emplace(key_, matched);
            return matched;
        });
    }

  private:
    // Held by reference: the prepared names must outlive the memo and stay unchanged, or
    // remembered answers would no longer hold.
    const PreparedNames& prepared_;
    std::unordered_map<std::string, bool> seen_;
    std::string key_;
};

// Ids reject a file only when both sides have one and they differ. An unknown year passes, and one
// year of difference is tolerated: a file of 1999 fits a query for 2000 but not for 2001.
bool named_fits(const FileReading& file, const WorkQuery& query, MatchMemo& names) {
    if (query.tmdb_id && file.tmdb_id && *query.tmdb_id != *file.tmdb_id)
        return false;
    return names.names_match(file.reading) &&
           year_fits(file.reading, query.year, 1) != YearFit::does_not_fit;
}

// Whether the file holds episode n: its episode, or any of a range.
bool holds_episode(const FileReading& file, std::uint32_t n) {
    return file.episode && *file.episode <= n && n <= file.episode_last.value_or(*file.episode);
}

bool slot_fits(const FileReading& file, const WorkQuery& query) {
    if (!query.tv)
        return !file.looks_tv;
    if (!file.looks_tv)
        return false;
    // Season and episode must agree in presence as well as in value: a file of season 2 fails a
    // query without a season, and a file without a season fails a query that names one.
    if (file.season ? query.season != file.season : query.season.has_value())
        return false;
    if (file.episode ? !query.episode || !holds_episode(file, *query.episode)
                     : query.episode.has_value())
        return false;
    // A request by absolute number wants that episode: a file numbered
    // otherwise, or not numbered at all, is another one. Files read by season
    // and episode are left to the season and episode asked for.
    if (query.absolute && !file.season && !file.episode)
        return file.absolute == query.absolute;
    return true;
}

// Titles such as "12" or "episode 7" could belong to nearly any series, so they cannot identify an
// episode by name.
bool usable_title(std::string_view text) {
    const std::string n = normalize_title(text);
    return utf8_length(n) >= 3 && !numbered_title_re().search(n);
}

// Wraps the pieces as the names of a Reading so that names_match can test them: for "Pilot /
// Homecoming" either title alone is enough.
Reading episode_reading(std::string_view text) {
    Reading r;
    for (std::string_view piece : episode_split_re().split(text))
        r.names.push_back(normalize_title(piece));
    return r;
}

// With several files and a year, those whose reading has that very year; all
// of them when none has.
std::vector<std::size_t> narrow_year(std::vector<std::size_t> hits, const ReadingAt& reading_at,
                                     std::optional<std::uint16_t> year) {
    if (hits.size() < 2 || !year)
        return hits;
    // named_fits lets neighbouring years through, so films of 1999 and 2000 can both be hits for
    // 1999; only the first is kept here. Spans do not count as an exact year.
    std::vector<std::size_t> exact;
    for (std::size_t i : hits) {
        const auto& years = reading_at(i).reading.years;
        if (std::find(years.begin(), years.end(), *year) != years.end())
            exact.push_back(i);
    }
    return exact.empty() ? hits : exact;
}

}  // namespace

std::string fold(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // Both letters take two bytes, so the result is as long as the input.
        if (s.substr(i, kE.size()) == kE) {
            out.append(kIe);
            i += kE.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

std::string soft(std::string_view s) {
    const std::string f = fold(s);
    std::string out;
    out.reserve(f.size());
    const std::string_view v = f;
    for (std::size_t i = 0; i < v.size();) {
        // At the last byte substr yields a single byte, which equals neither sign and is copied.
        const std::string_view two = v.substr(i, 2);
        if (two == kSoftSign || two == kHardSign) {
            i += 2;
        } else {
            out.push_back(v[i++]);
        }
    }
    return out;
}

PreparedNames prepare_names(const std::vector<std::string>& titles) {
    PreparedNames p;
    for (const auto& title : titles) {
        std::string n = normalize_title(title);
        // A title of punctuation alone normalizes to nothing; its empty key would match any empty
        // candidate.
        if (n.empty())
            continue;
        p.folded.insert(fold(n));
        p.soft.insert(soft(n));
        if (std::string b = bare_key(n); !b.empty())
            p.bare.insert(std::move(b));
        // Moved last, because the other keys are derived from n.
        p.normalized.insert(std::move(n));
    }
    return p;
}

bool names_match(const Reading& reading, const PreparedNames& prepared) {
    return any_name_matches(reading, [&prepared](std::string_view candidate, bool transliterated) {
        return candidate_matches(candidate, transliterated, prepared);
    });
}

// Builds the sets anew on each call; to test many readings against the same titles, call
// prepare_names once and use names_match.
bool names_work(const Reading& reading, const std::vector<std::string>& titles) {
    return names_match(reading, prepare_names(titles));
}

YearFit year_fits(const Reading& reading, std::optional<std::uint16_t> year,
                  std::uint16_t tolerance) {
    if (!year || (reading.years.empty() && reading.spans.empty()))
        return YearFit::unknown;
    // Widened so that year + tolerance cannot wrap.
    const std::uint32_t y = *year;
    const std::uint32_t t = tolerance;
    for (const auto& [from, to] : reading.spans) {
        // The span is widened by the tolerance at both ends: 1999 to 2003 with tolerance 1 accepts
        // 1998 through 2004.
        if (to + t >= y && y + t >= from)
            return YearFit::fits;
    }
    for (const std::uint32_t x : reading.years) {
        // Subtracts the smaller from the larger, as an unsigned difference would otherwise wrap.
        if ((x > y ? x - y : y - x) <= t)
            return YearFit::fits;
    }
    return YearFit::does_not_fit;
}

std::vector<std::size_t> find_work(std::size_t count, const ReadingAt& reading_at,
                                   const WorkQuery& query) {
    std::vector<std::string> titles;
    for (const auto& t : query.titles) {
        if (!t.empty())
            titles.push_back(t);
    }
    // Without a title the result is empty even when the query has an id.
    if (titles.empty())
        return {};
    const PreparedNames prepared = prepare_names(titles);
    MatchMemo names(prepared);

    // Samples and extras are never the work asked for.
    auto select = [&](auto&& keep) {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < count; ++i) {
            const FileReading& f = reading_at(i);
            if (!f.extra && keep(f))
                out.push_back(i);
        }
        return out;
    };

    // An equal id replaces the name and year checks, but the slot must still fit. When no tagged
    // file fits, the search goes on by name, where named_fits still refuses files with a different
    // id.
    if (query.tmdb_id) {
        auto tagged = select([&](const FileReading& f) {
            return f.tmdb_id == query.tmdb_id && slot_fits(f, query);
        });
        if (!tagged.empty())
            return tagged;
    }

    if (!query.tv) {
        return narrow_year(select([&](const FileReading& f) {
                               return !f.looks_tv && named_fits(f, query, names);
                           }),
                           reading_at, query.year);
    }

    auto slotted = select(
        [&](const FileReading& f) { return slot_fits(f, query) && named_fits(f, query, names); });
    if (!slotted.empty())
        return narrow_year(std::move(slotted), reading_at, query.year);

    // Reached when season and episode found nothing. A request for season 2, episode 3 with
    // absolute number 28 accepts a file numbered only 28, or one read as season 1, episode 28.
    if (query.absolute) {
        const std::uint32_t n = *query.absolute;
        auto counted = select([&](const FileReading& f) {
            if (!f.looks_tv)
                return false;
            const bool numbered =
                f.absolute ? *f.absolute == n : (f.season == 1U && holds_episode(f, n));
            return numbered && named_fits(f, query, names);
        });
        if (!counted.empty())
            return narrow_year(std::move(counted), reading_at, query.year);
    }

    std::vector<std::string> episode_titles;
    for (const auto& t : query.episode_titles) {
        if (usable_title(t))
            episode_titles.push_back(t);
    }
    if (episode_titles.empty())
        return {};
    const PreparedNames episodes = prepare_names(episode_titles);
    // Only files without any number are considered here, and both the show and the episode title
    // must match. The year is neither checked nor used for narrowing.
    return select([&](const FileReading& f) {
        return !f.season && !f.episode && !f.absolute && f.episode_name && f.show &&
               names_match(episode_reading(*f.episode_name), episodes) &&
               names.names_match(*f.show);
    });
}

std::vector<std::size_t> find_work(std::span<const FileReading> files, const WorkQuery& query) {
    // The explicit reference return type matters: without it the lambda would return a copy, and
    // the reference handed on by ReadingAt would dangle.
    return find_work(
        files.size(), [files](std::size_t i) -> const FileReading& { return files[i]; }, query);
}

// year_fits answers unknown for such a file, so its name alone got it accepted.
bool needs_length_check(const FileReading& file, const WorkQuery& query) {
    return !query.tv && query.runtime && !file.tmdb_id && file.reading.years.empty() &&
           file.reading.spans.empty();
}

}  // namespace velta

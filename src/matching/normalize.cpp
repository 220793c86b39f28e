/*
 * Reduces titles and file names to a comparable form: lower-case words of letters and numbers,
 * split by single spaces, without combining marks. normalize_name chains lower_folded, strip_marks
 * and spaced_words, with a shortcut for ASCII input, and normalize_title adds the handling of
 * articles and part numbers on top. The functions for bare titles, years and transliteration work
 * on text independently of that chain. Patterns and the word table are built on first use and then
 * shared, while strip_marks decomposes into a buffer of its own thread.
 */
#include "matching/normalize.hpp"

#include "text.hpp"

#include <utf8proc.h>

#include <velta_base/hex.hpp>

#include <array>
#include <optional>
#include <vector>

#include "matching/regex.hpp"
#include "matching/text_scan.hpp"

namespace velta {

namespace ts = text_scan;

namespace {

const Regex& non_word_re() {
    static const Regex re(R"([^\p{L}\p{N}]+)");
    return re;
}
const Regex& trailing_article_re() {
    // The first group is greedy, so only an article after the last comma is taken: "Matrix, The"
    // gives "Matrix" and "The".
    static const Regex re(R"((?i)^(.*),\s*(the|a|an)\s*$)");
    return re;
}
const Regex& bare_re() {
    static const Regex re("(?:^| )(the movie|gekijouban|gekijoban|劇場版|фильм|кино|кіно)(?:$| )");
    return re;
}
const Regex& year_re() {
    // Accepts 1900 to 2049 and has no boundaries of its own; years_in checks the neighbouring
    // characters.
    static const Regex re(R"((19\d{2}|20[0-4]\d))");
    return re;
}

std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto c = decode_utf8(s, i);
    return {c.cp, c.len};
}

// Lower case with the Cyrillic ё folded to е. The Latin ë is left to the
// mark stripping, which makes it the Latin e.
std::string lower_folded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [cp, n] = decode_at(s, i);
        i += n;
        // Lowering comes before the comparison so that a capital Ё is folded too.
        cp = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
        if (cp == U'ё')
            cp = U'е';
        append_utf8(out, cp);
    }
    return out;
}

bool all_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80U)
            return false;
    }
    return true;
}

// Canonical decomposition with combining marks dropped, as utf8proc_map gives
// it, into a buffer this thread keeps; input must be valid UTF-8. ASCII has
// neither decompositions nor marks: it stays as it is.
std::string strip_marks(std::string_view s) {
    if (all_ascii(s))
        return std::string(s);
    // Letters with a canonical decomposition lose their mark, so "é" becomes "e" and "й" becomes
    // "и". Names compare equal only if both sides went through this step.
    const auto options = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STRIPMARK);
    const auto* in = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    const auto size = static_cast<utf8proc_ssize_t>(s.size());
    thread_local std::vector<utf8proc_int32_t> buffer;
    // One code point more than decomposed: re-encoding writes a final zero byte.
    if (buffer.size() < s.size() + 1)
        buffer.resize(s.size() + 1);
    // Keeps the spare element out of the room offered to the decomposition.
    auto room = static_cast<utf8proc_ssize_t>(buffer.size() - 1);
    auto n = utf8proc_decompose(in, size, buffer.data(), room, options);
    // When the buffer is too small, utf8proc_decompose returns the size it needs, so one retry
    // with that size is enough.
    if (n > room) {
        buffer.resize(static_cast<std::size_t>(n) + 1);
        room = n;
        n = utf8proc_decompose(in, size, buffer.data(), room, options);
    }
    // A negative count is an error; the text is then returned with its marks rather than lost.
    if (n < 0 || n > room)
        return std::string(s);
    n = utf8proc_reencode(buffer.data(), n, options);
    if (n < 0)
        return std::string(s);
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
}

// Whether each code point below U+0800 is a letter or a number to
// non_word_re, asked of the pattern itself so that the two always agree.
constexpr char32_t kWordTableSize = 0x800;
// The range covers the code points that UTF-8 encodes in one or two bytes, basic Latin and
// Cyrillic among them, so most names in those scripts never reach the pattern.
const std::array<bool, kWordTableSize>& word_table() {
    static const std::array<bool, kWordTableSize> table = [] {
        std::array<bool, kWordTableSize> t{};
        std::string one;
        for (char32_t cp = 0; cp < kWordTableSize; ++cp) {
            one.clear();
            append_utf8(one, cp);
            t[cp] = !non_word_re().search(one);
        }
        return t;
    }();
    return table;
}

// non_word_re().replace_all(s, " "), trimmed: the letters and numbers of `s`
// with one space for each run of other code points between them. Code
// points past the table, and invalid UTF-8, are left to the pattern.
std::string spaced_words(std::string_view s) {
    const auto& word = word_table();
    std::string out;
    out.reserve(s.size());
    bool gap = false;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = decode_utf8(s, i);
        // One code point outside the table sends the whole string to the pattern; the partial
        // result is discarded.
        if (!c.valid || c.cp >= kWordTableSize)
            return std::string(trim_ascii(non_word_re().replace_all(s, " ")));
        if (word[c.cp]) {
            // A space is written only when another word follows, so separators at either end
            // vanish: "--a..b!" gives "a b".
            if (gap && !out.empty())
                out.push_back(' ');
            gap = false;
            out.append(s.substr(i, c.len));
        } else {
            gap = true;
        }
        i += c.len;
    }
    return out;
}

// Expects a lower-case word and knows 1 to 10 only; anything else gives null. The results are
// string literals, so normalize_title can keep views of them.
const char* roman_value(std::string_view w) {
    static constexpr std::pair<std::string_view, const char*> table[] = {
        {"i", "1"},  {"ii", "2"},  {"iii", "3"},  {"iv", "4"}, {"v", "5"},
        {"vi", "6"}, {"vii", "7"}, {"viii", "8"}, {"ix", "9"}, {"x", "10"},
    };
    for (const auto& [k, v] : table) {
        if (k == w)
            return v;
    }
    return nullptr;
}

bool all_ascii_digits(std::string_view w) {
    if (w.empty())
        return false;
    for (char c : w) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

}  // namespace

std::string normalize_name(std::string_view s) {
    if (all_ascii(s)) {
        // Lower case and decomposition leave ASCII as ASCII: only the words remain.
        const auto& word = word_table();
        std::string out;
        out.reserve(s.size());
        bool gap = false;
        for (char c : s) {
            // Testing the character before lowering it is enough, as case does not change whether
            // it is a letter.
            if (word[static_cast<unsigned char>(c)]) {
                if (gap && !out.empty())
                    out.push_back(' ');
                gap = false;
                out.push_back(to_lower_ascii(c));
            } else {
                gap = true;
            }
        }
        return out;
    }
    // Marks have to go before the words are split: a separate combining mark is no letter to the
    // pattern and would cut its word in two.
    return spaced_words(strip_marks(lower_folded(s)));
}

std::string normalize_title(std::string_view input) {
    const std::string_view s = trim_ascii(input);
    std::string norm;
    std::optional<Match> article;
    if (s.find(',') != std::string_view::npos)  // the pattern's comma
        article = trailing_article_re().search(s);
    if (article) {
        // Puts the article back in front, so "Matrix, The" and "The Matrix" both become "the
        // matrix".
        norm = normalize_name(std::string(article->str(2)) + " " + std::string(article->str(1)));
    } else {
        norm = normalize_name(s);
    }
    if (norm.empty())
        return norm;

    // normalize_name leaves words split by single spaces.
    std::vector<std::string_view> words;
    // The views point into norm, which must stay unchanged until they are joined. After the last
    // word a is one past the size, which ends the loop.
    for (std::size_t a = 0; a <= norm.size();) {
        auto b = norm.find(' ', a);
        if (b == std::string::npos)
            b = norm.size();
        words.push_back(std::string_view(norm).substr(a, b - a));
        a = b + 1;
    }
    std::vector<std::string_view> out;
    out.reserve(words.size());
    bool changed = false;
    for (std::size_t i = 0; i < words.size();) {
        const std::string_view w = words[i];
        const bool part_word = w == "part" || w == "часть" || w == "chapter" || w == "глава";
        // The part word is dropped when a number follows: "rocky part ii" and "rocky part 2" both
        // become "rocky 2". With no number after it, the word stays.
        if (part_word && i + 1 < words.size()) {
            const std::string_view next = words[i + 1];
            if (const char* digits = roman_value(next)) {
                out.emplace_back(digits);
                i += 2;
                changed = true;
                continue;
            }
            if (all_ascii_digits(next)) {
                out.push_back(next);
                i += 2;
                changed = true;
                continue;
            }
        }
        out.push_back(w);
        ++i;
    }
    // A closing roman numeral counts as a number only after another word: "rocky iv" becomes
    // "rocky 4", while the title "x" stays. Numerals elsewhere are kept, as in "i robot".
    if (out.size() >= 2) {
        if (const char* digits = roman_value(out.back())) {
            out.back() = digits;
            changed = true;
        }
    }
    if (!changed)
        return norm;
    std::string joined;
    joined.reserve(norm.size());
    for (const auto& w : out) {
        if (!joined.empty())
            joined += ' ';
        joined += w;
    }
    return joined;
}

std::string bare(std::string_view s) {
    std::string text(s);
    // A match consumes the spaces around it, so in "x фильм кино y" the first pass removes only
    // "фильм", leaving "кино" for the second. Each replacement shortens the text, so the loop
    // ends.
    for (;;) {
        std::string next = bare_re().replace_all(text, " ");
        if (next == text)
            break;
        text = std::move(next);
    }
    std::string out;
    bool space = false;
    for (char c : trim_ascii(text)) {
        const bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (ws) {
            space = true;
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// Returns each year with its byte offset in s, in order of appearance.
std::vector<std::pair<std::size_t, std::uint16_t>> years_in(std::string_view s) {
    std::vector<std::pair<std::size_t, std::uint16_t>> out;
    for (const Match& m : year_re().find_all(s)) {
        const std::size_t a = m.start();
        const std::size_t b = m.end();
        // Digits on either side mean a longer number, as in "12019", and a following "x" means a
        // frame size: "1920x1080" yields no year.
        if (ts::digit_before(s, a))
            continue;
        if (b < s.size() && (ts::starts_with_digit(s.substr(b)) || s[b] == 'x'))
            continue;
        // \d is Unicode: "１９９９" is the year 1999.
        const auto year = ts::decimal_value(m.str());
        if (!year)
            continue;
        out.emplace_back(a, static_cast<std::uint16_t>(*year));
    }
    return out;
}

bool checksum_at(std::string_view s, std::size_t pos) {
    // Two brackets and eight hexadecimal digits make ten bytes; the length is checked first so
    // that the indexing stays in range.
    if (pos + 10 > s.size() || s[pos] != '[' || s[pos + 9] != ']')
        return false;
    for (std::size_t i = pos + 1; i < pos + 9; ++i) {
        if (hex_digit_value(s[i]) < 0)
            return false;
    }
    return true;
}

std::vector<std::pair<std::size_t, std::uint16_t>> years_outside_checksums(std::string_view s) {
    auto p = s.find('[');
    if (p == std::string_view::npos)
        return years_in(s);
    std::string blanked(s);
    for (; p != std::string_view::npos; p = s.find('[', p + 1)) {
        if (checksum_at(s, p))
            blanked.replace(p, 10, 10, ' ');
    }
    return years_in(blanked);
}

std::string latin_to_cyrillic(std::string_view input) {
    // The first entry that matches wins, so "shch" has to come before "sh". The result may contain
    // "ё", which normalize_name later folds to "е".
    static constexpr std::pair<std::string_view, std::string_view> digraphs[] = {
        {"shch", "щ"}, {"sch", "щ"}, {"zh", "ж"}, {"kh", "х"}, {"ts", "ц"},
        {"ch", "ч"},   {"sh", "ш"},  {"yu", "ю"}, {"ya", "я"}, {"yo", "ё"},
        {"ye", "е"},   {"ju", "ю"},  {"ja", "я"}, {"jo", "ё"},
    };
    // Indexed by letter from a to z. The empty entry belongs to y, which is handled separately and
    // never looked up here.
    static constexpr std::string_view letters[26] = {
        "а", "б", "ц", "д", "е", "ф", "г", "х", "и", "й", "к",  "л", "м",
        "н", "о", "п", "к", "р", "с", "т", "у", "в", "в", "кс", "",  "з",
    };
    const std::string s = lower_folded(input);
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        bool done = false;
        for (const auto& [from, to] : digraphs) {
            if (s.compare(i, from.size(), from) == 0) {
                out += to;
                i += from.size();
                done = true;
                break;
            }
        }
        if (done)
            continue;
        const char c = s[i];
        if (c == 'y') {
            static constexpr std::string_view vowels[] = {"a", "e", "i", "o", "u", "а", "е", "и",
                                                          "о", "у", "ы", "э", "ю", "я", "ё"};
            // Looks at the output, not the input, because the preceding letter may itself have
            // been a y: in "krasnyy" the first becomes "ы" and the second, now after a vowel, "й",
            // giving "красный".
            bool after_vowel = false;
            for (auto v : vowels) {
                if (out.ends_with(v))
                    after_vowel = true;
            }
            out += after_vowel ? "й" : "ы";
            ++i;
        } else if (c >= 'a' && c <= 'z') {
            out += letters[c - 'a'];
            ++i;
        } else {
            // Everything else, Cyrillic letters and digits included, is copied as a whole code
            // point.
            const std::size_t n = decode_at(s, i).second;
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}

}  // namespace velta

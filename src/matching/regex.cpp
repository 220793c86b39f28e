/*
 * Compiles a pattern once and turns PCRE2's match results into byte offsets or views into the
 * subject. Matching goes through match_at, which leaves the offsets in a buffer owned by the
 * calling thread. search copies them into a Match, and find_all repeats search to feed split and
 * the callback form of replace_all; the literal form reads the buffer directly. The next match on
 * the same thread overwrites that buffer, so offsets must be used or copied before then.
 */
#include "matching/regex.hpp"

// Must come before pcre2.h: it maps the generic pcre2_ names to the 8-bit library, whose compiled
// pattern is the pcre2_real_code_8 declared in the header.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <stdexcept>

namespace velta {

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// This thread's match data, with room for at least `pairs` groups. A match
// copies what it needs out of it before anything else matches on the thread.
pcre2_match_data* thread_match_data(uint32_t pairs) {
    struct Owned {
        std::unique_ptr<pcre2_match_data, MatchDataFree> data;
        uint32_t pairs = 0;
    };
    thread_local Owned owned;
    // The block only grows, and growing frees the old one, so a pointer from an earlier call must
    // not be kept.
    if (owned.pairs < pairs) {
        const uint32_t want = std::max<uint32_t>(pairs, 16);
        owned.data.reset(pcre2_match_data_create(want, nullptr));
        // Zero after a failed allocation makes the next call try again instead of returning null.
        owned.pairs = owned.data ? want : 0;
        if (!owned.data)
            throw std::bad_alloc();
    }
    return owned.data.get();
}

// Byte offset of the code point after the one starting at `at`.
std::size_t next_code_point(std::string_view s, std::size_t at) {
    std::size_t i = at + 1;
    // Skips at most three continuation bytes: "é" at 0 gives 2. At the end of `s` the result is
    // s.size() + 1, which ends the callers' loops.
    while (i < s.size() && i < at + 4 && (static_cast<unsigned char>(s[i]) & 0xC0U) == 0x80U) {
        ++i;
    }
    return i;
}

}  // namespace

void Regex::CodeFree::operator()(pcre2_real_code_8* code) const {
    pcre2_code_free(code);
}

Match::Match(std::string_view subject, const std::size_t* ovector, std::size_t count,
             std::size_t set)
    : subject_(subject), count_(count) {
    Span* out = inline_.data();
    // group() picks the storage by count_ alone, so with seven groups all seven go into more_, not
    // just the seventh.
    if (count > kInline) {
        more_.resize(count);
        out = more_.data();
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Groups can be unset in two ways. For (a)|(b), matching "a" sets 2 of 3 groups, so group
        // 2 lies past `set`; matching "b" sets 3, and group 1 holds PCRE2_UNSET.
        const PCRE2_SIZE a = i < set ? ovector[2 * i] : PCRE2_UNSET;
        out[i] = a == PCRE2_UNSET ? Span{npos, npos} : Span{a, ovector[2 * i + 1]};
    }
}

std::string_view Match::str(std::size_t i) const {
    if (!has(i))
        return {};
    return subject_.substr(group(i).first, group(i).second - group(i).first);
}

Regex::Regex(std::string_view pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    // Without PCRE2_MATCH_INVALID_UTF a malformed subject would make pcre2_match fail, which
    // match_at reports as no match.
    const uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &error_code, &error_offset, nullptr));
    if (!code_) {
        PCRE2_UCHAR buffer[256];
        pcre2_get_error_message(error_code, buffer, sizeof buffer);
        throw std::logic_error("regex '" + std::string(pattern) + "' at " +
                               std::to_string(error_offset) + ": " +
                               reinterpret_cast<const char*>(buffer));
    }
    uint32_t captures = 0;
    if (pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &captures) == 0)
        groups_ = captures + 1;
    // Without JIT the interpreter gives the same results, only slower.
    (void)pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
}

std::size_t Regex::match_at(std::string_view subject, std::size_t from,
                            const std::size_t*& ovector) const {
    // An offset equal to the size is still tried, since an empty match can sit at the very end.
    if (from > subject.size())
        return 0;
    pcre2_match_data* data = thread_match_data(groups_);
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), from, 0, data, nullptr);
    if (rc < 0)
        return 0;  // no match (or a match-time limit, treated alike)
    ovector = pcre2_get_ovector_pointer(data);
    // 0 would mean too few pairs for the groups set, which the data always has.
    return rc == 0 ? groups_ : static_cast<std::size_t>(rc);
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t from) const {
    const std::size_t* ovector = nullptr;
    const std::size_t set = match_at(subject, from, ovector);
    if (set == 0)
        return std::nullopt;
    // Passing groups_ rather than `set` as the count gives all matches of one pattern the same
    // size().
    return Match(subject, ovector, groups_, set);
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    std::size_t from = 0;
    while (from <= subject.size()) {
        auto m = search(subject, from);
        if (!m)
            break;
        // Read before the move below, which may empty more_. For x* on "axb" the matches are 0-0,
        // 1-2, 2-2 and 3-3; the last sets `from` to 4 and ends the loop.
        from = m->end() > m->start() ? m->end() : next_code_point(subject, m->end());
        out.push_back(std::move(*m));
    }
    return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const Match&)>& fn) const {
    std::string out;
    std::size_t last = 0;
    // All matches are found and copied before the first call of `fn`, so `fn` may run other
    // patterns on this thread.
    for (const Match& m : find_all(subject)) {
        out.append(subject.substr(last, m.start() - last));
        out.append(fn(m));
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    // find_all's walk, without keeping the matches.
    std::string out;
    std::size_t last = 0;
    std::size_t from = 0;
    while (from <= subject.size()) {
        const std::size_t* ovector = nullptr;
        if (match_at(subject, from, ovector) == 0)
            break;
        // Both offsets are copied out before the next match_at reuses the buffer.
        const std::size_t start = ovector[0], end = ovector[1];
        from = end > start ? end : next_code_point(subject, end);
        if (out.empty())
            out.reserve(subject.size());
        out.append(subject.substr(last, start - last));
        out.append(replacement);
        last = end;
    }
    out.append(subject.substr(last));
    return out;
}

std::vector<std::string_view> Regex::split(std::string_view subject) const {
    std::vector<std::string_view> out;
    std::size_t last = 0;
    for (const Match& m : find_all(subject)) {
        // An empty match at either edge would only add an empty piece: an empty pattern splits
        // "ab" into "a" and "b". A non-empty match there does count, so "," splits ",a" into ""
        // and "a".
        if (m.end() == m.start() && (m.start() == 0 || m.start() == subject.size()))
            continue;
        out.push_back(subject.substr(last, m.start() - last));
        last = m.end();
    }
    out.push_back(subject.substr(last));
    return out;
}

int Regex::group_number(std::string_view name) const {
    // PCRE2 takes the name as a null-terminated string, which a string_view does not promise.
    const std::string n(name);
    const int rc =
        pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return rc < 0 ? -1 : rc;
}

}  // namespace velta

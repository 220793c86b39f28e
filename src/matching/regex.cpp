#include "matching/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace velta {

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Byte offset of the code point after the one starting at `at`.
std::size_t next_code_point(std::string_view s, std::size_t at) {
    std::size_t i = at + 1;
    while (i < s.size() && i < at + 4 && (static_cast<unsigned char>(s[i]) & 0xC0U) == 0x80U) {
        ++i;
    }
    return i;
}

}  // namespace

void Regex::CodeFree::operator()(pcre2_real_code_8* code) const {
    pcre2_code_free(code);
}

std::string_view Match::str(std::size_t i) const {
    if (!has(i))
        return {};
    return subject_.substr(groups_[i].first, groups_[i].second - groups_[i].first);
}

Regex::Regex(std::string_view pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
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
    // Without JIT the interpreter gives the same results, only slower.
    (void)pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t from) const {
    if (from > subject.size())
        return std::nullopt;
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create_from_pattern(code_.get(), nullptr));
    if (!data)
        throw std::bad_alloc();
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), from, 0, data.get(), nullptr);
    if (rc < 0)
        return std::nullopt;  // no match (or a match-time limit, treated alike)
    const uint32_t count = pcre2_get_ovector_count(data.get());
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    std::vector<std::pair<std::size_t, std::size_t>> groups(count);
    for (uint32_t i = 0; i < count; ++i) {
        const PCRE2_SIZE a = ov[2 * i];
        const PCRE2_SIZE b = ov[2 * i + 1];
        groups[i] = a == PCRE2_UNSET ? std::pair{Match::npos, Match::npos} : std::pair{a, b};
    }
    return Match(subject, std::move(groups));
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    std::size_t from = 0;
    while (from <= subject.size()) {
        auto m = search(subject, from);
        if (!m)
            break;
        from = m->end() > m->start() ? m->end() : next_code_point(subject, m->end());
        out.push_back(std::move(*m));
    }
    return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const Match&)>& fn) const {
    std::string out;
    std::size_t last = 0;
    for (const Match& m : find_all(subject)) {
        out.append(subject.substr(last, m.start() - last));
        out.append(fn(m));
        last = m.end();
    }
    out.append(subject.substr(last));
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    return replace_all(subject, [&](const Match&) { return std::string(replacement); });
}

std::vector<std::string_view> Regex::split(std::string_view subject) const {
    std::vector<std::string_view> out;
    std::size_t last = 0;
    for (const Match& m : find_all(subject)) {
        if (m.end() == m.start() && (m.start() == 0 || m.start() == subject.size()))
            continue;
        out.push_back(subject.substr(last, m.start() - last));
        last = m.end();
    }
    out.push_back(subject.substr(last));
    return out;
}

int Regex::group_number(std::string_view name) const {
    const std::string n(name);
    const int rc =
        pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return rc < 0 ? -1 : rc;
}

}  // namespace velta

// A small PCRE2 wrapper shared by every pattern of the server. Patterns are
// compiled once (UTF, Unicode properties, $ only at the very end, invalid
// UTF-8 in subjects tolerated, JIT) and are then read-only, so one Regex may be
// used from many threads at once: each thread matches into match data of its
// own, kept for its next calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct pcre2_real_code_8;  // PCRE2's compiled pattern, kept out of this header

namespace velta {

// One match: byte offsets of the whole match (group 0) and of each capture
// group into the subject it was found in. The subject must outlive the Match.
class Match {
  public:
    static constexpr std::size_t npos = std::string_view::npos;

    // Whether group i took part in the match.
    bool has(std::size_t i) const { return i < count_ && group(i).first != npos; }
    // Text of group i; empty when the group did not take part.
    std::string_view str(std::size_t i = 0) const;
    std::size_t start(std::size_t i = 0) const { return has(i) ? group(i).first : npos; }
    std::size_t end(std::size_t i = 0) const { return has(i) ? group(i).second : npos; }
    std::size_t size() const { return count_; }
    // Subject text after the whole match.
    std::string_view suffix() const { return subject_.substr(end()); }
    std::string_view prefix() const { return subject_.substr(0, start()); }

  private:
    friend class Regex;
    using Span = std::pair<std::size_t, std::size_t>;
    // The groups of most patterns fit in the match itself, without an allocation.
    static constexpr std::size_t kInline = 6;

    // `count` groups, the first `set` of them from PCRE2's offset vector and
    // the others unset.
    Match(std::string_view subject, const std::size_t* ovector, std::size_t count, std::size_t set);
    const Span& group(std::size_t i) const { return count_ <= kInline ? inline_[i] : more_[i]; }

    std::string_view subject_;
    std::size_t count_ = 0;
    std::array<Span, kInline> inline_{};
    std::vector<Span> more_;  // all the groups, when there are more than kInline
};

class Regex {
  public:
    // A pattern that does not compile is a programming error: throws std::logic_error.
    explicit Regex(std::string_view pattern);

    // First match starting at byte offset `from` or later (look-behind and \b
    // still see the text before `from`).
    std::optional<Match> search(std::string_view subject, std::size_t from = 0) const;
    // Every non-overlapping match, left to right; after an empty match the
    // search resumes one whole code point further.
    std::vector<Match> find_all(std::string_view subject) const;
    // Every match replaced by what `fn` returns for it.
    std::string replace_all(std::string_view subject,
                            const std::function<std::string(const Match&)>& fn) const;
    // Every match replaced by `replacement`, taken literally.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;
    // The texts between matches (an empty subject gives one empty piece).
    std::vector<std::string_view> split(std::string_view subject) const;
    // Number of a named group, or -1 when the pattern has no such name.
    int group_number(std::string_view name) const;

  private:
    struct CodeFree {
        void operator()(pcre2_real_code_8* code) const;
    };
    // The offset vector of a match starting at `from` or later, in this
    // thread's match data, and how many groups it sets; 0 without a match.
    std::size_t match_at(std::string_view subject, std::size_t from,
                         const std::size_t*& ovector) const;

    std::unique_ptr<pcre2_real_code_8, CodeFree> code_;
    std::uint32_t groups_ = 1;  // the whole match and every capture group
};

}  // namespace velta

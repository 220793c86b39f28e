/*
 * Turns the values of a query map into typed requests, bounding or cleaning each on the way.
 * Numbers pass length, digit and range checks, and a refusal returns at once with the key that
 * failed, except for runtime. Names, decoder lists and the interface language are not refused,
 * only repaired, cut or dropped. Numeric results have two layers: the outer says whether the field
 * was acceptable, the inner optional whether it was given, so callers test the outer before
 * reading the inner.
 */
#include "routes/work_query.hpp"

#include "http.hpp"
#include "text.hpp"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace velta::routes {
namespace {

// Nine digits reach 999,999,999, which fits uint32_t. Leading zeros count towards the length, so
// 0000000007 is refused although its value is 7.
constexpr size_t kMaxIntChars = 9;
constexpr size_t kMaxNameChars = 200;
constexpr size_t kMaxNames = 16;
constexpr size_t kMaxUiLangChars = 16;
constexpr size_t kMaxDecoderNameChars = 12;
constexpr size_t kMaxDecoderNames = 16;
// Sixteen digits stay below 10^16, well inside uint64_t, so the sum in page_number cannot
// overflow.
constexpr size_t kMaxPageDigits = 16;
constexpr uint64_t kMaxLimit = 100;
constexpr uint64_t kMaxOffset = 1'000'000;

constexpr std::string_view kDecoderKeys[] = {"decoder_video", "decoder_audio", "decoder_direct"};

BadField bad(std::string_view key) {
    return BadField{std::string(key)};
}

// The first `count` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, size_t count) {
    // i counts bytes and n characters, so the cut falls between characters: with count 1, a
    // two-byte letter is kept whole.
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < count; ++n)
        i += decode_utf8(text, i).len;
    return text.substr(0, i);
}

std::string clean_name(std::string_view raw) {
    // Repair comes first because first_chars needs valid UTF-8; trimming precedes the cut so that
    // leading spaces do not use up the 200 characters.
    const std::string text = lenient_utf8(raw);
    return std::string(first_chars(trim(text), kMaxNameChars));
}

// Every value of `keys`, cleaned, without empties and repeats, at most 16.
std::vector<std::string> names_in(const QueryMap& query,
                                  std::initializer_list<std::string_view> keys) {
    std::vector<std::string> names;
    for (std::string_view key : keys) {
        auto it = query.find(key);
        if (it == query.end())
            continue;
        for (const std::string& value : it->second) {
            // The cap spans all keys, so earlier keys win: 16 distinct titles leave no room for an
            // alias.
            if (names.size() == kMaxNames)
                return names;
            std::string name = clean_name(value);
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(std::move(name));
        }
    }
    return names;
}

// True for empty text as well; both number parsers return before this call when the text is empty.
bool is_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_decoder_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A page number of at most 16 digits; nothing when absent or empty.
FieldResult<std::optional<uint64_t>> page_number(const QueryMap& query, std::string_view key) {
    auto text = one(query, key);
    if (!text || text->empty())
        return std::optional<uint64_t>();
    if (text->size() > kMaxPageDigits || !is_digits(*text))
        return bad(key);
    uint64_t value = 0;
    for (char c : *text)
        value = value * 10 + static_cast<uint64_t>(c - '0');
    return std::optional<uint64_t>(value);
}

}  // namespace

// Boost.System calls this, found through the namespace of BadField, when value() is used on a
// FieldResult that holds an error.
void throw_exception_from_error(const BadField& e, const boost::source_location&) {
    throw std::invalid_argument("bad query field " + e.field);
}

FieldResult<std::optional<uint32_t>> parse_int(const QueryMap& query, std::string_view key,
                                               uint32_t min, uint32_t max) {
    auto text = one(query, key);
    if (!text || text->empty())
        return std::optional<uint32_t>();
    if (text->size() > kMaxIntChars || !is_digits(*text))
        return bad(key);
    uint64_t value = 0;
    for (char c : *text)
        value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value < min || value > max)
        return bad(key);
    return std::optional<uint32_t>(static_cast<uint32_t>(value));
}

FieldResult<WorkQuery> parse_work(const QueryMap& query) {
    WorkQuery work;
    auto tmdb_id = parse_int(query, "tmdb_id", 1, 999'999'999);
    if (!tmdb_id)
        return tmdb_id.error();
    // A missing or empty id passes parse_int as nothing, so the requirement is enforced here.
    if (!*tmdb_id)
        return bad("tmdb_id");
    work.tmdb_id = **tmdb_id;

    // An empty type is the default, as an empty number is absent.
    const std::string_view type = one(query, "type").value_or("");
    if (type == "tv")
        work.tv = true;
    else if (!type.empty() && type != "movie")
        return bad("type");

    auto year = parse_int(query, "year", 1870, 2200);
    if (!year)
        return year.error();
    // The range check above caps the year at 2200, so narrowing to 16 bits loses nothing.
    if (*year)
        work.year = static_cast<uint16_t>(**year);
    if (auto runtime = parse_int(query, "runtime", 1, 1000))
        work.runtime = *runtime;

    // Zero is accepted as a season and stays distinct from an absent one, which leaves the
    // optional empty.
    auto season = parse_int(query, "season", 0, 9999);
    if (!season)
        return season.error();
    work.season = *season;
    auto episode = parse_int(query, "episode", 0, 99'999);
    if (!episode)
        return episode.error();
    work.episode = *episode;
    auto absolute = parse_int(query, "absolute_episode", 1, 99'999);
    if (!absolute)
        return absolute.error();
    work.absolute = *absolute;

    work.titles = names_in(query, {"title", "original_title", "alias"});
    work.episode_titles = names_in(query, {"episode_title"});
    return work;
}

std::vector<std::string> parse_decoder_list(const QueryMap& query, std::string_view key) {
    std::vector<std::string> names;
    auto it = query.find(key);
    if (it == query.end())
        return names;
    for (std::string_view value : it->second) {
        while (true) {
            const size_t comma = value.find(',');
            const std::string piece = to_lower_ascii(trim(value.substr(0, comma)));
            // A bad piece is skipped without refusing the list: "H264, hevc,,a-b" gives h264 and
            // hevc. Repeats are kept and count towards the 16.
            if (!piece.empty() && piece.size() <= kMaxDecoderNameChars &&
                std::all_of(piece.begin(), piece.end(), is_decoder_char)) {
                if (names.size() == kMaxDecoderNames)
                    return names;
                names.push_back(piece);
            }
            // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and
            // the last piece would be read again.
            if (comma == std::string_view::npos)
                break;
            value.remove_prefix(comma + 1);
        }
    }
    return names;
}

std::optional<DecoderProfile> parse_decoder(const QueryMap& query) {
    // Presence decides, not content: a lone decoder_video with an empty value still gives a
    // profile, with all three lists empty.
    if (std::none_of(std::begin(kDecoderKeys), std::end(kDecoderKeys),
                     [&](std::string_view key) { return query.contains(key); }))
        return std::nullopt;
    DecoderProfile profile;
    profile.video = parse_decoder_list(query, "decoder_video");
    profile.audio = parse_decoder_list(query, "decoder_audio");
    profile.containers = parse_decoder_list(query, "decoder_direct");
    return profile;
}

std::optional<std::string> parse_title(const QueryMap& query, std::string_view key) {
    auto text = one(query, key);
    if (!text)
        return std::nullopt;
    std::string name = clean_name(*text);
    if (name.empty())
        return std::nullopt;
    return name;
}

std::string parse_ui_lang(const QueryMap& query) {
    const std::string text = lenient_utf8(one(query, "ui_lang").value_or(""));
    return std::string(first_chars(text, kMaxUiLangChars));
}

FieldResult<Page> parse_page(const QueryMap& query) {
    Page page;
    auto limit = page_number(query, "limit");
    if (!limit)
        return limit.error();
    if (*limit) {
        if (**limit < 1)
            return bad("limit");
        // Lowered before the cast, since 4294967297 would otherwise narrow to 1. A limit of 500
        // becomes 100, while 0 is refused above.
        page.limit = static_cast<uint32_t>(std::min(**limit, kMaxLimit));
    }
    auto offset = page_number(query, "offset");
    if (!offset)
        return offset.error();
    if (*offset) {
        // Unlike the limit, a large offset is not lowered: 1000000 passes and 1000001 is refused.
        if (**offset > kMaxOffset)
            return bad("offset");
        page.offset = static_cast<uint32_t>(**offset);
    }
    return page;
}

}  // namespace velta::routes

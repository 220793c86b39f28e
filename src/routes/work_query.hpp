// What a device asks for in the query string of the library, resolve and
// progress requests: the work, the decoders it declares, the page of a
// listing. Pure functions over the raw query text; every refusal names the
// key that failed.
#pragma once

#include "matching/names.hpp"
#include "playability.hpp"
#include "routes/query_map.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace velta::routes {

// The key of a query field that is missing or malformed.
struct BadField {
    std::string field;
};

[[noreturn]] void throw_exception_from_error(const BadField& e, const boost::source_location&);

template <class T>
using FieldResult = boost::system::result<T, BadField>;

// The first value of `key` as a number from `min` to `max`. Absent or empty
// is nothing; more than 9 characters, anything but ASCII digits, or a number
// outside the range is refused with `key`.
FieldResult<std::optional<uint32_t>> parse_int(const QueryMap& query, std::string_view key,
                                               uint32_t min, uint32_t max);

// The work: tmdb_id (required), type ("movie" or "tv"), year, runtime (an
// invalid one is dropped), season, episode, absolute_episode, the names of
// the work (title, original_title, alias) and of the episode (episode_title).
FieldResult<WorkQuery> parse_work(const QueryMap& query);

// The names one list key gives: every value split at ",", each piece trimmed
// and lower-cased, kept when it is 1 to 12 of a-z, 0-9 and "_"; at most 16.
std::vector<std::string> parse_decoder_list(const QueryMap& query, std::string_view key);

// The decoders the device declares (decoder_video, decoder_audio,
// decoder_direct); nothing when it declares none of the three lists.
std::optional<DecoderProfile> parse_decoder(const QueryMap& query);

// A name given in the query: trimmed and cut to 200 characters (invalid
// UTF-8 as U+FFFD); nothing when that leaves it empty.
std::optional<std::string> parse_title(const QueryMap& query, std::string_view key);

// The interface language: the first 16 characters of ui_lang, or "".
std::string parse_ui_lang(const QueryMap& query);

// One page of a listing: limit 1 to 100 (a larger number is 100; default 20)
// and offset 0 to 1000000 (default 0), each at most 16 ASCII digits.
struct Page {
    uint32_t limit = 20;
    uint32_t offset = 0;
};
FieldResult<Page> parse_page(const QueryMap& query);

}  // namespace velta::routes

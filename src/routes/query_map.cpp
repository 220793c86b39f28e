/*
 * Splits a query string at "&" and the first "=", decodes both halves and groups the values by
 * key.
 */
#include "routes/query_map.hpp"

#include "text.hpp"

#include <algorithm>
#include <utility>

namespace velta::routes {
namespace {

std::string form_decode(std::string_view text) {
    std::string spaced(text);
    // Must come before percent decoding, so that "%2B" ends as a real plus and not a space.
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return percent_decode(spaced);
}

}  // namespace

QueryMap parse_query_map(std::string_view query) {
    QueryMap map;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty())
            continue;
        // Split before decoding, so an escaped "=" or "&" stays data: "a=1%262&a=3" gives a the
        // values "1&2" and "3".
        const size_t eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        map[std::move(key)].push_back(std::move(value));
    }
    return map;
}

std::optional<std::string_view> one(const QueryMap& query, std::string_view key) {
    auto it = query.find(key);
    if (it == query.end() || it->second.empty())
        return std::nullopt;
    return it->second.front();
}

}  // namespace velta::routes

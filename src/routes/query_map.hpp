// The query string of a request as application/x-www-form-urlencoded pairs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velta::routes {

// Every key of the query with its values in the order given ("+" is a space,
// then %XX escapes; a pair without "=" has the empty value; empty pairs are
// skipped).
using QueryMap = std::map<std::string, std::vector<std::string>, std::less<>>;
QueryMap parse_query_map(std::string_view query);

// The first value of `key`.
std::optional<std::string_view> one(const QueryMap& query, std::string_view key);

}  // namespace velta::routes

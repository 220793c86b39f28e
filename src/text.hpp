// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace velta {

bool is_valid_utf8(std::string_view s);
// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);
// Unicode simple lower case; bytes that are not UTF-8 are kept as they are.
std::string to_lower(std::string_view s);
// Removes Unicode white space at both ends.
std::string_view trim(std::string_view s);

}  // namespace velta

// HTTP dates (RFC 9110 section 5.6.7) read without the C locale.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace velta {

// The time an HTTP date names: IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT",
// and the obsolete RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT" and asctime
// "Sun Nov  6 08:49:37 1994" forms. Nothing for any other text or an
// impossible date; the day name is not checked against the date.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

}  // namespace velta

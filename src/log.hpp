// Plain log lines without levels or time stamps: information on standard
// output, errors on standard error, each line written whole and flushed at once
// so that supervisors and container logs see it live.
#pragma once

#include <string_view>

namespace velta {

void log_info(std::string_view line);
void log_error(std::string_view line);

}  // namespace velta

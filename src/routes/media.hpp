// The signed media endpoints a player fetches directly: library files as they
// are on disk, with single byte ranges and validators so that players can
// seek, and subtitles as WebVTT. The URL's signature is the only credential.
#pragma once

#include "app_state.hpp"
#include "http.hpp"
#include "probe_parse.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velta::routes {

// The Content-Type of a served file: by the probed container when one is
// known (and not "other"), else by the extension of the name's last path
// component, lower-cased; "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view name, std::optional<Container> container);

// RFC 9110 IMF-fixdate of `seconds` since the Unix epoch
// ("Sun, 06 Nov 1994 08:49:37 GMT"); independent of the C locale.
std::string imf_fixdate(int64_t seconds);

// The validators of a file, from its metadata alone.
struct FileValidators {
    std::string etag;           // "\"" size hex "-" mtime-ms hex "\"" (a negative time as 0)
    std::string last_modified;  // the modification time in whole seconds, IMF-fixdate
};
FileValidators file_validators(uint64_t size, int64_t mtime_ms);

// The handler of the file route. Any method: 405 for all but GET and HEAD
// (before the signature is looked at), then the signature of the file id,
// then the file with Range and If-Range. A body holds the extraction queue's
// stream guard while it is sent. The handler remembers the probed container
// of the files it served while their size and modification time stay, so the
// many range requests of one playback cost no probe lookup each.
http::Handler file_handler(std::shared_ptr<const AppState> state);

// Any method: 405 for all but GET and HEAD, then the signature of the
// subtitle id, then the subtitle as WebVTT, always whole.
Task<http::Response> handle_subtitle(const AppState& state, http::Request& req);

}  // namespace velta::routes

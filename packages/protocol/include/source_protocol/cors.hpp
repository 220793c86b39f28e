// Permissive CORS for the device API: any origin may read its answers, and
// preflights are answered without reaching a handler. Headers are reached
// through callbacks so that any header type can be adapted.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace source_protocol {

// Sets one header, replacing every earlier value of that name.
using SetHeader = std::function<void(std::string_view name, std::string_view value)>;
// The value of a request header (names compare ignoring ASCII case), if present.
using GetHeader = std::function<std::optional<std::string_view>(std::string_view name)>;

// Sets Access-Control-Allow-Origin "*" and Access-Control-Expose-Headers
// "Content-Length, Content-Range, Accept-Ranges".
void apply_protocol_cors_headers(const SetHeader& set_header);

// Those two headers as constants, for callers that set them without a callback.
std::span<const std::pair<std::string_view, std::string_view>> protocol_cors_headers();

struct PreflightResponse {
    unsigned status = 204;
    std::vector<std::pair<std::string, std::string>> headers;  // in sending order
    std::string body;                                          // always empty
};

// The answer to an OPTIONS request: the two headers above plus the allowed
// methods, request headers and a max age of 600 s; a request asking with
// access-control-request-private-network "true" is also allowed that.
PreflightResponse preflight_response(const GetHeader& request_header);

}  // namespace source_protocol

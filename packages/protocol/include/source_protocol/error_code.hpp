// Every error code an `ErrorBody` may carry, with the HTTP status that goes
// with it. Handlers take statuses from here rather than writing them by hand.
#pragma once

#include <optional>
#include <string_view>

namespace source_protocol {

enum class ErrorCode {
    BadRequest,            // 400, with `field`
    Unauthorized,          // 401
    WrongPassword,         // 401
    Forbidden,             // 403
    LocalOnly,             // 403
    SetFromHome,           // 403
    NotFound,              // 404
    NotSupported,          // 404
    NoShelf,               // 404
    MethodNotAllowed,      // 405
    PasswordNotSet,        // 409
    PasswordSet,           // 409
    NoKey,                 // 409
    LinkExpired,           // 410
    UnsupportedMedia,      // 415
    TooManyRequests,       // 429
    TooManyAttempts,       // 429
    InternalError,         // 500
    Unreachable,           // 502
    BadKey,                // 400
    BadLink,               // 400
    BadPassword,           // 400
    ExpiredToken,          // 400
    AuthorizationPending,  // 400, with `interval`
    SlowDown,              // 400, with `interval`
    // Media-root errors of the owner API.
    InvalidPath,    // 400
    NotDirectory,   // 400
    NotReadable,    // 400
    AlreadyExists,  // 409
    StaticRoot,     // 400
};

// The code as written in the `error` key, e.g. "not_found".
std::string_view code_text(ErrorCode code);

// The HTTP status that goes with the code.
unsigned status_of(ErrorCode code);

// The same, looked up by the code's text; nothing for a text outside the table.
std::optional<unsigned> status_of(std::string_view code);
std::optional<ErrorCode> error_code_of(std::string_view code);

}  // namespace source_protocol

/*
 * Maps error codes to their text and HTTP status through one constant table. Lookups by enum index
 * the table directly, while lookups by text scan it and then reuse the enum path, so both give the
 * same status. The direct index is only correct while rows follow the enum's order, which is
 * checked at compile time.
 */
#include "source_protocol/error_code.hpp"

#include <array>

namespace source_protocol {
namespace {

struct Entry {
    ErrorCode code;
    std::string_view text;
    unsigned status;
};

// Indexed by the enum's value; the static_assert below keeps the two in step.
constexpr std::array kTable{
    Entry{ErrorCode::BadRequest, "bad_request", 400},
    Entry{ErrorCode::Unauthorized, "unauthorized", 401},
    Entry{ErrorCode::WrongPassword, "wrong_password", 401},
    Entry{ErrorCode::Forbidden, "forbidden", 403},
    Entry{ErrorCode::LocalOnly, "local_only", 403},
    Entry{ErrorCode::SetFromHome, "set_from_home", 403},
    Entry{ErrorCode::NotFound, "not_found", 404},
    Entry{ErrorCode::NotSupported, "not_supported", 404},
    Entry{ErrorCode::NoShelf, "no_shelf", 404},
    Entry{ErrorCode::MethodNotAllowed, "method_not_allowed", 405},
    Entry{ErrorCode::PasswordNotSet, "password_not_set", 409},
    Entry{ErrorCode::PasswordSet, "password_set", 409},
    Entry{ErrorCode::NoKey, "no_key", 409},
    Entry{ErrorCode::LinkExpired, "link_expired", 410},
    Entry{ErrorCode::UnsupportedMedia, "unsupported_media", 415},
    Entry{ErrorCode::TooManyRequests, "too_many_requests", 429},
    Entry{ErrorCode::TooManyAttempts, "too_many_attempts", 429},
    Entry{ErrorCode::InternalError, "internal_error", 500},
    Entry{ErrorCode::Unreachable, "unreachable", 502},
    Entry{ErrorCode::BadKey, "bad_key", 400},
    Entry{ErrorCode::BadLink, "bad_link", 400},
    Entry{ErrorCode::BadPassword, "bad_password", 400},
    Entry{ErrorCode::ExpiredToken, "expired_token", 400},
    Entry{ErrorCode::AuthorizationPending, "authorization_pending", 400},
    Entry{ErrorCode::SlowDown, "slow_down", 400},
    Entry{ErrorCode::InvalidPath, "invalid_path", 400},
    Entry{ErrorCode::NotDirectory, "not_directory", 400},
    Entry{ErrorCode::NotReadable, "not_readable", 400},
    Entry{ErrorCode::AlreadyExists, "already_exists", 409},
    Entry{ErrorCode::StaticRoot, "static_root", 400},
};

// Compares each row's code with its position, so a swapped or skipped row stops the build instead
// of giving an error the wrong text and status.
constexpr bool table_in_enum_order() {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (static_cast<std::size_t>(kTable[i].code) != i)
            return false;
    }
    // Ties the row count to the last enumerator: StaticRoot has the value 29, so 30 rows are
    // needed. An enumerator added after StaticRoot must replace it here, or a missing row for it
    // would go unnoticed.
    return static_cast<std::size_t>(ErrorCode::StaticRoot) + 1 == kTable.size();
}
static_assert(table_in_enum_order());

// Does no bounds check, so the code must be a declared enumerator and not a number cast from
// outside.
const Entry& entry(ErrorCode code) {
    return kTable[static_cast<std::size_t>(code)];
}

}  // namespace

std::string_view code_text(ErrorCode code) {
    return entry(code).text;
}

unsigned status_of(ErrorCode code) {
    return entry(code).status;
}

// Matches the text exactly, including case: "not_found" is known, "Not_Found" is not. A linear
// scan is enough for a table this small.
std::optional<ErrorCode> error_code_of(std::string_view code) {
    for (const Entry& e : kTable) {
        if (e.text == code)
            return e.code;
    }
    return std::nullopt;
}

std::optional<unsigned> status_of(std::string_view code) {
    if (auto known = error_code_of(code))
        return status_of(*known);
    return std::nullopt;
}

}  // namespace source_protocol

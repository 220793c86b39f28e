/*
 * Answers HTTP requests about the shelf in coroutines and turns its results into JSON or error
 * codes. Handlers that take a body read it first, then check that the state has a shelf, then
 * await one shelf call. A failed call becomes an internal error, while setting a key or linking a
 * file can also come back with a refusal inside a successful result, which gets its own error
 * code. The handlers keep nothing between requests; add_shelf_routes binds them to the shared
 * state.
 */
#include "routes/shelf.hpp"

#include "routes/answers.hpp"
#include "routes/handlers.hpp"
#include "tmdb/shelf.hpp"

#include <source_protocol/error_code.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velta::routes {
namespace {

using source_protocol::ErrorCode;

http::Response json_answer(std::string body) {
    return http::Response::json(200, std::move(body));
}

// {"key":<KeyStatus>}
http::Response key_answer(const tmdb::KeyStatus& status) {
    // The status text goes in unescaped, so key_status_json must return a complete JSON value;
    // plain text there would break the answer.
    return json_answer(R"({"key":)" + tmdb::key_status_json(status) + "}");
}

ErrorCode code_of(tmdb::LinkError error) {
    switch (error) {
        case tmdb::LinkError::not_found:
            return ErrorCode::NotFound;
        case tmdb::LinkError::bad_link:
            return ErrorCode::BadLink;
        case tmdb::LinkError::no_key:
            return ErrorCode::NoKey;
        case tmdb::LinkError::unreachable:
            return ErrorCode::Unreachable;
        // Leaves the switch for the final return, which gives every path a value; an enumerator
        // added without a case would also come out as BadKey.
        case tmdb::LinkError::bad_key:
            break;
    }
    return ErrorCode::BadKey;
}

// An absent field reads as "": no key, no link.
std::string key_field(JsonBody& body) {
    return body.string("key").value_or("");
}

std::string link_field(JsonBody& body) {
    return body.string("link").value_or("");
}

Task<http::Response> handle_status(const AppState& state, http::Request& req) {
    if (!state.shelf)
        co_return error_response(ErrorCode::NoShelf);
    auto status = co_await state.shelf->status();
    if (!status)
        co_return internal_error(req, status.error().message);
    co_return json_answer(status->to_json());
}

Task<http::Response> handle_set_key(const AppState& state, http::Request& req) {
    // Parsed before the shelf check, so a refused body gets its own answer even when there is no
    // shelf.
    auto key = read_json(req, key_field);
    if (key.refused())
        co_return key.take_refusal();
    if (!state.shelf)
        co_return error_response(ErrorCode::NoShelf);
    auto answer = co_await state.shelf->set_key(std::move(*key));
    if (!answer)
        co_return internal_error(req, answer.error().message);
    if (const auto* error = std::get_if<tmdb::KeyError>(&*answer)) {
        co_return error_response(*error == tmdb::KeyError::bad_key ? ErrorCode::BadKey
                                                                   : ErrorCode::Unreachable);
    }
    // The error alternative is ruled out above; std::get throws if the variant holds anything but
    // a KeyStatus.
    co_return key_answer(std::get<tmdb::KeyStatus>(*answer));
}

Task<http::Response> handle_clear_key(const AppState& state, http::Request& req) {
    if (!state.shelf)
        co_return error_response(ErrorCode::NoShelf);
    auto status = co_await state.shelf->clear_key();
    if (!status)
        co_return internal_error(req, status.error().message);
    co_return key_answer(*status);
}

Task<http::Response> handle_link(const AppState& state, http::Request& req) {
    auto link = read_json(req, link_field);
    if (link.refused())
        co_return link.take_refusal();
    if (!state.shelf)
        co_return error_response(ErrorCode::NoShelf);
    // The id goes on as an owned string, just as req.param gives it; this handler does not check
    // its form.
    auto answer = co_await state.shelf->link(std::string(req.param("id")), std::move(*link));
    if (!answer)
        co_return internal_error(req, answer.error().message);
    if (const auto* error = std::get_if<tmdb::LinkError>(&*answer))
        co_return error_response(code_of(*error));
    co_return json_answer(std::get<tmdb::Linked>(*answer).to_json());
}

}  // namespace

void add_shelf_routes(http::Router& router, std::shared_ptr<const AppState> state,
                      const std::vector<http::Guard>& local) {
    router.add("GET", "/api/local/shelf", bind(state, handle_status), local);
    router.add("PUT", "/api/local/shelf/key", bind(state, handle_set_key), local, kShelfBodyLimit);
    // This handler reads no body, yet its route carries the same limit as the two that do.
    router.add("DELETE", "/api/local/shelf/key", bind(state, handle_clear_key), local,
               kShelfBodyLimit);
    router.add("PUT", "/api/local/shelf/files/{id}", bind(state, handle_link), local,
               kShelfBodyLimit);
}

}  // namespace velta::routes

// The plumbing every handler group shares: handlers bound to the state, the
// caller's address and rate-limit network, and JSON bodies read into fields.
#pragma once

#include "app_state.hpp"
#include "http.hpp"
#include "json_body.hpp"
#include "routes/answers.hpp"

#include <source_protocol/net.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velta::routes {

using StateHandler = Task<http::Response> (*)(const AppState&, http::Request&);

// A route's handler: `f` called with the state, which the handler keeps alive.
inline http::Handler bind(std::shared_ptr<const AppState> state, StateHandler f) {
    return [state = std::move(state), f](http::Request& req) { return f(*state, req); };
}

// The address the request is attributed to (client_ip_of with the configured
// trusted proxies).
inline std::string client_ip_of_request(const AppState& state, const http::Request& req) {
    return client_ip_of(req.headers, req.peer_ip, state.config.trusted_proxies);
}

// The caller's rate-limit key: the network of its address.
inline std::string network_of_request(const AppState& state, const http::Request& req) {
    return source_protocol::network_of(client_ip_of_request(state, req));
}

// What a handler read from a request, or the 4xx answer that refuses the
// request instead.
template <class T>
class OrRefusal {
  public:
    // NOLINTNEXTLINE(google-explicit-constructor)
    OrRefusal(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // NOLINTNEXTLINE(google-explicit-constructor)
    OrRefusal(http::Response refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}

    bool refused() const { return v_.index() == 1; }
    // The refusal; only when refused().
    http::Response take_refusal() { return std::get<1>(std::move(v_)); }

    // The value; only when not refused().
    T& operator*() { return std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }

  private:
    std::variant<T, http::Response> v_;
};

namespace detail {

template <class Read>
auto read_fields(const http::Request& req, Read& read, bool optional)
    -> OrRefusal<std::invoke_result_t<Read&, JsonBody&>> {
    auto parsed = JsonBody::parse(req, optional);
    if (auto* refused = std::get_if<http::Response>(&parsed))
        return std::move(*refused);
    auto& body = std::get<JsonBody>(parsed);
    auto fields = read(body);
    if (auto refused = body.refusal())
        return std::move(*refused);
    return fields;
}

}  // namespace detail

// The fields that `read` (JsonBody& -> T) takes from the request's JSON
// object, or the refusal of a body that is not one, or of a field of the
// wrong type (the first one read).
template <class Read>
auto read_json(const http::Request& req, Read read) {
    return detail::read_fields(req, read, false);
}

// The same, with an absent body read as {}.
template <class Read>
auto read_optional_json(const http::Request& req, Read read) {
    return detail::read_fields(req, read, true);
}

}  // namespace velta::routes

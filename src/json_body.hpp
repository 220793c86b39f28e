// Request bodies read as JSON objects. A body that is not JSON, or whose fields
// have the wrong types, is refused with a 4xx and a short plain-text reason
// before the handler does anything with it.
#pragma once

#include "http.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velta {

class JsonBody {
  public:
    // An absent (empty) body is an empty object when `optional` is set, else refused.
    static std::variant<JsonBody, http::Response> parse(const http::Request& req,
                                                        bool optional = false);

    // Field readers: a missing or null field gives nothing; a field of another type
    // gives nothing and marks the body as refused (see refusal()).
    std::optional<std::string> string(std::string_view key);
    std::optional<bool> boolean(std::string_view key);
    std::optional<int64_t> integer(std::string_view key);
    // Like string(), but a missing field is refused too.
    std::optional<std::string> required_string(std::string_view key);

    // The 422 answer for the first bad field, if any.
    std::optional<http::Response> refusal() const;

    const nlohmann::json& value() const { return value_; }

  private:
    explicit JsonBody(nlohmann::json v) : value_(std::move(v)) {}
    const nlohmann::json* field(std::string_view key) const;
    void refuse(std::string reason);

    nlohmann::json value_;
    std::optional<std::string> refusal_;
};

}  // namespace velta

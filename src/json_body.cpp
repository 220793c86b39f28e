/*
 * Turns a request body into a JSON object and reads typed fields from it. parse() checks in order
 * for an empty body, deep nesting, bad syntax and a top level that is not an object, and returns a
 * finished response at the first failure. The field readers return nothing on a wrong type and
 * keep the reason in refusal_, so a caller can read several fields and then check refusal() once.
 */
#include "json_body.hpp"

namespace velta {
namespace {

constexpr int kMaxDepth = 64;

// Deepest nesting of arrays and objects outside strings; stops counting past the cap.
int nesting_depth(std::string_view text) {
    // A body of {"a":["]"]} gives 2: the bracket inside the string is skipped.
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '[' || c == '{')
            deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}')
            --depth;
        if (deepest > kMaxDepth)
            break;
    }
    return deepest;
}

http::Response refuse_with(unsigned status, std::string reason) {
    return http::Response::text(status, std::move(reason));
}

}  // namespace

std::variant<JsonBody, http::Response> JsonBody::parse(const http::Request& req, bool optional) {
    if (req.body.empty()) {
        if (optional)
            return JsonBody(nlohmann::json::object());
        return refuse_with(400, "Failed to parse the request body as JSON: the body is empty");
    }
    // Runs before the parser, so a body with 65 open levels never reaches it; 64 still pass.
    if (nesting_depth(req.body) > kMaxDepth)
        return refuse_with(400, "Failed to parse the request body as JSON: nested too deeply");
    // The parser's own message quotes raw input, so it is not passed on.
    auto value = nlohmann::json::parse(req.body, nullptr, false);
    // With exceptions switched off in the call above, a syntax error comes back as a discarded
    // value instead of being thrown.
    if (value.is_discarded())
        return refuse_with(400, "Failed to parse the request body as JSON: syntax error");
    if (!value.is_object())
        return refuse_with(422, "Failed to deserialize the JSON body: expected an object");
    return JsonBody(std::move(value));
}

// The pointer refers into value_, so it must not outlive this object.
const nlohmann::json* JsonBody::field(std::string_view key) const {
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null())
        return nullptr;
    return &*it;
}

void JsonBody::refuse(std::string reason) {
    // The first reason stays; later bad fields do not replace it.
    if (!refusal_)
        refusal_ = std::move(reason);
}

std::optional<std::string> JsonBody::string(std::string_view key) {
    const auto* f = field(key);
    if (!f)
        return std::nullopt;
    if (!f->is_string()) {
        refuse(std::string(key) + ": expected a string");
        return std::nullopt;
    }
    return f->get<std::string>();
}

std::optional<std::string> JsonBody::required_string(std::string_view key) {
    auto v = string(key);
    // A field of the wrong type also leaves v empty, but string() has already refused it, so this
    // reason is for missing or null fields.
    if (!v && !field(key))
        refuse("missing field `" + std::string(key) + "`");
    return v;
}

std::optional<bool> JsonBody::boolean(std::string_view key) {
    const auto* f = field(key);
    if (!f)
        return std::nullopt;
    if (!f->is_boolean()) {
        refuse(std::string(key) + ": expected a boolean");
        return std::nullopt;
    }
    return f->get<bool>();
}

std::optional<int64_t> JsonBody::integer(std::string_view key) {
    const auto* f = field(key);
    if (!f)
        return std::nullopt;
    if (!f->is_number_integer()) {
        refuse(std::string(key) + ": expected an integer");
        return std::nullopt;
    }
    // Unsigned values above INT64_MAX would not survive the conversion: 9223372036854775807 is
    // returned, 9223372036854775808 is refused.
    if (f->is_number_unsigned() && f->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        refuse(std::string(key) + ": number too large");
        return std::nullopt;
    }
    return f->get<int64_t>();
}

std::optional<http::Response> JsonBody::refusal() const {
    if (!refusal_)
        return std::nullopt;
    return refuse_with(422, "Failed to deserialize the JSON body: " + *refusal_);
}

}  // namespace velta

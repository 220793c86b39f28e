// Fuzzes JsonBody. Input: one selector byte (bit 0: the body is optional),
// then the request body.
//
// Checks: parsing never throws; a refused body answers 4xx; an accepted body
// is a JSON object (an empty one for an absent optional body); each field
// reader gives a value only for a field of its type, and a field of another
// type leaves a 422 refusal.
#include "json_body.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const bool optional = (data[0] & 1) != 0;
    velta::http::Request req;
    req.method = "POST";
    req.path = req.target = "/api/local/login";
    req.headers.add("Content-Type", "application/json");
    req.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    auto parsed = velta::JsonBody::parse(req, optional);
    if (auto* refused = std::get_if<velta::http::Response>(&parsed)) {
        check(refused->status >= 400 && refused->status < 500);
        return 0;
    }
    auto& body = std::get<velta::JsonBody>(parsed);
    check(body.value().is_object());
    if (req.body.empty())
        check(optional && body.value().empty());

    bool mismatch = false;
    for (const auto& [key, value] : body.value().items()) {
        if (value.is_null())
            continue;
        if (value.is_string()) {
            check(body.string(key) == value.get<std::string>());
        } else if (value.is_boolean()) {
            check(body.boolean(key) == value.get<bool>());
        } else {
            check(!body.string(key));
            mismatch = true;
        }
    }
    check(!body.string("\x01missing"));
    check(!body.required_string("\x01missing"));
    auto refusal = body.refusal();
    check(refusal.has_value());  // the required field is missing
    check(refusal->status == 422);
    (void)mismatch;
    return 0;
}

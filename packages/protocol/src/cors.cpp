/*
 * Builds the CORS answers from two constant tables. Ordinary answers use the first table, through
 * a callback or as a span, while a preflight answer copies both into strings it owns. Since both
 * paths read the same first table, a change to it reaches either kind of answer.
 */
#include "source_protocol/cors.hpp"

#include <velta_base/ascii.hpp>

namespace source_protocol {
namespace {

constexpr std::pair<std::string_view, std::string_view> kCorsHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges"},
};

constexpr std::pair<std::string_view, std::string_view> kPreflightHeaders[] = {
    {"Access-Control-Allow-Methods", "GET, HEAD, POST, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Authorization, Content-Type, Range"},
    {"Access-Control-Max-Age", "600"},
};

}  // namespace

std::span<const std::pair<std::string_view, std::string_view>> protocol_cors_headers() {
    // The span refers to a constant array with static storage, so it stays valid for the whole
    // run.
    return kCorsHeaders;
}

void apply_protocol_cors_headers(const SetHeader& set_header) {
    for (const auto& [name, value] : kCorsHeaders)
        set_header(name, value);
}

PreflightResponse preflight_response(const GetHeader& request_header) {
    PreflightResponse response;
    auto add = [&](std::string_view name, std::string_view value) {
        response.headers.emplace_back(std::string(name), std::string(value));
    };
    for (const auto& [name, value] : kCorsHeaders)
        add(name, value);
    for (const auto& [name, value] : kPreflightHeaders)
        add(name, value);
    const auto asked = request_header("access-control-request-private-network");
    // An absent header or another value, such as "1", leaves the list at the five table entries.
    if (asked && velta::iequals_ascii(*asked, "true"))
        add("access-control-allow-private-network", "true");
    return response;
}

}  // namespace source_protocol

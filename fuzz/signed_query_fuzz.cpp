// Fuzzes parse_signed_query and signed_query_status. Input: one selector byte
// (bits 0-1 pick the resource, bits 2-4 the clock), then the query string.
//
// Checks: a parsed query has an exp of 1 to 999999999999 and a non-empty sig;
// pairs after the first exp and sig, and pairs before them with other names,
// change nothing; with a fixed key only the real signature of the resource is
// ever Valid or Expired, and Valid only before exp; a query built from any exp
// and sig bytes reads back as written, and when it carries the real signature
// the answer depends on the clock alone.
#include "routes/request_rules.hpp"

#include <source_protocol/sign.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using source_protocol::SignStatus;
using velta::routes::parse_signed_query;
using velta::routes::signed_query_status;
using velta::routes::SignedQuery;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kMaxExp = 999'999'999'999;

void check(bool condition) {
    if (!condition)
        std::abort();
}

bool same(const std::optional<SignedQuery>& a, const std::optional<SignedQuery>& b) {
    if (!a || !b)
        return !a && !b;
    return a->exp == b->exp && a->sig == b->sig;
}

// Form encoding of any bytes: letters and digits as they are, space as "+",
// everything else as a percent escape.
std::string form_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
            out += c;
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603u;
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211u;
    }
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    static constexpr std::string_view kResources[] = {"f1", "hls:f1", "", "s-0123456789abcdef-0"};
    static constexpr std::int64_t kClocks[] = {0,
                                               1,
                                               999,
                                               1000,
                                               1'700'000'000'000,
                                               kMaxExp * 1000,
                                               kMaxExp * 1000 + 1,
                                               std::numeric_limits<std::int64_t>::max()};
    const std::string_view resource = kResources[data[0] & 0x03];
    const std::int64_t now = kClocks[(data[0] >> 2) & 0x07];
    const std::string_view query(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto parsed = parse_signed_query(query);
    if (parsed) {
        check(parsed->exp >= 1 && parsed->exp <= kMaxExp);
        check(!parsed->sig.empty());
        check(same(parse_signed_query(std::string(query) + "&exp=7&sig=x"), parsed));
        check(same(parse_signed_query("x=1&&exp%3D=2&" + std::string(query)), parsed));
    }

    const SignStatus status = signed_query_status(kKey, resource, query, now);
    if (status != SignStatus::Invalid) {
        check(parsed.has_value());
        check(parsed->sig == source_protocol::sign_url(kKey, resource, parsed->exp));
        check((status == SignStatus::Valid) == (now < parsed->exp * 1000));
    } else if (parsed) {
        check(parsed->sig != source_protocol::sign_url(kKey, resource, parsed->exp));
    }

    // Any exp in range and any non-empty sig bytes, written as a client would.
    const std::int64_t exp = static_cast<std::int64_t>(fnv1a(query) % kMaxExp) + 1;
    if (!query.empty()) {
        const std::string written = "exp=" + std::to_string(exp) + "&sig=" + form_encode(query);
        const auto read = parse_signed_query(written);
        check(read && read->exp == exp && read->sig == query);
    }
    const std::string real = source_protocol::sign_url(kKey, resource, exp);
    const SignStatus signed_status =
        signed_query_status(kKey, resource, "sig=" + real + "&exp=" + std::to_string(exp), now);
    check(signed_status == (now < exp * 1000 ? SignStatus::Valid : SignStatus::Expired));
    return 0;
}

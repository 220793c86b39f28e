/*
 * Exercises the request guards and helpers declared in routes/auth.hpp with GoogleTest. The pure
 * helpers run through tables of input and expected result, where each row pins one boundary and
 * the streamed text names the row that failed. The middleware tests wrap a Probe's handler in the
 * guard, drive the returned coroutine to its end with run_task, then read the response together
 * with the Probe's call count, which tells whether the guard let the request through. Device
 * authentication needs a real token, so its fixture opens a store in a temporary directory and
 * pairs a device before each test. Guards hold a pointer to their Probe, so the Probe has to be
 * declared before the guard and outlive it.
 */
#include "routes/auth.hpp"

#include "clock.hpp"

#include <gtest/gtest.h>
#include <source_protocol/digest.hpp>
#include <source_protocol/sign.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "run_task.hpp"
#include "temp_dir.hpp"

namespace velta::routes {
namespace {

namespace fs = std::filesystem;

// A fixed time in milliseconds for the signed-link test. Link expiries are in seconds, so they are
// built from kNow / 1000, which is 1700000000.
constexpr int64_t kNow = 1'700'000'000'000;

using test_io::run_task;

http::Headers headers_of(const std::vector<std::pair<std::string, std::string>>& fields) {
    http::Headers h;
    for (const auto& [name, value] : fields)
        h.add(name, value);
    return h;
}

// std::get throws std::bad_variant_access when the body holds something other than a string, so a
// response of another kind fails the test instead of comparing as empty.
std::string body_of(const http::Response& res) {
    return std::get<std::string>(res.body);
}

// The next handler of a guard: counts its calls and answers 200 "next".
struct Probe {
    int calls = 0;
    std::optional<DeviceInfo> device;
    // The lambda captures this, and a coroutine lambda keeps its captures in the closure object
    // and not in the coroutine frame. Both the Probe and the handler must therefore outlive the
    // running task.
    http::Handler handler() {
        return [this](http::Request& req) -> Task<http::Response> {
            ++calls;
            // A request that passed no device guard has no device, so the pointer is tested first.
            // The value is copied out because tests read it after the request is gone.
            if (const auto* d = device_of(req))
                device = *d;
            co_return http::Response::text(200, "next");
        };
    }
};

// Builds a request as if it came from loopback. The target equals the path, so it carries no
// separate query.
http::Request request(std::string method, std::string path,
                      std::vector<std::pair<std::string, std::string>> fields = {}) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    // Copied from req.path and not from the parameter, which was moved from on the line above.
    req.target = req.path;
    req.headers = headers_of(fields);
    req.peer_ip = "127.0.0.1";
    return req;
}

// A port is cut only if the text after the last colon is all digits and not empty: "a:b:8080"
// loses ":8080", while "host:" and "host:80a" stay whole. A bracketed address ends at its closing
// bracket, so "[fe80::1]junk:1" gives "[fe80::1]". Without that bracket nothing is cut, even
// though ":1" in "[::1" looks like a port.
TEST(StripPort, DropsOnlyANumericPort) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"example.lan:8420", "example.lan"},
        {"example.lan", "example.lan"},
        {"192.168.1.5:80", "192.168.1.5"},
        {"[::1]:8420", "[::1]"},
        {"[::1]", "[::1]"},
        {"[fe80::1]junk:1", "[fe80::1]"},
        {"[::1", "[::1"},
        {"host:", "host:"},
        {"host:80a", "host:80a"},
        {"a:b:8080", "a:b"},
        {"", ""},
    };
    for (const auto& [in, want] : cases)
        EXPECT_EQ(strip_port(in), want) << in;
}

TEST(BaseOf, PrefersThePublicUrlThenAPlausibleHost) {
    // 96 letters plus the four characters of ".lan" make exactly 100, the longest Host accepted
    // here; the next name has 101 and falls back to localhost.
    const std::string h100 = std::string(96, 'a') + ".lan";
    const std::string h101 = std::string(97, 'a') + ".lan";
    struct Case {
        std::optional<std::string> host;
        std::string public_url;
        std::string want;
    };
    // A public URL wins over the Host and loses all its trailing slashes, so paths can be appended
    // to it directly. Without one, the Host is used with its port, unless it is missing, empty,
    // too long or holds characters such as '/', '@' or non-ASCII bytes, which would change the
    // meaning of the URL built from it.
    const std::vector<Case> cases = {
        {"192.168.1.5:8420", "", "http://192.168.1.5:8420"},
        {"[::1]:8420", "", "http://[::1]:8420"},
        {"192.168.1.5:8420", "https://tv.example.com//", "https://tv.example.com"},
        {"192.168.1.5", "https://tv.example.com/base/", "https://tv.example.com/base"},
        {h100, "", "http://" + h100},
        {h101, "", "http://localhost"},
        {"", "", "http://localhost"},
        {std::nullopt, "", "http://localhost"},
        {"evil.com/path", "", "http://localhost"},
        {"evil.com@x", "", "http://localhost"},
        {"caf\xC3\xA9.lan", "", "http://localhost"},
        {"bad\xFF", "", "http://localhost"},
    };
    for (const auto& c : cases) {
        http::Headers h;
        // An absent Host and an empty one are separate cases, so nullopt adds no header while ""
        // adds an empty one.
        if (c.host)
            h.add("Host", *c.host);
        EXPECT_EQ(base_of(h, c.public_url), c.want) << c.host.value_or("(none)");
    }
}

TEST(IsOwnPage, AcceptsOnlyTheServersOwnHostAndOrigin) {
    struct Case {
        std::optional<std::string> host;
        std::optional<std::string> origin;
        std::string public_url;
        bool want;
    };
    const std::vector<Case> cases = {
        // Home-network names, IP literals and single labels.
        {"media.lan", std::nullopt, "", true},
        {"nas.local:8420", std::nullopt, "", true},
        {"box.home.arpa", std::nullopt, "", true},
        {"box.internal", std::nullopt, "", true},
        {"192.168.1.5:8080", std::nullopt, "", true},
        {"[::1]:8420", std::nullopt, "", true},
        {"localhost:8420", std::nullopt, "", true},
        {"mybox", std::nullopt, "", true},
        // Any other dotted name only as the public URL's host and port.
        {"evil.example.com", std::nullopt, "", false},
        {"media.lan.evil.com", std::nullopt, "", false},
        {"1.2.3.4.5", std::nullopt, "", false},
        {"tv.example.com", std::nullopt, "https://tv.example.com/", true},
        {"tv.example.com:8443", std::nullopt, "https://tv.example.com:8443", true},
        {"tv.example.com", std::nullopt, "https://tv.example.com:8443", false},
        {"tv.example.com:8443", std::nullopt, "https://tv.example.com", false},
        {"tv.example.com", std::nullopt, "https://tv.example.com:443", true},
        {"tv.example.com", std::nullopt, "not a url", false},
        // The Origin must name exactly the Host, port included.
        {"192.168.1.5:8080", "http://192.168.1.5:8080", "", true},
        {"192.168.1.5:8080", "http://192.168.1.5", "", false},
        {"192.168.1.5:8080", "http://192.168.1.5:8081", "", false},
        {"192.168.1.5:8080", "http://evil.example.com", "", false},
        {"192.168.1.5:8080", "null", "", false},
        {"[::1]:8420", "http://[::1]:8420", "", true},
        {"media.lan", "http://media.lan", "", true},
        {"tv.example.com", "https://tv.example.com", "https://tv.example.com", true},
        {"media.lan", "http://media.lan\x01", "", false},
        // An origin is read strictly: a name that merely starts with the
        // address, and anything after the port, is another origin.
        {"127.0.0.1", "http://127.0.0.1.evil.example", "", false},
        {"127.0.0.1:8420", "http://127.0.0.1.evil.example:8420", "", false},
        {"127.0.0.1:8420", "http://127.0.0.1:8420.evil.example", "", false},
        {"127.0.0.1", "http://127.0.0.1@evil.example", "", false},
        {"127.0.0.1", "http://evil.example@127.0.0.1", "", false},
        {"127.0.0.1", "http://127.0.0.1/", "", false},
        {"127.0.0.1", "http://127.0.0.1#x", "", false},
        {"127.0.0.1", "http://127.0.0.1 ", "", false},
        {"127.0.0.1", "http://127.0.0.1:", "", false},
        {"127.0.0.1:8420", "http://127.0.0.1:08420", "", false},
        {"127.0.0.1:8420", "http://127.0.0.1:8420:1", "", false},
        {"127.0.0.1", "http://127.0.0.1:65616", "", false},  // 65616 wraps to 80
        {"127.0.0.1:65536", "http://127.0.0.1:65536", "", false},
        {"127.0.0.1", "ws://127.0.0.1", "", false},
        {"127.0.0.1", "http:127.0.0.1", "", false},
        {"127.0.0.1", "//127.0.0.1", "", false},
        {"127.0.0.1", "http://127.0.0.1", "", true},
        {"127.0.0.1", "HTTP://127.0.0.1:80", "", true},
        {"127.0.0.1:65535", "http://127.0.0.1:65535", "", true},
        {"[::1]:8420", "http://[::1%25lo]:8420", "", false},
        {"[::1]:8420", "http://[::1]x:8420", "", false},
        {"[fe80::1%lo]", std::nullopt, "", false},
        {"[v1.x]", std::nullopt, "", false},
        {"mybox_2", "http://mybox_2", "", true},
        {"my!box", std::nullopt, "", false},
        {"127.0.0.1 ", std::nullopt, "", false},
        {"127.0.0.1:8420/", std::nullopt, "", false},
        {"user@127.0.0.1", std::nullopt, "", false},
        {"tv.example.com", std::nullopt, "https://user@tv.example.com", false},
        {"tv.example.com", std::nullopt, "https://tv.example.com?x", true},
        {"127.0.0.1.evil.example", std::nullopt, "", false},
        // No usable Host.
        {"", std::nullopt, "", false},
        {std::nullopt, std::nullopt, "", false},
        {":8080", std::nullopt, "", false},
        {"media.lan\x01", std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        http::Headers h;
        if (c.host)
            h.add("Host", *c.host);
        if (c.origin)
            h.add("Origin", *c.origin);
        EXPECT_EQ(is_own_page(h, c.public_url), c.want)
            << c.host.value_or("(none)") << " / " << c.origin.value_or("(none)") << " / "
            << c.public_url;
    }
}

TEST(IsOwnersOwn, CoversTheOwnerApiAndPage) {
    // The path is percent-decoded before matching, so "%61pi" reads as "api" and "%2F" as a slash.
    // "/api/local" matches as a bare prefix, which is why "/api/localhost" counts too, while "/ui"
    // must end there or be followed by a slash. A path that does not decode to UTF-8 is treated as
    // the owner's, the stricter answer. Matching is anchored at the start, so "/api/local" inside
    // a query has no effect.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/api/local/state", true},
        {"/api/local", true},
        {"/api/localhost", true},
        {"/", true},
        {"/ui", true},
        {"/ui/app.js", true},
        {"/%61pi/local/state", true},
        {"/ui%2Fapp.js", true},
        {"/api/v1/%FF", true},  // not UTF-8 once decoded
        {"/uix", false},
        {"/api/v1/resolve", false},
        {"/api/v1/resolve?next=/api/local", false},
        {"/api/v1/local", false},
        {"", false},
    };
    for (const auto& [path, want] : cases)
        EXPECT_EQ(is_owners_own(path), want) << path;
}

TEST(ClientIpOf, BelievesForwardingOnlyFromLoopbackAndTrustedProxies) {
    // value() throws if the list does not parse, which fails the test at once. The /8 range takes
    // in fd12::5 but not fe80::5.
    const auto trusted = source_protocol::parse_ip_ranges("10.0.0.2, fd00::/8").value();
    struct Case {
        const char* peer;
        std::optional<std::string> forwarded;
        bool with_trusted;
        const char* expected;
    };
    const Case cases[] = {
        {"127.0.0.1", "198.51.100.7, 10.0.0.1", false, "10.0.0.1"},
        {"127.0.0.9", "198.51.100.7", false, "198.51.100.7"},
        {"::1", "198.51.100.7", false, "198.51.100.7"},
        {"::ffff:127.0.0.1", std::nullopt, false, "127.0.0.1"},
        {"127.0.0.1", "198.51.100.7\x01", false, "127.0.0.1"},  // not text: ignored
        {"203.0.113.5", "198.51.100.7", true, "203.0.113.5"},
        // A device on the home network cannot pick its own address...
        {"192.168.1.50", "127.0.0.1", false, "192.168.1.50"},
        {"10.0.0.2", "203.0.113.77", false, "10.0.0.2"},
        {"fe80::2%eth0", "198.51.100.7", false, "fe80::2%eth0"},
        {"100.64.0.1", "198.51.100.7", true, "100.64.0.1"},
        // ...unless it is a proxy named in the trusted list.
        {"10.0.0.2", "203.0.113.77", true, "203.0.113.77"},
        {"::ffff:10.0.0.2", "203.0.113.77", true, "203.0.113.77"},
        {"10.0.0.3", "203.0.113.77", true, "10.0.0.3"},
        {"fd12::5", "2001:db8::9", true, "2001:db8::9"},
        {"fe80::5", "2001:db8::9", true, "fe80::5"},
    };
    for (const Case& c : cases) {
        http::Headers h;
        if (c.forwarded)
            h.add("X-Forwarded-For", *c.forwarded);
        // Both arms are spelled out as spans because the conditional operator needs a common type.
        // The span only borrows the ranges, so trusted has to outlive the call.
        const std::span<const source_protocol::IpRange> list =
            c.with_trusted ? std::span<const source_protocol::IpRange>(trusted)
                           : std::span<const source_protocol::IpRange>();
        EXPECT_EQ(client_ip_of(h, c.peer, list), c.expected)
            << c.peer << " " << c.forwarded.value_or("-") << " " << c.with_trusted;
    }
}

TEST(VerifySignedQuery, ChecksTheFirstExpAndSig) {
    const std::string secret = "secret";
    // Expiry in seconds, one hour after kNow: 1700000000 + 3600 = 1700003600.
    const int64_t later = kNow / 1000 + 3600;
    const std::string good = source_protocol::sign_url(secret, "f1", later);
    const std::string exp = std::to_string(later);
    // A correct signature for an expiry long past. It separates the two refusals: with a matching
    // signature the answer is 410, so a 403 for the same signature means the exp text itself was
    // rejected.
    const std::string sig_for_1 = source_protocol::sign_url(secret, "f1", 1);
    struct Case {
        std::string query;
        unsigned want;  // 0: valid
    };
    // The first exp and the first sig count, in either order, so a good signature after a bad one
    // does not help. Raising exp by one second breaks the signature, because the expiry is part of
    // what is signed. The last row expires exactly at kNow and is already 410: a link is valid
    // only while exp is greater than the current second.
    const std::vector<Case> cases = {
        {"exp=" + exp + "&sig=" + good, 0},
        {"sig=" + good + "&exp=" + exp + "&x=1", 0},
        {"exp=" + exp + "&sig=" + good + "&sig=bad&exp=1", 0},  // later duplicates ignored
        {"e%78p=" + exp + "&sig=" + good, 0},                   // form-decoded names
        {"exp=" + exp + "&sig=bad&sig=" + good, 403},
        {"exp=" + exp + "&sig=" + good.substr(1), 403},
        {"exp=" + std::to_string(later + 1) + "&sig=" + good, 403},
        {"exp=" + exp, 403},
        {"sig=" + good, 403},
        {"", 403},
        {"exp=&sig=" + good, 403},
        {"exp=-1&sig=" + good, 403},
        {"exp=1e3&sig=" + good, 403},
        {"exp=0000000000001&sig=" + sig_for_1, 403},  // 13 digits
        {"exp=00001&sig=" + sig_for_1, 410},          // leading zeros are digits
        {"exp=" + std::to_string(kNow / 1000) +
             "&sig=" + source_protocol::sign_url(secret, "f1", kNow / 1000),
         410},
    };
    for (const auto& c : cases) {
        // An empty result means the link is accepted; otherwise it holds the response to send. The
        // next line maps empty to 0 so that one column can express both.
        auto refusal = verify_signed_query(secret, "f1", c.query, kNow);
        EXPECT_EQ(refusal ? refusal->status : 0u, c.want) << c.query;
        if (refusal && c.want == 403) {
            EXPECT_EQ(body_of(*refusal), R"({"error":"forbidden"})");
        }
        if (refusal && c.want == 410) {
            EXPECT_EQ(body_of(*refusal), R"({"error":"link_expired"})");
        }
    }
    // Another resource's signature does not carry over.
    EXPECT_TRUE(verify_signed_query(secret, "hls:f1", "exp=" + exp + "&sig=" + good, kNow));
}

// The detail goes to stderr for the operator, while the client gets a fixed error code without it.
// Each CaptureStderr must be paired with GetCapturedStderr, as GoogleTest allows one capture at a
// time.
TEST(InternalError, LogsTheRouteAndAnswersA500) {
    testing::internal::CaptureStderr();
    auto res = internal_error("POST", "/api/v1/device/code", "disk I/O error");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "POST /api/v1/device/code failed: disk I/O error\n");
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(body_of(res), R"({"error":"internal_error"})");
}

TEST(CorsMiddleware, AnswersPreflightsAndMarksDeviceAnswersOnly) {
    Probe probe;
    http::Handler guarded = cors_middleware()(probe.handler());

    // The middleware answers this preflight itself, so the Probe must stay at zero calls. The
    // private-network permission is checked here because the request asks for it.
    auto pre =
        request("OPTIONS", "/api/v1/resolve", {{"Access-Control-Request-Private-Network", "true"}});
    auto res = run_task(guarded(pre));
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(res.status, 204u);
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Methods"), "GET, HEAD, POST, DELETE, OPTIONS");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(body_of(res), "");

    auto get = request("GET", "/api/v1/me");
    res = run_task(guarded(get));
    EXPECT_EQ(probe.calls, 1);
    EXPECT_EQ(body_of(res), "next");
    EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res.headers.get("Access-Control-Expose-Headers"),
              "Content-Length, Content-Range, Accept-Ranges");

    // Owner paths get no CORS header, so browsers keep their answers from pages of other origins.
    // Even OPTIONS is passed on to the next handler instead of being answered as a preflight, so
    // these two rounds raise the call count from 1 to 3.
    for (const char* method : {"GET", "OPTIONS"}) {
        auto local = request(method, "/api/local/state");
        res = run_task(guarded(local));
        EXPECT_EQ(body_of(res), "next") << method;
        EXPECT_FALSE(res.headers.contains("Access-Control-Allow-Origin")) << method;
    }
    EXPECT_EQ(probe.calls, 3);
}

TEST(RequireOwnPage, RefusesForeignHostsWithLocalOnly) {
    Probe probe;
    // With an empty public URL, no dotted name outside the home-network suffixes can match, so
    // evil.example.com is refused and media.lan passes.
    http::Handler guarded = require_own_page("")(probe.handler());
    auto foreign = request("GET", "/api/local/state", {{"Host", "evil.example.com"}});
    auto res = run_task(guarded(foreign));
    EXPECT_EQ(res.status, 403u);
    EXPECT_EQ(body_of(res), R"({"error":"local_only"})");
    EXPECT_EQ(probe.calls, 0);

    auto own = request("GET", "/api/local/state", {{"Host", "media.lan"}});
    res = run_task(guarded(own));
    EXPECT_EQ(body_of(res), "next");
    EXPECT_EQ(probe.calls, 1);
}

// Pairs one device in a fresh store and puts the device guard in front of a Probe. Members are
// destroyed in reverse order, so the directory outlives the store, and the Probe outlives the
// guarded handler that points to it.
class RequireDeviceTest : public ::testing::Test {
  protected:
    // Obtains the token through the real pairing steps, whose order matters: a code is started,
    // approved by its user code, and then polled by its device code, which issues the token. A
    // failed ASSERT here makes GoogleTest skip the test body, so no test runs with an empty token.
    void SetUp() override {
        auto store = Store::open(dir_.path());
        ASSERT_TRUE(store) << store.error().message;
        store_.emplace(*store);
        Devices devices(*store);
        auto code = run_task(devices.start_code(std::string("TV"), std::nullopt, now_ms()));
        ASSERT_TRUE(code);
        ASSERT_TRUE(*run_task(devices.approve(code->user_code, now_ms())));
        auto issued = run_task(devices.poll(code->device_code, now_ms()));
        ASSERT_TRUE(issued && issued->kind == PollResult::Kind::Issued);
        token_ = issued->token;
        guarded_ = require_device(devices, signal_)(probe_.handler());
    }
    void TearDown() override { store_.reset(); }

    // Sends one request through the guard. nullopt leaves the Authorization header out, while an
    // empty string sends it empty.
    http::Response call(std::optional<std::string> authorization) {
        auto req = request("GET", "/api/v1/me");
        if (authorization)
            req.headers.add("Authorization", *authorization);
        return run_task(guarded_(req));
    }

    test_fs::TempDir dir_;
    std::optional<Store> store_;
    std::shared_ptr<ChangeSignal> signal_ = std::make_shared<ChangeSignal>();
    Probe probe_;
    http::Handler guarded_;
    std::string token_;
};

TEST_F(RequireDeviceTest, RefusesAnythingButAKnownBearerToken) {
    // The accepted form is exactly "Bearer", one space and the token. The scheme is case-sensitive
    // here, and surrounding spaces are not trimmed. The "\xC2\xA0" row puts a UTF-8 no-break space
    // inside the token, and the 201-letter row covers an overlong one.
    const std::vector<std::optional<std::string>> refused = {
        std::nullopt,
        "",
        "bearer " + token_,
        "BEARER " + token_,
        "Bearer",
        "Bearer ",
        "Bearer  " + token_,
        "Bearer " + token_ + " ",
        "Bearer " + token_.substr(0, 10) + "\xC2\xA0" + token_.substr(10),
        "Basic " + token_,
        "Bearer " + std::string(201, 'a'),
        "Bearer " + token_ + "x",
        "Bearer " + token_ + "\x01",
    };
    for (const auto& auth : refused) {
        auto res = call(auth);
        EXPECT_EQ(res.status, 401u) << auth.value_or("(none)");
        EXPECT_EQ(body_of(res), R"({"error":"unauthorized"})");
    }
    EXPECT_EQ(probe_.calls, 0);
    // The part of the signal's token after its first nine characters is a change count. Pairing in
    // SetUp does not touch it, because signal_ is given only to the guard, so "0" shows that
    // refused requests reported no change.
    EXPECT_EQ(signal_->token().substr(9), "0");
}

TEST_F(RequireDeviceTest, AttachesTheDeviceAndReportsItsFirstSighting) {
    auto res = call("Bearer " + token_);
    EXPECT_EQ(body_of(res), "next");
    EXPECT_EQ(probe_.calls, 1);
    ASSERT_TRUE(probe_.device);
    EXPECT_EQ(probe_.device->id.substr(0, 4), "dev_");
    EXPECT_EQ(probe_.device->label, "TV");
    // The whole token is kept, so the later comparison would notice a change in any part of it and
    // not just in the count.
    auto after_first = signal_->token();
    EXPECT_EQ(after_first.substr(9), "1") << "last_seen was set";
    // The second request still reaches the handler but reports no further change. This holds
    // because both calls fall within the same minute.
    call("Bearer " + token_);
    EXPECT_EQ(probe_.calls, 2);
    EXPECT_EQ(signal_->token(), after_first) << "seen again within the minute";
}

TEST_F(RequireDeviceTest, AStoreFailureAnswers500WithoutCallingTheHandler) {
    // Removing the table makes the lookup itself fail although the token is valid. The guard has
    // to answer 500 here: a 401 would tell a correctly paired device that its token is no good.
    store_->with_connection([](Db& db) { ASSERT_TRUE(db.exec("DROP TABLE devices")); });
    testing::internal::CaptureStderr();
    auto res = call("Bearer " + token_);
    auto logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(body_of(res), R"({"error":"internal_error"})");
    EXPECT_EQ(probe_.calls, 0);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // line is the store's own message and is not fixed here.
    EXPECT_EQ(logged.rfind("GET /api/v1/me failed: ", 0), 0u) << logged;
    EXPECT_EQ(logged.find(token_), std::string::npos) << "tokens are never logged";
}

}  // namespace
}  // namespace velta::routes

// Each guard on its own, around a probe handler that counts its calls.
#include "routes/guards.hpp"

#include "clock.hpp"

#include <gtest/gtest.h>
#include <source_protocol/digest.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_task.hpp"
#include "temp_dir.hpp"

namespace velta::routes::guards_test {
namespace {

using test_io::run_task;

http::Headers headers_of(const std::vector<std::pair<std::string, std::string>>& fields) {
    http::Headers h;
    for (const auto& [name, value] : fields)
        h.add(name, value);
    return h;
}

// std::get throws if the body holds another alternative than a string, which fails the test
// instead of comparing the wrong thing.
std::string body_of(const http::Response& res) {
    return std::get<std::string>(res.body);
}

// The next handler of a guard: counts its calls and answers 200 "next".
struct Probe {
    int calls = 0;
    // Keeps the device of the latest call that carried one; a later call without a device does not
    // clear it.
    std::optional<DeviceInfo> device;
    http::Handler handler() {
        // The lambda captures this, so the Probe must outlive the handler. The handler must also
        // outlive its running coroutine, since the captures live in the lambda object and not in
        // the coroutine frame.
        return [this](http::Request& req) -> Task<http::Response> {
            ++calls;
            if (const auto* d = req.get<DeviceInfo>())
                device = *d;
            co_return http::Response::text(200, "next");
        };
    }
};

// Builds a request without a query, so target and path are equal. The peer is loopback.
http::Request request(std::string method, std::string path,
                      std::vector<std::pair<std::string, std::string>> fields = {}) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.target = req.path;
    req.headers = headers_of(fields);
    req.peer_ip = "127.0.0.1";
    return req;
}

TEST(CorsMiddleware, AnswersPreflightsAndMarksDeviceAnswersOnly) {
    Probe probe;
    // A guard is a function from the next handler to a guarded one, so the probe shows whether a
    // request got through.
    http::Handler guarded = cors_middleware()(probe.handler());

    auto pre =
        request("OPTIONS", "/api/v1/resolve", {{"Access-Control-Request-Private-Network", "true"}});
    auto res = run_task(guarded(pre));
    // The guard answers the preflight itself, with 204 and no body, and the probe is not reached.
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

    // Under /api/local/ even OPTIONS goes on to the handler, and no answer gets the CORS header,
    // so browsers keep other origins from reading it. These two calls and the GET above make the 3
    // counted below.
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
    http::Handler guarded = require_own_page("")(probe.handler());
    auto foreign = request("GET", "/api/local/state", {{"Host", "evil.example.com"}});
    auto res = run_task(guarded(foreign));
    EXPECT_EQ(res.status, 403u);
    EXPECT_EQ(body_of(res), R"({"error":"local_only"})");
    // The host is checked before the handler runs, so a refused request has no effects there.
    EXPECT_EQ(probe.calls, 0);

    auto own = request("GET", "/api/local/state", {{"Host", "media.lan"}});
    res = run_task(guarded(own));
    EXPECT_EQ(body_of(res), "next");
    EXPECT_EQ(probe.calls, 1);
}

// Takes a device through the whole pairing on a real store, then puts the guard around the probe.
// The token issued here is the only one the tests count as known.
class RequireDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto store = Store::open(dir_.path());
        ASSERT_TRUE(store) << store.error().message;
        store_.emplace(*store);
        Devices devices(*store);
        auto code = run_task(devices.start_code(std::string("TV"), std::nullopt, now_ms()));
        ASSERT_TRUE(code);
        // The star unwraps the result of the call; the value inside then tells whether the code
        // was approved.
        ASSERT_TRUE(*run_task(devices.approve(code->user_code, now_ms())));
        auto issued = run_task(devices.poll(code->device_code, now_ms()));
        ASSERT_TRUE(issued && issued->kind == PollResult::Kind::Issued);
        token_ = issued->token;
        guarded_ = require_device(devices, signal_)(probe_.handler());
    }
    // Lets go of the store while its folder still exists. dir_ is the first member and so the last
    // one destroyed.
    void TearDown() override { store_.reset(); }

    // nullopt sends no Authorization header, while an empty string sends an empty one; both cases
    // are tested.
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
    // Declared after signal_ and probe_, so it is destroyed before them; the handler inside points
    // at probe_.
    http::Handler guarded_;
    std::string token_;
};

TEST_F(RequireDeviceTest, RefusesAnythingButAKnownBearerToken) {
    // The scheme is case-sensitive and followed by exactly one space, and nothing around the token
    // is trimmed. \xC2\xA0 is a no-break space in UTF-8, put inside the token. The rest are
    // another scheme, 201 characters, and the right token with one more character.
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
    // The part of the signal's token after its first nine characters is a count of changes. 0
    // means that no refused call reported one.
    EXPECT_EQ(signal_->token().substr(9), "0");
}

TEST_F(RequireDeviceTest, AttachesTheDeviceAndReportsItsFirstSighting) {
    auto res = call("Bearer " + token_);
    EXPECT_EQ(body_of(res), "next");
    EXPECT_EQ(probe_.calls, 1);
    ASSERT_TRUE(probe_.device);
    EXPECT_EQ(probe_.device->id.substr(0, 4), "dev_");
    EXPECT_EQ(probe_.device->label, "TV");
    // The first accepted call sets last_seen and reports a change, so the count goes from 0 to 1.
    // The second call follows at once and leaves the whole token as it was.
    auto after_first = signal_->token();
    EXPECT_EQ(after_first.substr(9), "1") << "last_seen was set";
    call("Bearer " + token_);
    EXPECT_EQ(probe_.calls, 2);
    EXPECT_EQ(signal_->token(), after_first) << "seen again within the minute";
}

TEST_F(RequireDeviceTest, AStoreFailureAnswers500WithoutCallingTheHandler) {
    // With the table gone, looking up a good token fails in the database. That must give 500 and
    // not 401, which would tell a paired device that its token is unknown. A failing ASSERT_TRUE
    // here leaves only the lambda, not the test.
    store_->with_connection([](Db& db) { ASSERT_TRUE(db.exec("DROP TABLE devices")); });
    testing::internal::CaptureStderr();
    auto res = call("Bearer " + token_);
    // The capture ends before the checks, so their own messages are not swallowed.
    auto logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(body_of(res), R"({"error":"internal_error"})");
    EXPECT_EQ(probe_.calls, 0);
    // rfind with position 0 matches only at the start, so this tests a prefix.
    EXPECT_EQ(logged.rfind("GET /api/v1/me failed: ", 0), 0u) << logged;
    EXPECT_EQ(logged.find(token_), std::string::npos) << "tokens are never logged";
}

}  // namespace
}  // namespace velta::routes::guards_test

// The pairing flow and the device guards through a real server on 127.0.0.1.
#include "clock.hpp"
#include "lib.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "http_client.hpp"

#include "run_task.hpp"

#include "server_fixture.hpp"

namespace velta::pairing_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_io::run_task;

// Fixture for the pairing tests. Its helpers go over HTTP to the server on port(), except
// approve(), which acts directly on the device store in the server's state. A test can therefore
// play the device through real requests and the owner without an owner request.
class PairingTest : public test_server::ServerTest {
  protected:
    // Each entry in headers must already end in \r\n, because the Content-Type line is appended
    // straight after it.
    test_http::Reply post(const std::string& path, const std::string& body,
                          const std::string& headers = "") {
        std::string extra = headers;
        // An empty body is sent without a Content-Type, so the tests that pass "" cover a request
        // with neither.
        if (!body.empty())
            extra += "Content-Type: application/json\r\n";
        return test_http::request(port(), "POST", path, extra, body);
    }
    test_http::Reply poll(const std::string& device_code, const std::string& headers = "") {
        return post("/api/v1/device/token", json{{"device_code", device_code}}.dump(), headers);
    }
    test_http::Reply me(const std::string& token) {
        return test_http::request(port(), "GET", "/api/v1/me",
                                  "Authorization: Bearer " + token + "\r\n");
    }
    // Two results have to hold: the task must yield a value, and that value must be true. A failed
    // call and a refused code both come back as false.
    bool approve(const std::string& user_code) {
        auto approved = run_task(state().devices.approve(user_code, now_ms()));
        return approved && *approved;
    }
    // A paired device: the token answer.
    json pair(const std::string& body) {
        auto code = json::parse(post("/api/v1/device/code", body).body);
        // EXPECT rather than ASSERT, since GoogleTest's ASSERT macros only work in functions
        // returning void. After a failure here the helper runs on and still parses whatever the
        // poll returned.
        EXPECT_TRUE(approve(code["user_code"]));
        auto issued = poll(code["device_code"]);
        EXPECT_EQ(issued.status, 200) << issued.body;
        return json::parse(issued.body);
    }
};

TEST_F(PairingTest, DeviceFlowFromCodeToClaim) {
    // Taken before the request, so that the comparison after it shows the code request itself
    // moved the signal.
    const std::string signal_before = state().requests->token();
    auto started =
        post("/api/v1/device/code", R"({"label":"Living room","device_key":"tv-key-0001"})");
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.header("content-type"), "application/json");
    EXPECT_EQ(started.header("access-control-allow-origin"), "*");
    EXPECT_NE(state().requests->token(), signal_before) << "the owner page hears of the code";
    auto code = json::parse(started.body);
    const std::string device_code = code["device_code"];
    const std::string user_code = code["user_code"];
    // These sizes are asserted because the expected body below cuts user_code at fixed positions,
    // and substr(5) throws on a string shorter than five characters.
    ASSERT_EQ(device_code.size(), 43u);
    ASSERT_EQ(user_code.size(), 9u);
    const std::string base = "http://127.0.0.1:" + std::to_string(port());
    // Compares the whole body, so field order counts too. The fifth character of the user code is
    // dropped and written as an encoded hyphen: ABCD-EFGH must appear in the complete link as
    // ABCD%2DEFGH.
    EXPECT_EQ(started.body, R"({"device_code":")" + device_code + R"(","user_code":")" + user_code +
                                R"(","verification_uri":")" + base +
                                R"(/","verification_uri_complete":")" + base +
                                "/#/approve?code=" + user_code.substr(0, 4) + "%2D" +
                                user_code.substr(5) + R"(","expires_in":600,"interval":5})");

    // The first poll is answered as pending. The second follows at once, well inside the 5 second
    // interval, and gets slow_down with the interval unchanged.
    auto pending = poll(device_code);
    EXPECT_EQ(pending.status, 400);
    EXPECT_EQ(pending.body, R"({"error":"authorization_pending","interval":5})");
    auto too_soon = poll(device_code);
    EXPECT_EQ(too_soon.status, 400);
    EXPECT_EQ(too_soon.body, R"({"error":"slow_down","interval":5})");

    // The polls after this also come inside the interval, yet none may answer slow_down: once
    // approved, the code is either redeemed or expired.
    ASSERT_TRUE(approve(user_code));
    // Simultaneous polls of the approved code: exactly one gets the token.
    std::vector<std::future<test_http::Reply>> polls;
    // std::launch::async gives each poll its own thread. With the default policy the calls could
    // be deferred until get() and run one after another, and nothing would be simultaneous.
    for (int i = 0; i < 4; ++i)
        polls.push_back(std::async(std::launch::async, [&] { return poll(device_code); }));
    std::optional<json> issued;
    for (auto& f : polls) {
        auto reply = f.get();
        if (reply.status == 200) {
            EXPECT_FALSE(issued) << "a second token";
            issued = json::parse(reply.body);
            // value() falls back to an empty string when a field is missing, so a renamed or
            // absent field shows up as a mismatch instead of an exception.
            EXPECT_EQ(reply.body, R"({"token":")" + issued->value("token", "") +
                                      R"(","sync_token":")" + issued->value("sync_token", "") +
                                      R"("})");
        } else {
            // The losers get the same answer as for an unknown code, because the winning poll has
            // used the code up.
            EXPECT_EQ(reply.status, 400);
            EXPECT_EQ(reply.body, R"({"error":"expired_token"})");
        }
    }
    // Guards the dereferences below, which would be undefined if no poll had won.
    ASSERT_TRUE(issued);
    const std::string token = (*issued)["token"];
    const std::string sync_token = (*issued)["sync_token"];
    EXPECT_EQ(poll(device_code).body, R"({"error":"expired_token"})");

    auto tv = me(token);
    ASSERT_EQ(tv.status, 200);
    // The id is not known beforehand, so it is read from the reply and put back into the expected
    // text, which pins down everything around it.
    const std::string tv_id = json::parse(tv.body)["user"]["id"];
    EXPECT_EQ(tv.body,
              R"({"user":{"id":")" + tv_id + R"(","label":"Living room"},"token":"active"})");

    // A second app of the household claims its own token; unnamed, it has an empty label.
    const std::string auth = "Authorization: Bearer " + sync_token + "\r\n";
    // The claim is authorized by the sync token, not by the device token that me() uses.
    auto claimed = post("/api/v1/device/claim", R"({"device_key":"phone-key-01"})", auth);
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    const std::string phone_token = json::parse(claimed.body)["token"];
    EXPECT_EQ(claimed.body, R"({"token":")" + phone_token + R"("})");
    auto phone = me(phone_token);
    const std::string phone_id = json::parse(phone.body)["user"]["id"];
    EXPECT_NE(phone_id, tv_id);
    EXPECT_EQ(phone.body, R"({"user":{"id":")" + phone_id + R"(","label":""},"token":"active"})");

    // Re-pairing with the same key renews that device.
    auto again =
        post("/api/v1/device/claim", R"({"label":"Phone","device_key":"phone-key-01"})", auth);
    ASSERT_EQ(again.status, 200);
    const std::string renewed_token = json::parse(again.body)["token"];
    // The id stays phone_id while the label goes from empty to "Phone", and the earlier token
    // stops working.
    EXPECT_EQ(me(renewed_token).body,
              R"({"user":{"id":")" + phone_id + R"(","label":"Phone"},"token":"active"})");
    EXPECT_EQ(me(phone_token).status, 401);

    // Once the parent is revoked its sync token claims nothing.
    ASSERT_TRUE(*run_task(state().devices.revoke(tv_id)));
    EXPECT_EQ(me(token).status, 401);
    // The same header was accepted twice above, so only the revocation can explain the refusal.
    auto refused = post("/api/v1/device/claim", "", auth);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, R"({"error":"unauthorized"})");
    EXPECT_EQ(me(renewed_token).status, 200) << "claimed devices keep their tokens";
}

TEST_F(PairingTest, PairingRoutesRefuseBadInput) {
    // The rows below fill these members by position, so their order matters.
    struct Case {
        std::string path, body, headers;
        int status;
        std::string reply;  // empty: not checked
    };
    // A code of the wrong length, an unknown one of the right length and a missing one all get the
    // same expired_token answer. Broken JSON gives 400, a field of the wrong type 422 and an
    // oversized body 413.
    const std::vector<Case> cases = {
        {"/api/v1/device/token", json{{"device_code", std::string(42, 'a')}}.dump(), "", 400,
         R"({"error":"expired_token"})"},
        {"/api/v1/device/token", json{{"device_code", std::string(43, 'a')}}.dump(), "", 400,
         R"({"error":"expired_token"})"},
        {"/api/v1/device/token", "", "", 400, R"({"error":"expired_token"})"},
        {"/api/v1/device/token", R"({"device_code":5})", "", 422, ""},
        {"/api/v1/device/code", "{", "", 400, ""},
        {"/api/v1/device/code", R"({"label":["x"]})", "", 422, ""},
        {"/api/v1/device/code", json{{"label", std::string(3000, 'x')}}.dump(), "", 413, ""},
        {"/api/v1/device/claim", "", "", 401, R"({"error":"unauthorized"})"},
        {"/api/v1/device/claim", "", "Authorization: bearer abc\r\n", 401, ""},
        {"/api/v1/device/claim", "", "Authorization: Bearer abc\r\n", 401, ""},
    };
    for (const auto& c : cases) {
        auto reply = post(c.path, c.body, c.headers);
        // Only the first 60 characters are printed, which keeps the 3000 character label out of a
        // failure message.
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.body.substr(0, 60);
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply) << c.path << " " << c.body.substr(0, 60);
        }
    }
    // A code request without a body is an unnamed device.
    auto unnamed = pair("");
    EXPECT_EQ(json::parse(me(unnamed["token"]).body)["user"]["label"], "");
}

TEST_F(PairingTest, RateLimitsCountPerClientNetwork) {
    // Behind a local proxy the forwarded address is the client.
    const std::string a = "X-Forwarded-For: 198.51.100.7\r\n";
    // Differs from the first address only in its last number, yet must be counted separately.
    const std::string b = "X-Forwarded-For: 198.51.100.8\r\n";
    // Requests 1 to 20 pass and the 21st is refused. ASSERT stops at the first early refusal and
    // prints its index.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(post("/api/v1/device/code", "", a).status, 200) << i;
    auto limited = post("/api/v1/device/code", "", a);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, R"({"error":"too_many_requests"})");
    EXPECT_EQ(post("/api/v1/device/code", "", b).status, 200);

    // 60 misses on the token and claim routes close both for that network.
    for (int i = 0; i < 30; ++i) {
        // Each round adds two misses, one per route, so 30 rounds make 60. The 60th still gets its
        // ordinary 401, and the next request is the first to see 429. The spent code limit above
        // does not affect these routes.
        ASSERT_EQ(poll("short", a).status, 400) << i;
        ASSERT_EQ(post("/api/v1/device/claim", "", a + "Authorization: Bearer nope\r\n").status,
                  401)
            << i;
    }
    EXPECT_EQ(poll("short", a).status, 429);
    EXPECT_EQ(poll("short", a).body, R"({"error":"too_many_requests"})");
    // Without an Authorization header this route normally answers 401, so a 429 shows that the
    // limit is applied ahead of the credential check.
    EXPECT_EQ(post("/api/v1/device/claim", "", a).status, 429);
    EXPECT_EQ(poll("short", b).status, 400);
}

TEST_F(PairingTest, BearerGuardRefusesMalformedTokens) {
    auto paired = pair(R"({"label":"TV"})");
    const std::string token = paired["token"];
    // Proves the token works as issued, so the refusals below that reuse it come from the way the
    // header is written.
    ASSERT_EQ(me(token).status, 200);
    // The first entry sends no header at all. Others change the scheme, its case or the token's
    // shape, and the runs of 'a' are tokens that were never issued.
    const std::vector<std::string> refused = {
        "",
        "Authorization: bearer " + token + "\r\n",
        "Authorization: \r\n",
        "Authorization: Bearer\r\n",
        "Authorization: Bearer " + token.substr(0, 20) + " " + token.substr(20) + "\r\n",
        "Authorization: Bearer " + std::string(201, 'a') + "\r\n",
        "Authorization: Bearer " + std::string(43, 'a') + "\r\n",
        "Authorization: Basic " + token + "\r\n",
    };
    for (const auto& headers : refused) {
        auto reply = test_http::request(port(), "GET", "/api/v1/me", headers);
        EXPECT_EQ(reply.status, 401) << headers;
        EXPECT_EQ(reply.body, R"({"error":"unauthorized"})") << headers;
        // A browser hides a cross-origin reply that lacks this header, so a web app could not read
        // the 401 without it.
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << headers;
    }
}

TEST_F(PairingTest, PreflightsAnswerTheDeviceApiButNotTheOwnerApi) {
    for (const char* path : {"/api/v1/me", "/api/v1/resolve", "/api/v1/device/code"}) {
        // The preflight carries no token, as browsers send none with it, and must succeed even on
        // /api/v1/me, which otherwise needs one.
        auto reply =
            test_http::request(port(), "OPTIONS", path, "Access-Control-Request-Method: GET\r\n");
        EXPECT_EQ(reply.status, 204) << path;
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*") << path;
        EXPECT_EQ(reply.header("access-control-allow-methods"), "GET, HEAD, POST, DELETE, OPTIONS");
        EXPECT_EQ(reply.header("access-control-allow-headers"),
                  "Authorization, Content-Type, Range");
        // Seconds for which a browser may reuse the preflight answer, so ten minutes.
        EXPECT_EQ(reply.header("access-control-max-age"), "600");
    }
    // Unknown device paths still carry the headers; owner paths never do.
    EXPECT_EQ(
        test_http::request(port(), "GET", "/api/v1/nope").header("access-control-allow-origin"),
        "*");
    for (const char* method : {"OPTIONS", "GET"}) {
        auto reply = test_http::request(port(), method, "/api/local/state");
        // Any status but 204 will do here. What matters is that the two headers checked next are
        // absent, not merely empty.
        EXPECT_NE(reply.status, 204) << method;
        EXPECT_FALSE(reply.header("access-control-allow-origin")) << method;
        EXPECT_FALSE(reply.header("access-control-allow-methods")) << method;
    }
}

}  // namespace
}  // namespace velta::pairing_test

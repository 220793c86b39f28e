// The management routes over a real server's state, called through a router
// built here without the owner guards.
#include "routes/local.hpp"

#include "clock.hpp"
#include "lan.hpp"
#include "lib.hpp"

#include <source_protocol/digest.hpp>
#include <source_protocol/otp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_client.hpp"
#include "io_threads.hpp"

#include "temp_dir.hpp"
#include "test_config.hpp"
#include "test_media.hpp"

namespace velta::routes::local_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Safety net for an answer that should come at once; never reached when the code is right.
constexpr auto kDeadline = 10s;

// std::get throws when the response holds another kind of body, so a route that stops answering
// with a string fails the test instead of comparing as empty.
std::string body_of(const http::Response& r) {
    return std::get<std::string>(r.body);
}

// ordered_json keeps the keys as the route wrote them. Several tests compare begin().key() or a
// whole dump, which the sorting json type would make blind to a changed key order.
ordered_json json_of(const http::Response& r) {
    return ordered_json::parse(body_of(r));
}

using test_io::spin_until;

// A request in flight: the request must outlive its answer.
struct Call {
    // Held by pointer so that moving the Call leaves the request where it is: handle() was already
    // given a reference to it when start() returns.
    std::unique_ptr<http::Request> req;
    std::future<http::Response> reply;

    // A wait of zero looks at the future without blocking. It needs a future that still has its
    // state, so ask before get(), not after.
    bool answered() { return reply.wait_for(0s) == std::future_status::ready; }
    // Good for one use, since reply.get() empties the future. The target is printed on a timeout
    // because a test may have several polls in flight.
    http::Response get() {
        EXPECT_EQ(reply.wait_for(kDeadline), std::future_status::ready) << req->target;
        return reply.get();
    }
};

// Each test gets a server on its own temporary folder plus a second router over the same AppState.
// call() and start() go straight to that router, while tests of the guards use the server's port.
// Both ways share the index, the rescanner and the change signals, so a test can read a signal's
// token, act through a route and see the token move.
class LocalRoutesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ / "static");
        fs::create_directories(dir_ / "data");
        // Written before the server starts, so the start scan finds exactly this one film. Its
        // single byte is no media, which the not-playing test expects to see reported as
        // unreadable.
        std::ofstream(dir_ / "static" / "Heat (1995).mkv") << "x";
        // Taken before the start so that it is a lower bound for the time of the start scan.
        started_ms_ = now_ms();

        Config c = test_server::test_config(dir_ / "data");
        c.media_dirs = {dir_ / "static"};
        // Runs after the defaults are set and the folders exist, but before the start: an override
        // can change the configuration or add files that the start scan must see.
        adjust(c);
        auto started = EmbeddedServer::start(c);
        // A failure here leaves SetUp with server_ still null. TearDown runs all the same, hence
        // its check.
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
        // The server's own state, without taking ownership of it.
        state_ =
            std::shared_ptr<const AppState>(std::shared_ptr<const AppState>{}, &server_->state());
        router_ = std::make_unique<http::Router>();
        add_local_routes(*router_, state_, {});
        router_->seal();
        // Without this wait a test could meet the scan halfway: "started":true for a new rescan
        // and "running":false for the scan state both need an idle rescanner.
        settle();  // the start rescan
    }
    // The order matters: rescans end first, then the router over the server's state goes, then the
    // server stops and is destroyed together with that state.
    void TearDown() override {
        if (server_) {
            settle();  // rescans started here run on this test's threads
            router_.reset();
            server_->stop();
        }
        server_.reset();
    }

    // Called from SetUp, not from a constructor, so the override of a derived fixture takes
    // effect.
    virtual void adjust(Config&) {}

    const AppState& state() const { return *state_; }
    // Blocks the calling thread until the task has ended on threads_, so it belongs in the test's
    // own thread, not in a coroutine running on that pool.
    void settle() { threads_.spawn(state().rescanner->settle()).get(); }

    // Lets a plain test body use a coroutine: the task runs on threads_ and this thread waits for
    // its result. The caller's locals therefore live until the task has ended.
    template <class T>
    T run(Task<T> task) {
        return threads_.spawn(std::move(task)).get();
    }

    // Fills in by hand the request fields that the tests need, since no bytes are parsed on this
    // way to the router.
    std::unique_ptr<http::Request> make(std::string method, const std::string& target,
                                        std::string body = "") {
        auto req = std::make_unique<http::Request>();
        req->method = std::move(method);
        req->target = target;
        // "/api/local/scan?wait=60&seen=a.1" gives the path "/api/local/scan" and the query
        // "wait=60&seen=a.1". Without a "?" find() gives npos, so substr takes the whole target
        // and the query stays empty.
        const auto q = target.find('?');
        req->path = target.substr(0, q);
        if (q != std::string::npos)
            req->query = target.substr(q + 1);
        // A loopback host on purpose: the address route cannot build a home address from it, which
        // the test without a public URL depends on.
        req->headers.set("host", "127.0.0.1:" + std::to_string(server_->port()));
        if (!body.empty())
            req->headers.set("content-type", "application/json");
        req->body = std::move(body);
        req->peer_ip = "127.0.0.1";
        return req;
    }
    // Returns while the request is still being handled, so a test can leave a long poll waiting,
    // change the state and then collect the answer.
    Call start(std::string method, const std::string& target, std::string body = "") {
        Call c{make(std::move(method), target, std::move(body)), {}};
        c.reply = threads_.spawn(router_->handle(*c.req));
        return c;
    }
    http::Response call(std::string method, const std::string& target, std::string body = "") {
        return start(std::move(method), target, std::move(body)).get();
    }
    // Both adding and removing carry the path in a JSON body, for DELETE too. dump() does the
    // escaping, so any temporary path can be passed as it is.
    http::Response root_call(const std::string& method, const std::string& path) {
        return call(method, "/api/local/roots", nlohmann::json{{"path", path}}.dump());
    }

    // An object without "error" gives an empty string, so an unexpected success shows up as a
    // failed comparison and not as an exception.
    std::string error_of(const http::Response& r) { return json_of(r).value("error", ""); }

    // A new pairing code; `age_ms` moves its creation into the past.
    DeviceCode new_code(std::optional<std::string> label, int64_t age_ms = 0) {
        // An age of kCodeLifetimeMs + 1000 makes a code that ran out one second ago, with no
        // sleeping in the test.
        auto code =
            run(state().devices.start_code(std::move(label), std::nullopt, now_ms() - age_ms));
        EXPECT_TRUE(code);
        return *code;
    }

    // Members are destroyed in reverse order, so the threads, declared first, outlive the router,
    // the server and the temporary folder.
    test_io::Threads threads_{3};
    test_fs::TempDir tmp_;
    // Initialised from tmp_, which must stay declared above it.
    const fs::path dir_ = tmp_.path();
    int64_t started_ms_ = 0;
    std::unique_ptr<EmbeddedServer> server_;
    // Shares no ownership: it points into server_ and keeps nothing alive, so it must not be used
    // once the server is gone.
    std::shared_ptr<const AppState> state_;
    std::unique_ptr<http::Router> router_;
};

// The wait is given in seconds and held in milliseconds, with a cap: 0.25 becomes 250 and 60
// becomes 25'000. Text, zero, negative, infinite, overflowing and half-numeric values such as "5x"
// are passed over until a usable one comes, so the long row ends at wait=2. With none left the
// hold is 0, meaning no waiting.
TEST(ParseWaitSeen, TakesTheFirstUsableWaitAndTheFirstSeen) {
    struct Case {
        const char* query;
        int64_t hold_ms;
        const char* seen;
    };
    // Values are decoded before they are read: "%2B1.5" is "+1.5", and "a+b%2E1" is "a b.1". The
    // last row shows that a name must match in full, as "waited" and "unseen" count for nothing.
    const Case cases[] = {
        {"", 0, ""},
        {"wait=10&seen=ab12cd34.7", 10'000, "ab12cd34.7"},
        {"wait=60", 25'000, ""},
        {"wait=0.25", 250, ""},
        {"wait=%2B1.5", 1'500, ""},
        {"wait=abc&wait=0&wait=-3&wait=inf&wait=nan&wait=1e999&wait=2", 2'000, ""},
        {"wait=abc", 0, ""},
        {"wait=0", 0, ""},
        {"wait=&wait=5x", 0, ""},
        {"seen=a.1&seen=b.2", 0, "a.1"},
        {"seen=a+b%2E1&wait=1", 1'000, "a b.1"},
        {"waited=5&unseen=x", 0, ""},
    };
    for (const auto& c : cases) {
        const WaitSeen got = parse_wait_seen(c.query);
        EXPECT_EQ(got.hold.count(), c.hold_ms) << c.query;
        EXPECT_EQ(got.seen, c.seen) << c.query;
    }
}

// Every error is built with the same inner text, "disk I/O error". Comparing the whole body proves
// that this text stays out of the answer for each kind; a database error says no more than
// "internal_error".
TEST(RootErrorResponse, AnswersEachErrorWithItsStatusAndCode) {
    struct Case {
        RootErrorKind kind;
        unsigned status;
        const char* error;
    };
    const Case cases[] = {
        {RootErrorKind::invalid_path, 400, "invalid_path"},
        {RootErrorKind::not_found, 404, "not_found"},
        {RootErrorKind::not_directory, 400, "not_directory"},
        {RootErrorKind::not_readable, 400, "not_readable"},
        {RootErrorKind::already_exists, 409, "already_exists"},
        {RootErrorKind::static_root, 400, "static_root"},
        {RootErrorKind::database, 500, "internal_error"},
    };
    http::Request req;
    req.method = "POST";
    req.route = "/api/local/roots";
    for (const auto& c : cases) {
        auto r = root_error_response(RootError(c.kind, "disk I/O error"), req);
        EXPECT_EQ(r.status, c.status) << c.error;
        EXPECT_EQ(body_of(r), std::string(R"({"error":")") + c.error + R"("})");
    }
}

// A configured public URL wins and loses its trailing slash; next comes the LAN address. The Host
// header is the last resort and counts only when it names a home host, here a private address or a
// .local name. Loopback names and an ordinary domain give an empty address, as does a request
// without the header.
TEST(OwnerAddress, PublicUrlThenLanThenAHomeHost) {
    struct Case {
        const char* public_url;
        std::optional<std::string> lan;
        std::optional<std::string> host;
        const char* address;
    };
    const std::optional<std::string> lan = "http://192.168.1.20:8420";
    const Case cases[] = {
        {"https://tv.example.org/", lan, "192.168.1.5:8420", "https://tv.example.org"},
        {"", lan, "192.168.1.5:8420", "http://192.168.1.20:8420"},
        {"", std::nullopt, "192.168.1.5:8420", "http://192.168.1.5:8420"},
        {"", std::nullopt, "nas.local:8420", "http://nas.local:8420"},
        {"", std::nullopt, "127.0.0.1:8420", ""},
        {"", std::nullopt, "127.9.9.9", ""},
        {"", std::nullopt, "localhost:8420", ""},
        {"", std::nullopt, "media.example.org", ""},
        {"", std::nullopt, "[::1]:8420", ""},
        {"", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        // Fresh headers for each row, so that a host from the row before cannot stand in where the
        // row has none.
        http::Headers headers;
        if (c.host)
            headers.set("host", *c.host);
        EXPECT_EQ(owner_address(c.public_url, c.lan, headers), c.address)
            << c.public_url << " " << c.host.value_or("(no host)");
    }
}

TEST_F(LocalRoutesTest, RootsAreAddedListedAndRemoved) {
    const fs::path added = dir_ / "added";
    fs::create_directories(added / "inner");
    // A second name for a configured folder: it can be recognised only by resolving the link, not
    // by comparing text.
    fs::create_directory_symlink(dir_ / "static", dir_ / "static-link");
    std::ofstream(dir_ / "file.mkv") << "x";

    // Trailing "/", "." and a doubled "/" are dropped before the folder is saved.
    auto r = root_call("POST", "  " + added.string() + "/.//  ");
    ASSERT_EQ(r.status, 200u) << body_of(r);
    auto j = json_of(r);
    // The exact text shows that the saved path is the cleaned one: the blanks around it and the
    // "/.//" at its end are gone.
    EXPECT_EQ(j["root"].dump(),
              R"({"path":")" + added.string() + R"(","managed":true,"readable":true})");
    ASSERT_TRUE(j["started"].is_boolean());
    EXPECT_EQ(j.begin().key(), "root");

    struct Refusal {
        const char* method;
        std::string path;
        unsigned status;
        const char* error;
    };
    // These run with "static" configured and "added" saved. A folder that contains a root is
    // refused like one inside a root, which is why dir_ itself gives 409. A root from the
    // configuration cannot be removed here and answers static_root, while an unknown folder is
    // not_found.
    const Refusal refusals[] = {
        {"POST", added.string(), 409, "already_exists"},
        {"POST", (dir_ / "static").string(), 409, "already_exists"},
        // The same folders under other spellings, inside one, or holding one.
        {"POST", (dir_ / "added" / ".." / "static").string(), 409, "already_exists"},
        {"POST", (dir_ / "static-link").string(), 409, "already_exists"},
        {"POST", (dir_ / "added" / "inner").string(), 409, "already_exists"},
        {"POST", dir_.string(), 409, "already_exists"},
        {"POST", (dir_ / "missing").string(), 404, "not_found"},
        {"POST", (dir_ / "file.mkv").string(), 400, "not_directory"},
        {"POST", "relative/folder", 400, "invalid_path"},
        {"POST", "   ", 400, "invalid_path"},
        {"DELETE", (dir_ / "static").string(), 400, "static_root"},
        {"DELETE", (dir_ / "missing").string(), 404, "not_found"},
        {"DELETE", "relative", 400, "invalid_path"},
    };
    for (const auto& c : refusals) {
        auto refused = root_call(c.method, c.path);
        EXPECT_EQ(refused.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(error_of(refused), c.error) << c.method << " " << c.path;
    }

    auto listed = call("GET", "/api/local/roots");
    ASSERT_EQ(listed.status, 200u);
    // The configured root comes first with managed false, then the saved one. The exact list also
    // proves that none of the refused requests left an entry behind.
    EXPECT_EQ(body_of(listed), R"({"roots":[{"path":")" + (dir_ / "static").string() +
                                   R"(","managed":false,"readable":true},{"path":")" +
                                   added.string() + R"(","managed":true,"readable":true}]})");

    // The trailing slash shows that DELETE cleans the path as POST does before looking it up.
    auto removed = root_call("DELETE", added.string() + "/");
    ASSERT_EQ(removed.status, 200u) << body_of(removed);
    auto rj = json_of(removed);
    EXPECT_EQ(rj.begin().key(), "removed");
    EXPECT_EQ(rj["removed"], true);
    EXPECT_TRUE(rj["started"].is_boolean());
    EXPECT_EQ(error_of(root_call("DELETE", added.string())), "not_found");

    listed = call("GET", "/api/local/roots");
    EXPECT_EQ(json_of(listed)["roots"].size(), 1u);
}

// Covers an empty body, an object without the key, a path of the wrong type, JSON that is no
// object, and text that is no JSON. Any 4xx will do; what must not happen is a 500 or a saved
// root.
TEST_F(LocalRoutesTest, RootBodyWithoutAPathIsRefused) {
    for (const char* body : {"", "{}", R"({"path":7})", "[1]", "not json"}) {
        auto r = call("POST", "/api/local/roots", body);
        EXPECT_GE(r.status, 400u) << body;
        EXPECT_LT(r.status, 500u) << body;
    }
    // Checks that the limit is registered for this route; the effect of the limit is tested
    // through the real server.
    EXPECT_EQ(router_->body_limit("/api/local/roots"), kRootBodyLimit);
}

TEST_F(LocalRoutesTest, ASecondQuickRescanJoinsTheFirst) {
    // The second request follows the first inside one coroutine, with no trip through the test's
    // thread, which keeps the gap between them short. The lambda has a name because a coroutine
    // reads its captures from the closure object, which must live until the coroutine ends.
    auto twice = [this]() -> Task<std::pair<http::Response, http::Response>> {
        auto a = make("POST", "/api/local/rescan");
        auto b = make("POST", "/api/local/rescan");
        auto first = co_await router_->handle(*a);
        auto second = co_await router_->handle(*b);
        co_return std::make_pair(std::move(first), std::move(second));
    };
    // Read before the requests, so that a change after settle() proves that a scan really ran to
    // its end.
    const auto before = state().rescanner->progress().last_scan_at();
    auto [first, second] = run(twice());
    EXPECT_EQ(body_of(first), R"({"started":true})");
    EXPECT_EQ(body_of(second), R"({"started":false})");
    settle();
    EXPECT_NE(state().rescanner->progress().last_scan_at(), before);
    // Once the first rescan is over there is nothing left to join, so the next request starts one
    // of its own.
    EXPECT_EQ(body_of(call("POST", "/api/local/rescan")), R"({"started":true})");
}

TEST_F(LocalRoutesTest, FoldersCarryTheLastScanTime) {
    auto r = call("GET", "/api/local/folders");
    ASSERT_EQ(r.status, 200u);
    auto j = json_of(r);
    // The film lies directly in the root folder, and its entry has a null name.
    EXPECT_EQ(j["folders"].dump(), R"([{"name":null,"films":1,"episodes":0,"readable":true}])");
    ASSERT_TRUE(j["lastScanAt"].is_number_integer());
    EXPECT_GE(j["lastScanAt"].get<int64_t>(), started_ms_);
    EXPECT_LE(j["lastScanAt"].get<int64_t>(), now_ms());
    EXPECT_EQ(std::vector<std::string>({j.begin().key(), std::next(j.begin()).key()}),
              (std::vector<std::string>{"folders", "lastScanAt"}));
}

// Each query gives a reason not to wait: no parameters, a zero wait, an unreadable wait, and a
// token that is not the current one. A poll that waited by mistake could be held for up to 25
// seconds and would miss kDeadline.
TEST_F(LocalRoutesTest, LongPollsAnswerAtOnceWithoutAUsableWait) {
    const std::string requests_token = state().requests->token();
    const std::string scan_token = state().rescanner->progress().signal()->token();
    const std::string queries[] = {"", "?wait=0&seen=", "?wait=abc&seen=", "?wait=60&seen=other.1"};
    for (const auto& q : queries) {
        // The two routes have separate signals, so the current token is added per route:
        // "?wait=0&seen=" becomes "?wait=0&seen=" plus that route's own token.
        const std::string rq = q.ends_with("seen=") ? q + requests_token : q;
        auto r = call("GET", "/api/local/requests" + rq);
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(body_of(r), R"({"requests":[],"token":")" + requests_token + R"("})") << rq;

        const std::string sq = q.ends_with("seen=") ? q + scan_token : q;
        auto s = call("GET", "/api/local/scan" + sq);
        EXPECT_EQ(body_of(s), R"({"running":false,"found":0,"token":")" + scan_token + R"("})")
            << sq;
    }
}

TEST_F(LocalRoutesTest, RequestsPollReturnsOnChange) {
    ChangeSignal& signal = *state().requests;
    const std::string seen = signal.token();
    // With the current token as seen there is nothing new to report, so the poll has to wait.
    Call poll = start("GET", "/api/local/requests?wait=60&seen=" + seen);
    // The bump must come after the poll is registered as a waiter. Otherwise the poll would find a
    // changed token on arrival and answer at once, and waking a waiter would go untested.
    ASSERT_TRUE(spin_until([&] { return signal.waiters() == 1; }));
    EXPECT_FALSE(poll.answered());

    // The code is stored before the bump, because the woken poll then reads the list; the other
    // way round it could still find the list empty.
    auto code = new_code("Living room");
    signal.bump();  // as the pairing route does
    auto r = poll.get();
    ASSERT_EQ(r.status, 200u);
    auto j = json_of(r);
    EXPECT_NE(j["token"], seen);
    // The answer carries the token that is now current, so a client can pass it on as seen and
    // wait for the next change.
    EXPECT_EQ(j["token"], signal.token());
    ASSERT_EQ(j["requests"].size(), 1u);
    const auto& item = j["requests"][0];
    EXPECT_EQ(item["userCode"], code.user_code);
    EXPECT_EQ(item["label"], "Living room");
    EXPECT_TRUE(item["createdAt"].is_number_integer());
    EXPECT_EQ(item.begin().key(), "userCode");
}

TEST_F(LocalRoutesTest, ScanPollReturnsWhenAScanStarts) {
    ChangeSignal& signal = *state().rescanner->progress().signal();
    const std::string seen = signal.token();
    Call poll = start("GET", "/api/local/scan?wait=60&seen=" + seen);
    ASSERT_TRUE(spin_until([&] { return signal.waiters() == 1; }));
    EXPECT_FALSE(poll.answered());

    EXPECT_EQ(body_of(call("POST", "/api/local/rescan")), R"({"started":true})");
    auto j = json_of(poll.get());
    EXPECT_NE(j["token"], seen);
    // Only the types are checked: a scan of one tiny file may be over before the woken poll reads
    // the state.
    EXPECT_TRUE(j["running"].is_boolean());
    EXPECT_TRUE(j["found"].is_number_unsigned());
}

TEST_F(LocalRoutesTest, LongPollsEndAtShutdown) {
    ChangeSignal& requests = *state().requests;
    ChangeSignal& scan = *state().rescanner->progress().signal();
    Call r = start("GET", "/api/local/requests?wait=60&seen=" + requests.token());
    Call s = start("GET", "/api/local/scan?wait=60&seen=" + scan.token());
    // Both polls must be waiting before the signals close, or the test would not show that closing
    // wakes them.
    ASSERT_TRUE(spin_until([&] { return requests.waiters() == 1 && scan.waiters() == 1; }));

    requests.bump_closing();  // as shutdown does
    scan.bump_closing();
    // A poll cut short by shutdown ends as an ordinary answer, not as an error.
    EXPECT_EQ(r.get().status, 200u);
    EXPECT_EQ(s.get().status, 200u);
    // Later polls with the current token do not wait either.
    EXPECT_EQ(call("GET", "/api/local/requests?wait=60&seen=" + requests.token()).status, 200u);
    EXPECT_EQ(call("GET", "/api/local/scan?wait=60&seen=" + scan.token()).status, 200u);
}

TEST_F(LocalRoutesTest, ApproveAndRevokeBumpTheRequestsSignal) {
    ChangeSignal& signal = *state().requests;
    auto code = new_code(std::nullopt);
    const std::string expired = new_code(std::nullopt, kCodeLifetimeMs + 1000).user_code;

    // Typed in lower case with a space instead of the dash.
    std::string typed;
    // "ABCD-EFGH" becomes "abcd%20efgh", so the route has to undo the case, the percent-encoding
    // and the separator. The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    for (char c : code.user_code)
        typed += c == '-' ? std::string("%20")
                          : std::string(
                                1, static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string before = signal.token();
    auto approved = call("POST", "/api/local/requests/" + typed + "/approve");
    ASSERT_EQ(approved.status, 200u) << body_of(approved);
    EXPECT_EQ(body_of(approved), R"({"approved":true})");
    EXPECT_NE(signal.token(), before);

    before = signal.token();
    // A code already approved, one that has run out and one that does not exist all get the same
    // 404. None of them may touch the signal, since nothing changed that a waiting poll would have
    // to show.
    for (const std::string& again : {code.user_code, expired, std::string("ZZZZ-ZZZZ")}) {
        auto refused = call("POST", "/api/local/requests/" + again + "/approve");
        EXPECT_EQ(refused.status, 404u) << again;
        EXPECT_EQ(error_of(refused), "not_found");
    }
    EXPECT_EQ(signal.token(), before);

    // Plays the part of the device: it polls with its own code and is issued its access. The
    // device list is read after this step.
    auto polled = run(state().devices.poll(code.device_code, now_ms()));
    ASSERT_TRUE(polled);
    ASSERT_EQ(polled->kind, PollResult::Kind::Issued);
    auto listed = json_of(call("GET", "/api/local/devices"));
    ASSERT_EQ(listed["devices"].size(), 1u);
    const auto& device = listed["devices"][0];
    const std::string id = device["id"];
    // The id and the creation time differ from run to run, so they are taken from the answer and
    // put into the expected text. All else is fixed, including the key order and the null lastSeen
    // of a device not yet used.
    EXPECT_EQ(device.dump(), R"({"id":")" + id + R"(","label":null,"createdAt":)" +
                                 device["createdAt"].dump() + R"(,"lastSeen":null})");

    before = signal.token();
    auto revoked = call("DELETE", "/api/local/devices/" + id);
    EXPECT_EQ(body_of(revoked), R"({"revoked":true})");
    EXPECT_NE(signal.token(), before);
    before = signal.token();
    // Revoking again finds nothing, and so leaves the signal alone.
    EXPECT_EQ(call("DELETE", "/api/local/devices/" + id).status, 404u);
    EXPECT_EQ(signal.token(), before);
    EXPECT_EQ(body_of(call("GET", "/api/local/devices")), R"({"devices":[]})");
}

// A fixture of its own because the public URL has to be in the configuration before SetUp starts
// the server. The port in it must survive in the answer, and the trailing slash must not.
class PublicUrlTest : public LocalRoutesTest {
  protected:
    void adjust(Config& c) override { c.public_url = "http://tv.example.org:8080/"; }
};

TEST_F(PublicUrlTest, AddressNamesThePublicUrlAndTheLinkService) {
    auto r = call("GET", "/api/local/address");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(body_of(r),
              R"({"address":"http://tv.example.org:8080","velta":"https://link.velta-home.app"})");
}

TEST_F(LocalRoutesTest, AddressWithoutPublicUrlIsTheLanAddressOrNothing) {
    // Opened through 127.0.0.1: only the machine's own interfaces can give an address.
    auto j = json_of(call("GET", "/api/local/address"));
    // The result depends on the network interfaces of the machine that runs the test, so it is
    // computed here instead of being written down; with no LAN address it is empty.
    EXPECT_EQ(j["address"], lan_address(server_->port()).value_or(""));
    EXPECT_EQ(j["velta"], "https://link.velta-home.app");
}

// Through the real server with its guards: the own-page rule, then the owner session.
// A library of the test media next to the fixture's one fake film.
class NotPlayingRouteTest : public LocalRoutesTest {
  protected:
    void adjust(Config&) override {
        fs::create_directories(dir_ / "static" / "Test Media");
        // Takes the top level only: subfolders and dot files are left out, so the file count in
        // the test depends on what lies directly in the media folder.
        for (const auto& entry : fs::directory_iterator(test_media::dir()))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                fs::copy_file(entry.path(),
                              dir_ / "static" / "Test Media" / entry.path().filename());
    }

    std::int64_t probe_rows() {
        return state().store.with_connection([](Db& db) {
            return db.query_one<std::int64_t>("SELECT count(*) FROM probes").value().value_or(0);
        });
    }
};

TEST_F(NotPlayingRouteTest, ListsTheFilesATypicalTelevisionCannotPlay) {
    const auto files = static_cast<std::int64_t>(state().index->files()->size());
    // Fourteen test videos and the fake film. If the test media change, this stops the test before
    // the expected list below becomes confusing.
    ASSERT_EQ(files, 15);  // the audio-only .m4a is not a video file
    // The server's probe round probes every file after the start scan.
    ASSERT_TRUE(spin_until([&] { return probe_rows() == files; }, 60s));

    auto r = call("GET", "/api/local/not-playing");
    EXPECT_EQ(r.status, 200);
    // The total counts files, not reasons: four files with six reasons between them. The AVI is
    // refused for its container and its video, the WebM for its two streams but not for its
    // container. A file directly in the root has no "folder" key.
    EXPECT_EQ(
        body_of(r),
        R"({"files":[)"
        R"({"name":"Heat (1995).mkv","reasons":[{"reason":"unreadable"}]},)"
        R"({"name":"mpeg4.avi","folder":"Test Media","reasons":[)"
        R"({"reason":"container","detail":"AVI"},{"reason":"video","detail":"MPEG-4"}]},)"
        R"({"name":"not_media.mp4","folder":"Test Media","reasons":[{"reason":"unreadable"}]},)"
        R"({"name":"vp9_opus.webm","folder":"Test Media","reasons":[)"
        R"({"reason":"video","detail":"VP9"},{"reason":"audio","detail":"OPUS"}]}],)"
        R"("total":4})");
}

TEST_F(LocalRoutesTest, EveryRouteNeedsTheOwnPageAndASessionAndCarriesNoCors) {
    const std::string token = source_protocol::generate_token_bytes(32).value();
    // The state is given the hash while the cookie carries the token itself, so the server has to
    // hash the cookie to find the session.
    ASSERT_TRUE(run(state().owner.open_session(source_protocol::sha256_hex(token), now_ms())));
    const std::string cookie = "Cookie: velta_home_owner=" + token + "\r\n";
    // A folder that does not exist, so the owner's requests get through the guards without
    // changing the roots.
    const std::string root = nlohmann::json{{"path", (dir_ / "missing").string()}}.dump();
    struct Route {
        const char* method;
        const char* target;
        std::string body;
    };
    const Route routes[] = {
        {"GET", "/api/local/roots", ""},      {"POST", "/api/local/roots", root},
        {"DELETE", "/api/local/roots", root}, {"POST", "/api/local/rescan", ""},
        {"GET", "/api/local/scan", ""},       {"GET", "/api/local/folders", ""},
        {"GET", "/api/local/requests", ""},   {"POST", "/api/local/requests/ABCD-EFGH/approve", ""},
        {"GET", "/api/local/devices", ""},    {"DELETE", "/api/local/devices/dev_unknown", ""},
        {"GET", "/api/local/address", ""},    {"GET", "/api/local/not-playing", ""},
    };
    const uint16_t port = server_->port();
    const std::string json_type = "Content-Type: application/json\r\n";
    for (const auto& r : routes) {
        const std::string what = std::string(r.method) + " " + r.target;
        auto anonymous = test_http::request(port, r.method, r.target, json_type, r.body);
        EXPECT_EQ(anonymous.status, 401) << what;
        EXPECT_EQ(anonymous.body, R"({"error":"unauthorized"})") << what;

        // The session is valid here, so the refusal comes from the foreign Origin alone. The
        // anonymous request above sends no Origin and gets as far as the session check.
        auto foreign =
            test_http::request(port, r.method, r.target,
                               cookie + json_type + "Origin: https://evil.example\r\n", r.body);
        EXPECT_EQ(foreign.status, 403) << what;
        EXPECT_EQ(foreign.body, R"({"error":"local_only"})") << what;

        // The owner may still get a 404 for the unknown code, device or folder. What counts is
        // that the handler answered and not a guard.
        auto owner = test_http::request(port, r.method, r.target, cookie + json_type, r.body);
        EXPECT_NE(owner.status, 401) << what;
        EXPECT_NE(owner.status, 403) << what;
        EXPECT_LT(owner.status, 500) << what;
        // Without this header a browser does not let a page of another origin read the answer.
        EXPECT_FALSE(owner.header("access-control-allow-origin")) << what;
    }

    // The roots routes take at most 4096 bytes of body.
    const std::string big = nlohmann::json{{"path", "/" + std::string(4200, 'a')}}.dump();
    // The body is 4212 bytes: a path of 4201 and 11 of JSON around it. The session is good, so the
    // size is what gets it refused.
    EXPECT_EQ(test_http::request(port, "POST", "/api/local/roots", cookie + json_type, big).status,
              413);
}

}  // namespace
}  // namespace velta::routes::local_test

// The owner's session routes and the owner guard, through a real server on 127.0.0.1.
#include "routes/guards.hpp"
#include "routes/owner.hpp"

#include "clock.hpp"
#include "lib.hpp"
#include "owner.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <source_protocol/digest.hpp>
#include <source_protocol/otp.hpp>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"

#include "run_task.hpp"

#include "server_fixture.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace velta::owner_routes_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Milliseconds, the unit of now_ms() and last_seen. The type must be 64 bits wide: 30 * kDayMs is
// 2,592,000,000, more than a 32-bit int can hold.
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 24 * kHourMs;

using test_io::run_task;

// Joins n copies of a whole piece, so a piece of several bytes, such as one Cyrillic letter, is
// never split. With n = 0 the result is empty.
std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

// The cookie line of a session, as the server must write it.
std::string cookie_line(const std::string& token, bool secure = false) {
    // Max-Age is in seconds: 30 days * 86,400 = 2,592,000, the same span after which an idle
    // session is refused. Tests compare the whole line as text, so the order and spacing of the
    // attributes matter too.
    return "velta_home_owner=" + token + "; Max-Age=2592000; Path=/api/local; HttpOnly; " +
           "SameSite=Strict" + (secure ? "; Secure" : "");
}

// Helpers reach the server in two ways: post, login and get_state go over HTTP, while
// seed_password, open_session, move_last_seen and last_seen work on the running server's state
// directly, to set up or inspect what a request could not.
class OwnerRoutesTest : public test_server::ServerTest {
  protected:
    // The caller's headers are placed straight before Content-Type, so each line in them must
    // already end in \r\n.
    test_http::Reply post(const std::string& path, const std::string& body,
                          const std::string& headers = "") {
        return test_http::request(port(), "POST", path,
                                  headers + "Content-Type: application/json\r\n", body);
    }
    // The body is built by the JSON library, so quotes or non-ASCII letters in a password arrive
    // intact.
    test_http::Reply login(const std::string& password, const std::string& headers = "") {
        return post("/api/local/login", json{{"password", password}}.dump(), headers);
    }
    // Not a pure read: for a session last seen over a day ago this request also moves last_seen
    // and sends a new cookie line.
    test_http::Reply get_state(const std::string& token) {
        return test_http::request(port(), "GET", "/api/local/state",
                                  "Cookie: velta_home_owner=" + token + "\r\n");
    }
    // A complete header line with its \r\n, ready to pass as the headers of post.
    static std::string cookie(const std::string& token) {
        return "Cookie: velta_home_owner=" + token + "\r\n";
    }

    // Stores `password` with cheap scrypt parameters (N = 16, r = 1, p = 1):
    // verification follows the stored parameters, so tests that are not about
    // the cost of a derivation need not pay it.
    void seed_password(const std::string& password) {
        // The salt, cost numbers and key length used here must equal those written to the row
        // below. Otherwise verification would derive a different hash and refuse the right
        // password.
        const std::vector<unsigned char> salt = {'t', 'e', 's', 't', '-', 's', 'a', 'l', 't'};
        std::vector<unsigned char> hash(32);
        // The call returns 1 on success, and a memory limit of 0 selects the library's default. A
        // failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), 16, 1,
                                 1, 0, hash.data(), hash.size()),
                  1);
        // The row has the fixed id 1, so seeding again replaces the earlier password instead of
        // adding a second.
        state().store.with_connection([&](Db& db) {
            auto stored = db.run(
                "INSERT OR REPLACE INTO owner_password (id, hash, salt, n, r, p, key_len) VALUES "
                "(1, ?1, ?2, 16, 1, 1, 32)",
                hash, salt);
            ASSERT_TRUE(stored) << stored.error().message;
        });
    }
    // A session opened directly in the store; its token.
    std::string open_session(int64_t at = now_ms()) {
        // The store is given only the SHA-256 hex of the token. The plain token exists just in the
        // returned string, which is what a cookie must carry.
        auto token = source_protocol::generate_token_bytes(32).value();
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(run_task(state().owner.open_session(source_protocol::sha256_hex(token), at)));
        return token;
    }
    // Backdates a session so that tests of idle time need not wait. Exactly one row must change,
    // so a token with no session fails here and not later in a confusing way.
    void move_last_seen(const std::string& token, int64_t to) {
        state().store.with_connection([&](Db& db) {
            auto moved = db.run("UPDATE owner_sessions SET last_seen = ?1 WHERE hash = ?2", to,
                                source_protocol::sha256_hex(token));
            ASSERT_EQ(moved.value(), 1);
        });
    }
    // Empty when no row has the token's hash, which is how a test sees that a session was deleted.
    std::optional<int64_t> last_seen(const std::string& token) {
        return state().store.with_connection([&](Db& db) {
            return db
                .query_one<int64_t>("SELECT last_seen FROM owner_sessions WHERE hash = ?1",
                                    source_protocol::sha256_hex(token))
                .value();
        });
    }
    // The token of a Set-Cookie line that is exactly a session cookie.
    static std::string token_of(const test_http::Reply& reply, bool secure = false) {
        // A missing header becomes an empty line, which fails the match and yields an empty token;
        // callers check for that before using it. The 43 characters are what 32 bytes take in
        // unpadded base64url: 256 bits / 6, rounded up.
        auto line = reply.header("set-cookie").value_or("");
        static const std::regex re("^velta_home_owner=([A-Za-z0-9_-]{43});.*$");
        std::smatch m;
        if (!std::regex_match(line, m, re))
            return "";
        std::string token = m[1];
        // The pattern only extracts the token. The attributes are checked by building the full
        // line again from that token; a difference fails the test, but the token is still
        // returned.
        EXPECT_EQ(line, cookie_line(token, secure));
        return token;
    }
};

// The order of steps matters: a first password can be set once, so all refusals come before the
// one success, and the state is read in between to show that they stored nothing.
TEST_F(OwnerRoutesTest, FirstPasswordIsSetFromTheHomeNetworkOnly) {
    EXPECT_EQ(test_http::request(port(), "GET", "/api/local/state").body,
              R"({"passwordSet":false,"signedIn":false})");
    // With no password stored, login answers 409 and not 401, so a page can tell "nothing set yet"
    // from "wrong password".
    auto early = login("any-password");
    EXPECT_EQ(early.status, 409);
    EXPECT_EQ(early.body, R"({"error":"password_not_set"})");

    // A public client behind a local proxy is not at home.
    auto from_outside = post("/api/local/password", R"({"password":"a-good-password"})",
                             "X-Forwarded-For: 203.0.113.7\r\n");
    EXPECT_EQ(from_outside.status, 403);
    EXPECT_EQ(from_outside.body, R"({"error":"set_from_home"})");
    // Seven characters are refused, and a body without a password gets the same answer.
    for (const char* body : {R"({"password":"seven77"})", R"({})"}) {
        auto bad = post("/api/local/password", body);
        EXPECT_EQ(bad.status, 400) << body;
        EXPECT_EQ(bad.body, R"({"error":"bad_password"})") << body;
    }
    EXPECT_EQ(test_http::request(port(), "GET", "/api/local/state").body,
              R"({"passwordSet":false,"signedIn":false})");

    // The connection is the same loopback one as before; only the forwarded address differs, now a
    // private one, and that makes the request count as coming from home.
    auto first = post("/api/local/password", R"({"password":"a-good-password"})",
                      "X-Forwarded-For: 192.168.1.20\r\n");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, R"({"signedIn":true})");
    const std::string token = token_of(first);
    ASSERT_FALSE(token.empty()) << first.header("set-cookie").value_or("");
    EXPECT_EQ(get_state(token).body, R"({"passwordSet":true,"signedIn":true})");
    EXPECT_FALSE(get_state(token).header("set-cookie")) << "a fresh session needs no refresh";

    // Sent without a cookie or the current password, so it can only be taken as another first
    // password, which is refused once one exists.
    auto second = post("/api/local/password", R"({"password":"another-password"})");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, R"({"error":"password_set"})");
}

// The Origin must match as a whole. The variants put other text after the address, after the
// address with a port before it, after the port, and in the form where everything before "@" is
// user information and the real host follows it.
TEST_F(OwnerRoutesTest, FirstPasswordFromAPageThatOnlyStartsWithTheAddressIsRefused) {
    const std::string port_text = std::to_string(port());
    // The first element is wrapped in std::string because a braced list needs one type throughout;
    // the others already are strings through the concatenation.
    for (const std::string& origin : {std::string("http://127.0.0.1.evil.example"),
                                      "http://127.0.0.1.evil.example:" + port_text,
                                      "http://127.0.0.1:" + port_text + ".evil.example",
                                      "http://127.0.0.1:" + port_text + "@evil.example"}) {
        auto reply = post("/api/local/password", R"({"password":"attackers-choice"})",
                          "Origin: " + origin + "\r\n");
        EXPECT_EQ(reply.status, 403) << origin;
        EXPECT_EQ(reply.body, R"({"error":"local_only"})") << origin;
        EXPECT_FALSE(reply.header("set-cookie")) << origin;
    }
    // Asks the owner store itself, since a 403 alone would not prove that nothing was saved.
    EXPECT_FALSE(run_task(state().owner.password_set()).value());
    // The server's own page still may.
    auto own = post("/api/local/password", R"({"password":"owners-choice"})",
                    "Origin: http://127.0.0.1:" + port_text + "\r\n");
    EXPECT_EQ(own.status, 200) << own.body;
}

// Five failures per address stay within the limit of a single network, so all sixty answer 401.
// Only a count shared by internet addresses can then refuse the next one.
TEST_F(OwnerRoutesTest, StrangersFailingFromTheInternetDoNotLockOutTheOwnerAtHome) {
    seed_password("the-password");
    auto from = [](const std::string& ip) { return "X-Forwarded-For: " + ip + "\r\n"; };
    // Sixty failures from twelve internet addresses, five each.
    for (int a = 0; a < 12; ++a)
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(login("wrong-password", from("203.0.113." + std::to_string(a))).status, 401)
                << a << " " << i;
    // This address has no failures of its own, and the password is right, so the 429 comes from
    // the shared count. The two logins after it, from a private forwarded address and from
    // loopback directly, are not held to that count.
    EXPECT_EQ(login("the-password", from("198.51.100.1")).status, 429);
    EXPECT_EQ(login("the-password", from("192.168.1.20")).status, 200);
    EXPECT_EQ(login("the-password").status, 200);
}

// From a home-network peer that is no proxy, X-Forwarded-For picks nothing:
// every attempt counts under the peer. Named in the trusted list, the peer's
// forwarded address is believed. (The test server listens on loopback, so the
// router is called with the peer set.)
TEST_F(OwnerRoutesTest, ForwardedAddressesCountOnlyFromTrustedProxies) {
    seed_password("the-password");
    // Sends seven logins through a router of its own and returns their statuses. Only the trusted
    // list differs between calls.
    auto attempts = [this](const std::vector<source_protocol::IpRange>& trusted) {
        // A copy of the state, so that the changed list does not reach the running server. The
        // copy also gets a new guard; otherwise the failures of the first call would still count
        // in the second.
        auto copy = std::make_shared<AppState>(state());
        copy->config.trusted_proxies = trusted;
        copy->owner_guard = std::make_shared<OwnerAccessGuard>();
        http::Router router;
        routes::add_owner_routes(router, copy, {routes::require_own_page("")});
        std::vector<unsigned> statuses;
        for (int i = 0; i < 7; ++i) {
            http::Request req;
            req.method = "POST";
            req.path = req.target = "/api/local/login";
            req.peer_ip = "192.168.1.50";
            req.headers.add("Host", "192.168.1.2:8420");
            req.headers.add("Content-Type", "application/json");
            req.headers.add("X-Forwarded-For", "203.0.113." + std::to_string(i));
            req.body =
                i < 6 ? R"({"password":"wrong-password"})" : R"({"password":"the-password"})";
            statuses.push_back(run_task(router.handle(req)).status);
        }
        return statuses;
    };
    EXPECT_EQ(attempts({}), (std::vector<unsigned>{401, 401, 401, 401, 401, 429, 429}));
    const auto trusted = source_protocol::parse_ip_ranges("192.168.1.0/24").value();
    // Now each attempt counts under its own forwarded address, so none has an earlier failure. The
    // sixth is merely wrong and the seventh signs in.
    EXPECT_EQ(attempts(trusted), (std::vector<unsigned>{401, 401, 401, 401, 401, 401, 200}));
}

// A network namespace joined to this one by a veth pair: the host side is
// 10.213.N.1, the namespace side 10.213.N.2. Made with `ip`; needs root.
class VethNamespace {
  public:
    // The third octet lies between 20 and 219, so it is always valid, and test processes running
    // side by side mostly get different networks. Process 12345 gives 145 + 20 = 165, so the host
    // side is 10.213.165.1.
    VethNamespace() {
        const int n = static_cast<int>(::getpid() % 200) + 20;
        name_ = "vh" + std::to_string(::getpid());
        host_ip_ = "10.213." + std::to_string(n) + ".1";
        peer_ip_ = "10.213." + std::to_string(n) + ".2";
        // Linux allows 15 characters in an interface name; "vh", a process id of up to seven
        // digits and one letter take at most 10.
        const std::string a = name_ + "a", b = name_ + "b";
        // The steps are joined by &&, so the first failure stops the rest and gives a nonzero
        // status. The peer end is moved before it gets its address, because moving an interface to
        // another namespace drops its addresses. A /30 leaves just the two host addresses, .1 and
        // .2.
        const std::string script = "ip netns add " + name_ + " && ip link add " + a +
                                   " type veth peer name " + b + " && ip link set " + b +
                                   " netns " + name_ + " && ip addr add " + host_ip_ + "/30 dev " +
                                   a + " && ip link set " + a + " up && ip -n " + name_ +
                                   " addr add " + peer_ip_ + "/30 dev " + b + " && ip -n " + name_ +
                                   " link set " + b + " up >/dev/null 2>&1";
        // The checks run from left to right, so the script is not started unless the user is root
        // and the tool is there.
        made_ = ::getuid() == 0 && ::access("/usr/sbin/ip", X_OK) == 0 &&
                std::system(script.c_str()) == 0;
    }
    // Runs even when made_ is false, since the script may have stopped after creating the
    // namespace.
    ~VethNamespace() {
        // Deleting the namespace deletes the pair.
        const std::string cleanup = "ip netns del " + name_ + " >/dev/null 2>&1";
        if (::getuid() == 0)
            (void)std::system(cleanup.c_str());
    }
    // A copy would delete the same namespace a second time, perhaps while the other object still
    // uses it.
    VethNamespace(const VethNamespace&) = delete;
    VethNamespace& operator=(const VethNamespace&) = delete;

    // Must be true before run_inside is called, or there may be no namespace to join.
    bool made() const { return made_; }
    const std::string& host_ip() const { return host_ip_; }
    const std::string& peer_ip() const { return peer_ip_; }

    // Runs `f` on a thread that has joined the namespace.
    template <class F>
    void run_inside(F f) const {
        // setns moves only the calling thread, so a thread of its own leaves the test and the
        // server in the host's network. If an ASSERT fails, only this lambda returns and f is not
        // run.
        std::thread t([&] {
            // The place where ip(8) keeps a handle for each namespace it has named.
            const std::string path = "/var/run/netns/" + name_;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            f();
        });
        // Joining before the return lets f safely use the caller's locals by reference, and makes
        // its results visible to the caller.
        t.join();
    }

  private:
    std::string name_, host_ip_, peer_ip_;
    bool made_ = false;
};

// A real connection from a home-network address that is no proxy: its
// X-Forwarded-For is ignored, so changing it does not dodge the per-network
// limit; once the address is a trusted proxy, the forwarded address counts.
TEST(OwnerRoutesFromTheHomeNetwork, ForwardedForIsBelievedOnlyFromTrustedProxies) {
    VethNamespace ns;
    if (!ns.made())
        GTEST_SKIP() << "needs root and ip(8) to make a network namespace";
    // Starts a new server in a new directory for each call, so no failure count carries over from
    // the other call.
    auto statuses = [&ns](bool trusted) {
        test_fs::TempDir dir;
        Config config = test_server::test_config(dir.path());
        config.host = ns.host_ip();
        if (trusted)
            config.trusted_proxies = source_protocol::parse_ip_ranges(ns.peer_ip()).value();
        auto server = EmbeddedServer::start(config);
        // The lambda returns a value, so ASSERT cannot be used. After a failed start the empty
        // list is returned, which also fails the comparison below.
        EXPECT_TRUE(server) << server.error().message;
        std::vector<int> out;
        if (!server)
            return out;
        EXPECT_TRUE(run_task((*server)->state().owner.set_first("the-password")).value());
        const uint16_t port = (*server)->port();
        // Only the client side runs in the namespace, so the server sees the peer's 10.213 address
        // as the source of each connection.
        ns.run_inside([&] {
            for (int i = 0; i < 7; ++i) {
                const std::string body =
                    json{{"password", i < 6 ? "wrong-password" : "the-password"}}.dump();
                test_http::Connection c(port, ns.host_ip().c_str());
                // A new connection for each attempt. The request is written by hand, so its
                // Content-Length must be the byte count of this very body.
                c.send("POST /api/local/login HTTP/1.1\r\nHost: " + ns.host_ip() + ":" +
                       std::to_string(port) + "\r\nX-Forwarded-For: 203.0.113." +
                       std::to_string(i) + "\r\nContent-Type: application/json\r\n" +
                       "Connection: close\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body);
                out.push_back(c.read_reply().status);
            }
        });
        (*server)->stop();
        return out;
    };
    // The same results as with the router called directly, this time with the peer address taken
    // from a real socket.
    EXPECT_EQ(statuses(false), (std::vector<int>{401, 401, 401, 401, 401, 429, 429}));
    EXPECT_EQ(statuses(true), (std::vector<int>{401, 401, 401, 401, 401, 401, 200}));
}

TEST_F(OwnerRoutesTest, LoginLogoutAndTheCookie) {
    seed_password("the-password");
    // A missing password is answered like a wrong one, and not as a malformed request. These two
    // failures stay below the limit of five, so the logins further down are still let in.
    for (const char* body : {R"({"password":"not-the-password"})", R"({})"}) {
        auto wrong = post("/api/local/login", body);
        EXPECT_EQ(wrong.status, 401) << body;
        EXPECT_EQ(wrong.body, R"({"error":"wrong_password"})") << body;
        EXPECT_FALSE(wrong.header("set-cookie"));
    }
    // The body is 4,115 bytes, 4,100 of password and 15 of JSON around it, and is refused for its
    // size before the password can count as wrong.
    auto too_big = post("/api/local/login", json{{"password", std::string(4100, 'x')}}.dump());
    EXPECT_EQ(too_big.status, 413);

    auto plain = login("the-password");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, R"({"signedIn":true})");
    const std::string token = token_of(plain);
    ASSERT_FALSE(token.empty()) << plain.header("set-cookie").value_or("");
    // The token may travel only in the HttpOnly cookie; in the body, scripts on the page could
    // read it.
    EXPECT_EQ(plain.body.find(token), std::string::npos);

    // Behind a local proxy that says the browser used HTTPS.
    auto https = login("the-password", "X-Forwarded-Proto: http, HTTPS \r\n");
    ASSERT_EQ(https.status, 200);
    // The last entry of the list decides, whatever its case and the spaces around it, so "http,
    // HTTPS " calls for the Secure attribute.
    const std::string secure_token = token_of(https, true);
    ASSERT_FALSE(secure_token.empty());
    // Each login opens a session of its own, so signing out with one token below must leave the
    // other signed in.
    EXPECT_NE(secure_token, token);

    auto out = post("/api/local/logout", "", cookie(token));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, R"({"signedIn":false})");
    // A browser drops a cookie only when name and path match those it was set with, so the
    // clearing line must repeat Path=/api/local.
    EXPECT_EQ(out.header("set-cookie"),
              "velta_home_owner=; Max-Age=0; Path=/api/local; HttpOnly; SameSite=Strict");
    EXPECT_EQ(get_state(token).body, R"({"passwordSet":true,"signedIn":false})");
    EXPECT_EQ(get_state(secure_token).body, R"({"passwordSet":true,"signedIn":true})");
    // Without a cookie logout still answers, and clears.
    EXPECT_EQ(post("/api/local/logout", "").status, 200);
}

TEST_F(OwnerRoutesTest, SixthWrongAttemptInAMinuteIsRefusedEvenWithTheRightPassword) {
    seed_password("the-password");
    const std::string from = "X-Forwarded-For: 10.1.1.1\r\n";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(login("wrong-password", from).status, 401) << i;
    // The right password is sent on purpose: a 429 here shows that the limit applies whatever the
    // password, so a client learns nothing from further guesses.
    auto sixth = login("the-password", from);
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(sixth.body, R"({"error":"too_many_attempts"})");
    EXPECT_FALSE(sixth.header("set-cookie"));
    // Other networks are not locked out.
    EXPECT_EQ(login("the-password", "X-Forwarded-For: 10.1.1.2\r\n").status, 200);
    // No forwarded address, so this one counts under loopback, apart from both addresses above.
    EXPECT_EQ(login("the-password").status, 200);
}

TEST_F(OwnerRoutesTest, ParallelAttemptsFromManyConnectionsAreStillLimited) {
    // Real parameters: each verification takes long enough for unserialised
    // attempts to overlap.
    ASSERT_TRUE(run_task(state().owner.set_first("the-password")).value());
    constexpr int kAttempts = 12;
    // Each thread connects first and then waits here until all twelve are ready, so that the
    // requests leave together and not spread out by connection time.
    std::latch go(kAttempts);
    // Sized in advance, so each thread writes only its own element and no lock is needed. The
    // index is captured by value because the loop changes it.
    std::vector<int> statuses(kAttempts);
    std::vector<std::thread> clients;
    const std::string body = json{{"password", "wrong-password"}}.dump();
    for (int i = 0; i < kAttempts; ++i) {
        clients.emplace_back([&, i] {
            test_http::Connection c(port());
            std::string req =
                "POST /api/local/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
            go.arrive_and_wait();
            c.send(req);
            statuses[static_cast<size_t>(i)] = c.read_reply().status;
        });
    }
    for (auto& t : clients)
        t.join();
    std::map<int, int> counts;
    for (int s : statuses)
        ++counts[s];
    // Exactly five may be judged, and the other 12 - 5 = 7 are refused. If attempts could pass the
    // check before earlier failures were counted, more than five would answer 401.
    EXPECT_EQ(counts, (std::map<int, int>{{401, 5}, {429, kAttempts - 5}}));
    // The limit still holds for the same address after the burst, even with the right password.
    EXPECT_EQ(login("the-password").status, 429);
}

TEST_F(OwnerRoutesTest, TypedPasswordIsCutTo129Characters) {
    // Characters, not bytes: each "ж" is two bytes.
    seed_password(repeat("ж", 129));
    EXPECT_EQ(login(repeat("ж", 200)).status, 200);
    EXPECT_EQ(login(repeat("ж", 128)).status, 401);
}

TEST_F(OwnerRoutesTest, ChangingThePasswordSignsOutEveryOtherBrowser) {
    seed_password("old-password");
    // Two sessions for one owner: the change is made with the first, and the second shows what
    // happens to other browsers.
    const std::string mine = open_session();
    const std::string other = open_session();
    const std::string change = R"({"current":"old-password","password":"new-password"})";

    struct Case {
        std::string body, headers;
        int status;
        std::string reply;
    };
    // In order: no session, a token of the right form that was never opened, no current password,
    // a new password that is too short, and a wrong current one. None may change the password or
    // end a session, which the check of the other session after the loop relies on.
    const std::vector<Case> refused = {
        {change, "", 401, R"({"error":"unauthorized"})"},
        {change, cookie(std::string(43, 'A')), 401, R"({"error":"unauthorized"})"},
        {R"({"password":"new-password"})", cookie(mine), 409, R"({"error":"password_set"})"},
        {R"({"current":"old-password","password":"short"})", cookie(mine), 400,
         R"({"error":"bad_password"})"},
        {R"({"current":"not-old-password","password":"new-password"})", cookie(mine), 401,
         R"({"error":"wrong_password"})"},
    };
    for (const auto& c : refused) {
        auto reply = post("/api/local/password", c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.body << " " << c.headers;
        EXPECT_EQ(reply.body, c.reply) << c.body << " " << c.headers;
    }
    EXPECT_EQ(get_state(other).body, R"({"passwordSet":true,"signedIn":true})");

    auto changed = post("/api/local/password", change, cookie(mine));
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body, R"({"changed":true})");
    // The browser that made the change stays signed in with the token it already had; only the
    // other session ends.
    EXPECT_EQ(get_state(mine).body, R"({"passwordSet":true,"signedIn":true})");
    EXPECT_EQ(get_state(other).body, R"({"passwordSet":true,"signedIn":false})");
    EXPECT_EQ(login("new-password").status, 200);
}

TEST_F(OwnerRoutesTest, SessionsAreRefreshedAfterADayAndDieAfterThirtyIdleDays) {
    // The session is opened without any password being set, so the replies below say passwordSet
    // false even while signedIn is true.
    const std::string token = open_session();
    // Taken before the request, so a refreshed last_seen must be at or after it, however slow the
    // test runs.
    const int64_t before = now_ms();
    move_last_seen(token, before - 25 * kHourMs);
    auto refreshed = get_state(token);
    EXPECT_EQ(refreshed.body, R"({"passwordSet":false,"signedIn":true})");
    EXPECT_EQ(refreshed.header("set-cookie"), cookie_line(token));
    EXPECT_GE(last_seen(token).value_or(0), before);
    // The refresh has just moved last_seen to now, so a second request does not send the cookie
    // again.
    EXPECT_FALSE(get_state(token).header("set-cookie"));

    // Exactly thirty days at this moment; by the time the server looks, the session has been idle
    // at least that long.
    move_last_seen(token, now_ms() - 30 * kDayMs);
    auto expired = get_state(token);
    EXPECT_EQ(expired.body, R"({"passwordSet":false,"signedIn":false})");
    EXPECT_FALSE(expired.header("set-cookie"));
    EXPECT_FALSE(last_seen(token)) << "the expired session is deleted";
}

TEST_F(OwnerRoutesTest, OwnerGuardRunsTheHandlerOnlyForAValidSession) {
    // The running server's state, not owned here.
    std::shared_ptr<const AppState> shared(std::shared_ptr<const AppState>(), &state());
    // Counts the runs of the handler itself, so a refusal that still ran it would show.
    int calls = 0;
    auto handler = [&calls](http::Request&) -> Task<http::Response> {
        ++calls;
        co_return http::Response::text(200, "handled");
    };
    http::Handler guarded = routes::require_owner(shared)(handler);
    // Calls the guarded handler without a socket. No value means no Cookie header at all, while an
    // empty string sends the cookie with an empty value; both cases are tried.
    auto call = [&](std::optional<std::string> cookie_value) {
        http::Request req;
        req.method = "GET";
        req.path = req.target = "/api/local/devices";
        req.peer_ip = "127.0.0.1";
        if (cookie_value)
            req.headers.add("Cookie", "velta_home_owner=" + *cookie_value);
        return run_task(guarded(req));
    };

    // Has the form of a real token but was never opened as a session. With one character more it
    // is also too long.
    const std::string unknown = source_protocol::generate_token_bytes(32).value();
    for (const auto& refused : std::vector<std::optional<std::string>>{std::nullopt, "", "short",
                                                                       unknown, unknown + "x"}) {
        auto res = call(refused);
        EXPECT_EQ(res.status, 401u) << refused.value_or("(none)");
        EXPECT_EQ(std::get<std::string>(res.body), R"({"error":"unauthorized"})");
    }
    EXPECT_EQ(calls, 0);

    const std::string token = open_session();
    auto fresh = call(token);
    EXPECT_EQ(fresh.status, 200u);
    EXPECT_EQ(std::get<std::string>(fresh.body), "handled");
    EXPECT_FALSE(fresh.headers.contains("set-cookie"));
    EXPECT_EQ(calls, 1);

    move_last_seen(token, now_ms() - 25 * kHourMs);
    auto refreshed = call(token);
    EXPECT_EQ(refreshed.status, 200u);
    // The handler sets no cookie, so this line was added by the guard to the handler's own
    // response.
    EXPECT_EQ(refreshed.headers.get("set-cookie"),
              std::optional<std::string_view>(cookie_line(token)));
    EXPECT_EQ(calls, 2);
}

TEST(OwnerCookie, HttpsOnlyBehindATrustedProxy) {
    const auto trusted = source_protocol::parse_ip_ranges("192.168.1.0/24").value();
    struct Case {
        const char* peer;
        std::optional<std::string> proto;
        bool with_trusted;
        bool https;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "https", false, true},
        {"::1", "https", false, true},
        {"127.0.0.1", "https, http", false, false},
        {"127.0.0.1", std::nullopt, false, false},
        {"127.0.0.1", "httpsx", false, false},
        {"203.0.113.9", "https", true, false},
        // Home-network peers are believed only when trusted.
        {"10.0.0.2", "http, HTTPS ", false, false},
        {"::ffff:192.168.1.2", "https", false, false},
        {"::ffff:192.168.1.2", "https", true, true},
        {"192.168.1.200", "http, HTTPS ", true, true},
        {"192.168.2.1", "https", true, false},
    };
    for (const auto& c : cases) {
        http::Headers h;
        // A case without a value leaves the header out, which differs from sending it empty.
        if (c.proto)
            h.add("X-Forwarded-Proto", *c.proto);
        // A span owns nothing, so it points into the trusted list above, which outlives the loop.
        const std::span<const source_protocol::IpRange> list =
            c.with_trusted ? std::span<const source_protocol::IpRange>(trusted)
                           : std::span<const source_protocol::IpRange>();
        EXPECT_EQ(routes::is_https(h, c.peer, list), c.https)
            << c.peer << " " << c.proto.value_or("") << " " << c.with_trusted;
    }
    EXPECT_EQ(routes::clearing_cookie_header(true),
              "velta_home_owner=; Max-Age=0; Path=/api/local; HttpOnly; SameSite=Strict; Secure");
}

TEST(OwnerCookie, ReadCookieTakesTheFirstTrimmedMatch) {
    struct Case {
        std::vector<std::string> fields;
        std::optional<std::string> value;
    };
    // Names must match whole, so "xvelta_home_owner" does not count, nor does a name without "=".
    // Only the first "=" separates, so "a=b" stays in one piece. An empty value is still a found
    // cookie, unlike an absent one.
    const std::vector<Case> cases = {
        {{"a=1; velta_home_owner = tok ; b=2"}, "tok"},
        {{"velta_home_owner=first; velta_home_owner=second"}, "first"},
        {{"velta_home_owner=a=b"}, "a=b"},
        {{"velta_home_owner=; other=1"}, ""},
        {{"xvelta_home_owner=1; velta_home_owner"}, std::nullopt},
        {{"other=1", "velta_home_owner=later"}, "later"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        http::Headers h;
        // Each string becomes a Cookie field of its own, so the search has to go on to the second
        // field when the first lacks the name.
        for (const auto& f : c.fields)
            h.add("Cookie", f);
        // The label checks for an empty list first, because the last case has no fields[0] to
        // print.
        EXPECT_EQ(routes::read_cookie(h, "velta_home_owner"), c.value)
            << (c.fields.empty() ? "" : c.fields[0]);
    }
}

}  // namespace
}  // namespace velta::owner_routes_test

// Cleartext HTTP/2 on the server's one port, through a real server on
// 127.0.0.1: Debian's curl (prior knowledge and the h2c upgrade), nghttp for
// many streams on one connection, and raw frames for the deadlines.
#include "clock.hpp"
#include "lib.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <nlohmann/json.hpp>

#include <source_protocol/sign.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "background_process.hpp"
#include "hpack_block.hpp"
#include "http_client.hpp"
#include "io_threads.hpp"
#include "run_process.hpp"
#include "run_task.hpp"
#include "temp_dir.hpp"
#include "test_config.hpp"

namespace velta::http2_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Several expectations below write numbers that follow from this size, such as the range
// "2999990-" with its 10 bytes and the HEAD length 3000000, so they have to change with it.
constexpr size_t kFileSize = 3'000'000;

// Bytes in which every offset reads differently enough to catch a slip.
std::string file_bytes() {
    std::string out(kFileSize, '\0');
    // A xorshift generator with a fixed seed, so every run writes the same bytes and a failure can
    // be repeated. The seed must not be zero: shifts and exclusive-ors of zero give zero for ever,
    // and the file would be one repeated byte.
    uint32_t x = 2463534242u;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    return out;
}

// The tools get PATH and nothing else from the caller's environment. getenv gives null when PATH
// is unset, and a std::string may not be built from null, hence the test before the second call.
std::vector<std::string> tool_env() {
    return {std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
}

// A file that can't be opened reads as an empty string, which the length check in the caller then
// catches.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One line of `nghttp --stat`: the stream, when its answer ended, its status.
struct StatLine {
    int stream = 0;
    // In milliseconds, whatever unit nghttp printed; stat_ms converts it.
    double end_ms = 0;
    int status = 0;
    std::string path;
};

// The leading plus is cut off and stod stops by itself at the unit. "+141us" gives 0.141,
// "+1.51ms" gives 1.51 and "+2.00s" gives 2000. All three units end in "s", so plain seconds can
// only be what is left after the two longer endings are ruled out.
double stat_ms(const std::string& text) {
    // "+1.51ms", "+141us", "+2.00s"
    const double v = std::stod(text.substr(1));
    if (text.ends_with("us"))
        return v / 1000;
    if (text.ends_with("ms"))
        return v;
    return v * 1000;
}

std::vector<StatLine> stat_lines(const std::string& out) {
    // The groups are stream number, end time, status and path; the columns between them are
    // matched but not kept. The whole line has to fit, so headings and other output of nghttp drop
    // out without an error. That is why the tests check how many lines came back before they trust
    // what the lines say.
    static const std::regex line(
        R"(^\s*(\d+)\s+(\+\S+)\s+\+\S+\s+\S+\s+(\d{3})\s+\S+\s+(\S+)\s*$)");
    std::vector<StatLine> lines;
    std::istringstream in(out);
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line))
            lines.push_back({std::stoi(m[1]), stat_ms(m[2]), std::stoi(m[3]), m[4]});
    return lines;
}

// Googletest builds a new fixture for each test, so each has its own directories, media file and
// server. A test calls start() itself, first of all, because the options may differ and because
// url(), state() and the helpers built on them need a running server.
class Http2Server : public ::testing::Test {
  protected:
    // server_ is null when start() failed. In the shutdown test stop() has already run once by
    // now, so this is a second call on the same server.
    void TearDown() override {
        if (server_)
            server_->stop();
    }

    void start(http::ServerOptions options = {}) {
        fs::create_directories(media_);
        fs::create_directories(data_);
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before the server starts.
        std::ofstream(media_ / "Big.mkv", std::ios::binary) << file_;
        Config config = test_server::test_config(data_);
        config.media_dirs = {media_};
        auto started = EmbeddedServer::start(config, options);
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
    }

    const AppState& state() const { return server_->state(); }
    // The port is asked of the running server, so this can't be called before start().
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + target;
    }

    // Only a timeout is judged here. The exit status is left to the caller, which knows what it
    // expects and can show the tool's own error text.
    velta_test::ProcessResult run(std::vector<std::string> argv) {
        auto result = velta_test::run_process(std::move(argv), tool_env());
        EXPECT_FALSE(result.timed_out) << result.err;
        return result;
    }
    // curl over HTTP/2 with prior knowledge; what -w writes comes last.
    velta_test::ProcessResult curl(std::vector<std::string> args) {
        // -s hides the progress meter while -S keeps error messages, which the tests print from
        // `err` when a check fails.
        std::vector<std::string> argv{"curl", "-sS", "--http2-prior-knowledge"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(std::move(argv));
    }

    // Builds a signed link to the media file. The id comes from the server's index and the
    // signature from its own key, so the link passes the same check as one the server gave out.
    std::string file_target() {
        std::string id;
        // The index may not list the file yet when start() returns, so this polls until it does.
        // If the 30 s run out, id stays empty and the test is marked failed.
        EXPECT_TRUE(test_io::spin_until(
            [&] {
                for (const auto& f : *state().index->files())
                    if (f.rel == "Big.mkv")
                        id = f.id;
                return !id.empty();
            },
            30s));
        const auto& key = state().store.signing_key();
        // The expiry is in seconds, an hour ahead: a clock of 1700000000000 ms gives 1700003600.
        // The same value goes into the signature and the query, since a link whose two values
        // differ would not verify.
        const int64_t exp = now_ms() / 1000 + 3600;
        // The key is raw bytes, so its length is passed along; read as a C string it would end at
        // the first zero byte.
        const std::string sig = source_protocol::sign_url(
            std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), id, exp);
        return "/api/v1/file/" + id + "?exp=" + std::to_string(exp) + "&sig=" + sig;
    }

    // A paired device's bearer token, paired over HTTP/2.
    std::string pair_device() {
        const std::string json_type = "content-type: application/json";
        auto code = curl({"-H", json_type, "-d", "{}", url("/api/v1/device/code")});
        EXPECT_EQ(code.status, 0) << code.err;
        auto issued = json::parse(code.out);
        // The owner's side of the pairing is done inside the process, on the server's own state,
        // between the two requests of the device. The result is tested twice: that the call
        // succeeded, and that it did approve the code.
        auto approved = test_io::run_task(
            state().devices.approve(issued["user_code"].get<std::string>(), now_ms()));
        EXPECT_TRUE(approved && *approved);
        auto token =
            curl({"-H", json_type, "-d", json{{"device_code", issued["device_code"]}}.dump(), "-w",
                  "\n%{http_version} %{http_code}", url("/api/v1/device/token")});
        // -w writes its line after the body, so the last newline parts the two, even if the JSON
        // holds newlines of its own. What follows it must be "2 200": HTTP/2 and status 200.
        const auto tail = token.out.rfind('\n');
        EXPECT_EQ(token.out.substr(tail + 1), "2 200") << token.out;
        return json::parse(token.out.substr(0, tail))["token"];
    }

    // The owner's password set from home, then a sign-in: the session cookie.
    std::string sign_in() {
        const std::string json_type = "content-type: application/json";
        const std::string password = json{{"password", "a-good-password"}}.dump();
        EXPECT_EQ(curl({"-H", json_type, "-d", password, url("/api/local/password")}).status, 0);
        // -i puts the response head in the output, where the cookie can be read.
        auto login = curl({"-i", "-H", json_type, "-d", password, url("/api/local/login")});
        std::smatch m;
        // The line breaks at both ends make the expression cover the whole field, so a lost or
        // added attribute fails as surely as a malformed token. The name is in lower case because
        // HTTP/2 sends field names that way.
        static const std::regex cookie(
            R"(\r\nset-cookie: velta_home_owner=([A-Za-z0-9_-]{43}); Max-Age=2592000; Path=/api/local; HttpOnly; SameSite=Strict\r\n)");
        EXPECT_TRUE(std::regex_search(login.out, m, cookie)) << login.out;
        // The match points into login.out, so the token is copied out before that string goes. No
        // match gives an empty string.
        return m.size() > 1 ? m[1].str() : "";
    }

    // Members are built in this order and destroyed in reverse. The paths need dir_ first, and
    // server_ comes last so that it goes before the directory its files are in.
    test_fs::TempDir dir_{"http2"};
    fs::path media_ = dir_.path() / "media";
    fs::path data_ = dir_.path() / "data";
    // The copy in memory that downloaded bytes are compared with.
    std::string file_ = file_bytes();
    std::unique_ptr<EmbeddedServer> server_;
};

TEST_F(Http2Server, HealthOverPriorKnowledgeUpgradeAndPlainHttp1) {
    start();
    // A separate client fetches the body once, and all three modes must then return exactly the
    // same text and length.
    const std::string health = test_http::request(server_->port(), "GET", "/api/v1/health").body;
    const std::string length = "\r\ncontent-length: " + std::to_string(health.size()) + "\r\n";
    struct Row {
        std::string mode;
        std::string version;
    };
    const std::vector<Row> rows{
        {"--http2-prior-knowledge", "2"},
        {"--http2", "2"},  // Upgrade: h2c, answered 101, then stream 1
        {"--http1.1", "1.1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.mode);
        auto get = run(
            {"curl", "-sS", r.mode, "-w", "\n%{http_version} %{http_code}", url("/api/v1/health")});
        ASSERT_EQ(get.status, 0) << get.err;
        EXPECT_EQ(get.out, health + "\n" + r.version + " 200");
        // HEAD: the length the GET has, and no body.
        auto head = run({"curl", "-sS", r.mode, "-I", "-w", "%{http_version} %{size_download}",
                         url("/api/v1/health")});
        ASSERT_EQ(head.status, 0) << head.err;
        std::string lower = head.out;  // HTTP/1.1 writes the names capitalised
        // The character goes through unsigned char because tolower is undefined for negative
        // values.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_NE(lower.find(length), std::string::npos) << head.out;
        // Only the end is compared, because the output may hold more than one head, such as the
        // 101 of the upgrade before the real answer. The blank line directly before the version
        // and the 0 shows that no body was printed.
        EXPECT_TRUE(head.out.ends_with("\r\n\r\n" + r.version + " 0")) << head.out;
    }
}

TEST_F(Http2Server, PairingAndTheStreamedDownloadOverHttp2) {
    start();
    const std::string auth = "authorization: Bearer " + pair_device();
    auto me = curl({"-H", auth, "-w", "\n%{http_code}", url("/api/v1/me")});
    EXPECT_TRUE(me.out.ends_with("\n200")) << me.out;

    struct Row {
        std::string query;
        std::string method;
        std::string length;    // the content-length field
        std::string received;  // bytes of body curl received
    };
    // The last row asks for more than the route gives and gets 209715200, which is 200 MiB. With
    // HEAD that limit shows in the length field without the bytes being sent.
    const std::vector<Row> rows{
        {"?bytes=3000000", "GET", "3000000", "3000000"},
        {"?bytes=1", "GET", "1", "1"},
        {"?bytes=999999999", "HEAD", "209715200", "0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.method + r.query);
        // Both branches leave the same shape on standard output: the response head, its blank
        // line, then the count from -w. A GET sends its body to /dev/null so that it can't come
        // between them.
        std::vector<std::string> args{"-H", auth, "-w", "%{size_download}"};
        if (r.method == "HEAD")
            args.push_back("-I");  // the head to standard output
        else
            args.insert(args.end(), {"-D", "-", "-o", "/dev/null"});
        args.push_back(url("/api/v1/diag/download" + r.query));
        auto got = curl(args);
        ASSERT_EQ(got.status, 0) << got.err;
        // The line breaks keep a short length from matching the start of a longer one: "1" must
        // not be found in "10".
        EXPECT_NE(got.out.find("\r\ncontent-length: " + r.length + "\r\n"), std::string::npos)
            << got.out;
        EXPECT_TRUE(got.out.ends_with("\r\n\r\n" + r.received)) << got.out;
    }
}

TEST_F(Http2Server, TheOwnerCookieIsFoundAmongSeveralCookieFields) {
    start();
    const std::string token = sign_in();
    // With an empty token the first two rows would test a cookie without a value, so the test ends
    // here.
    ASSERT_FALSE(token.empty());
    struct Row {
        std::vector<std::string> cookies;  // one field each, as HTTP/2 clients send them
        std::string state;
    };
    // The first row puts the owner's cookie between two others, so looking at only the first or
    // the last field would miss it. In the third row passwordSet stays true, because sign_in() set
    // the password on this server, while signedIn depends on the cookie sent.
    const std::vector<Row> rows{
        {{"theme=dark", "velta_home_owner=" + token, "lang=uk"},
         R"({"passwordSet":true,"signedIn":true})"},
        {{"velta_home_owner=" + token}, R"({"passwordSet":true,"signedIn":true})"},
        {{"theme=dark", "lang=uk"}, R"({"passwordSet":true,"signedIn":false})"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cookies.size());
        std::vector<std::string> argv{"nghttp"};
        for (const auto& c : r.cookies) {
            argv.push_back("-H");
            argv.push_back("cookie: " + c);
        }
        argv.push_back(url("/api/local/state"));
        auto got = run(argv);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, r.state);
    }
}

TEST_F(Http2Server, RangedFileReadsMatchTheFileByteForByte) {
    start();
    const std::string target = file_target();
    struct Row {
        std::string range;  // empty: the whole file
        int status;
        size_t from, length;
    };
    // Both ends of a range count: 100000-2599999 is 2599999 - 100000 + 1 = 2500000 bytes, and 0-0
    // is one byte. The open range runs from 2999990 to the end of the 3000000 bytes, which leaves
    // 10.
    const std::vector<Row> rows{
        {"", 200, 0, kFileSize},
        {"100000-2599999", 206, 100000, 2500000},
        {"2999990-", 206, 2999990, 10},
        {"0-0", 206, 0, 1},
    };
    const fs::path out = dir_.path() / "got.bin";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.range);
        std::vector<std::string> args{"-o", out.string(), "-w", "%{http_version} %{http_code}"};
        // Without -r curl sends no range field, and the answer has to be 200 rather than 206.
        if (!r.range.empty()) {
            args.push_back("-r");
            args.push_back(r.range);
        }
        args.push_back(url(target));
        auto got = curl(args);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, "2 " + std::to_string(r.status));
        const std::string body = read_file(out);
        ASSERT_EQ(body.size(), r.length);
        // EXPECT_TRUE on the comparison, not EXPECT_EQ, so that a mismatch doesn't print megabytes
        // of binary data.
        EXPECT_TRUE(body == file_.substr(r.from, r.length));
    }
    // nghttp with 16 KiB windows: the file goes out as fast as the client
    // opens its window, in the same bytes.
    auto small_window =
        run({"nghttp", "-w", "14", "-W", "14", "-H", "range: bytes=100000-2599999", url(target)});
    ASSERT_EQ(small_window.status, 0) << small_window.err;
    // At 16 KiB a window, 2500000 bytes fill more than 150 of them. The body can only arrive whole
    // if the server stops at an empty window and goes on from the right offset each time the
    // client reopens it.
    EXPECT_EQ(small_window.out.size(), 2500000u);
    EXPECT_TRUE(small_window.out == file_.substr(100000, 2500000));
    // HEAD tells the length and sends none of it.
    auto head = curl({"-I", "-w", "%{size_download}", url(target)});
    EXPECT_NE(head.out.find("\r\ncontent-length: 3000000\r\n"), std::string::npos) << head.out;
    EXPECT_TRUE(head.out.ends_with("\r\n\r\n0")) << head.out;
}

TEST_F(Http2Server, BodiesOverTheRouteLimitAndLargeHeadsAreRefused) {
    start();
    const fs::path body = dir_.path() / "body.json";
    // 3000 spaces and "{}" make 3002 bytes that are still valid JSON, so it is the size that gets
    // refused and not the syntax.
    std::ofstream(body) << std::string(3000, ' ') << "{}";  // over the 2048 bytes of the route
    // The limit has to count decoded bytes. HPACK's Huffman code writes "a" in 5 bits, so these
    // 20000 characters may travel in about 12500 bytes, which is less than 16 KiB.
    const std::string big_field = "x-big: " + std::string(20000, 'a');
    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::string expected;
    };
    // A length over the limit is refused at the head. nghttp, because curl
    // 7.88 at times reports the reset that ends the unread body (RFC 9113
    // §8.1) instead of the answer when it still sends the body then.
    auto announced = run({"nghttp", "-v", "-d", body.string(), "-H",
                          "content-type: application/json", url("/api/v1/device/code")});
    EXPECT_EQ(announced.status, 0) << announced.err;
    EXPECT_NE(announced.out.find(":status: 413"), std::string::npos) << announced.out;
    // An empty "Content-Length:" tells curl to leave the field out, so the server can only find
    // the excess by counting the body as it arrives. The "{}" row is the control: the same route
    // and content type with a small body succeed.
    const std::vector<Row> rows{
        {"length unknown",
         {"-H", "Content-Length:", "--data-binary", "@" + body.string()},
         "2 413"},
        {"body within the limit", {"-d", "{}"}, "2 200"},
        // Without a body: a client still sending one when the refusal comes may
        // report the stream's reset instead of the answer.
        {"header list over 16 KiB", {"-H", big_field}, "2 431"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args{"-o", "/dev/null",
                                      "-w", "%{http_version} %{http_code}",
                                      "-H", "content-type: application/json"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        args.push_back(url("/api/v1/device/code"));
        auto got = curl(args);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, r.expected);
    }
    // The refusals ended streams, not the server.
    EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url("/api/v1/health")}).out, "200");
}

TEST_F(Http2Server, ManyConcurrentStreamsShareOneConnection) {
    start();
    // 150 streams, more than the 100 that may be open at once: the client
    // waits for room and every one is answered.
    auto got = run({"nghttp", "-n", "--stat", "-m", "150", url("/api/v1/health")});
    ASSERT_EQ(got.status, 0) << got.err;
    const auto lines = stat_lines(got.out);
    // The count matters as much as the statuses, since all_of is true for an empty list.
    EXPECT_EQ(lines.size(), 150u) << got.out;
    EXPECT_TRUE(std::all_of(lines.begin(), lines.end(), [](const StatLine& l) {
        return l.status == 200;
    })) << got.out;
}

TEST_F(Http2Server, ALongPollDoesNotHoldUpTheOtherStreams) {
    start();
    // The poll names the current token as already seen, so the server has nothing new to report
    // and holds the request open.
    const std::string cookie = "cookie: velta_home_owner=" + sign_in();
    // The poll waits 2 s for a change that never comes; the health requests
    // after it on the same connection are answered meanwhile.
    std::vector<std::string> argv{
        "nghttp", "-n",   "--stat",
        "-H",     cookie, url("/api/local/requests?wait=2&seen=" + state().requests->token())};
    // The number gives each request a path of its own, which tells them apart in the failure
    // messages.
    for (int i = 0; i < 10; ++i)
        argv.push_back(url("/api/v1/health?n=" + std::to_string(i)));
    auto got = run(argv);
    ASSERT_EQ(got.status, 0) << got.err;
    const auto lines = stat_lines(got.out);
    // The poll and ten health requests.
    ASSERT_EQ(lines.size(), 11u) << got.out;
    auto poll = std::find_if(lines.begin(), lines.end(), [](const StatLine& l) {
        return l.path.starts_with("/api/local/requests");
    });
    ASSERT_NE(poll, lines.end());
    EXPECT_EQ(poll->status, 200);
    for (const auto& l : lines) {
        if (&l == &*poll)
            continue;
        EXPECT_EQ(l.status, 200) << l.path;
        // If the server took the streams one after another, these requests would end after the
        // poll, at more than 2000 ms. Ending before it shows that they ran beside it.
        EXPECT_LT(l.end_ms, poll->end_ms) << l.path;
    }
}

TEST_F(Http2Server, ShutdownSendsGoawayAndFinishesTheStreamsInFlight) {
    start();
    const std::string cookie = "cookie: velta_home_owner=" + sign_in();
    const std::string poll = url("/api/local/requests?wait=20&seen=" + state().requests->token());
    // The client runs in the background because its request must still be open when the server is
    // stopped.
    test_process::Background client({"/usr/bin/nghttp", "-v", "-H", cookie, poll}, tool_env());
    // Waits until the server itself counts the poll as waiting. Stopping earlier could come before
    // the request was taken, and there would be no stream in flight to finish.
    ASSERT_TRUE(test_io::spin_until([&] { return state().requests->waiters() == 1; }, 30s));
    EXPECT_EQ(server_->stop(), 0);
    // The poll asked for 20 s but the client has to be done within 10, so the answer must come
    // from the shutdown and not from the poll running out.
    EXPECT_EQ(client.wait(10s), 0) << client.all_err();
    const std::string out = client.all_out();
    // The stream taken before the stop is named last and still answered.
    std::smatch m;
    // The stream number is read from the client's own log rather than assumed, since the client
    // chooses it.
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex(R"(send HEADERS frame <[^>]*stream_id=(\d+)>)")))
        << out;
    const std::string stream = m[1];
    const auto goaway = out.find("recv GOAWAY frame");
    ASSERT_NE(goaway, std::string::npos) << out;
    // The search starts at the GOAWAY line, so the text has to come from that frame or later.
    // Naming this stream as the last one tells the client that it may still be answered, and
    // NO_ERROR marks an orderly close.
    EXPECT_NE(out.find("(last_stream_id=" + stream + ", error_code=NO_ERROR(0x00)", goaway),
              std::string::npos)
        << out;
    const auto status = out.find("recv (stream_id=" + stream + ") :status: 200");
    ASSERT_NE(status, std::string::npos) << out;
    // The log is in order of arrival, so these positions show that the GOAWAY came first and the
    // answer after it.
    EXPECT_LT(goaway, status) << out;
    EXPECT_NE(out.find("\"requests\":[]"), std::string::npos) << out;
}

// Frames by hand, header blocks through the library's own HPACK coder.
class RawClient {
  public:
    explicit RawClient(uint16_t port) : conn_(port) {
        // 4096 bytes is the size HTTP/2 gives the HPACK table before any setting changes it. Each
        // coder keeps a table for the whole connection, so a client needs one pair of its own and
        // can't share it with another connection.
        nghttp2_hd_deflate_new(&deflater_, 4096);
        nghttp2_hd_inflate_new(&inflater_);
    }
    ~RawClient() {
        nghttp2_hd_deflate_del(deflater_);
        nghttp2_hd_inflate_del(inflater_);
    }
    // A copy would hold the same two coder pointers, and both destructors would free them.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Writes the 9-byte frame head, high bytes first: three of length, one of type, one of flags,
    // four of stream number. A payload of 300 bytes has the length 00 01 2c. The payload is never
    // split, so it must fit in one frame.
    static std::string frame(uint8_t type, uint8_t flags, uint32_t stream,
                             const std::string& payload) {
        std::string f;
        const auto n = payload.size();
        f += static_cast<char>((n >> 16) & 0xff);
        f += static_cast<char>((n >> 8) & 0xff);
        f += static_cast<char>(n & 0xff);
        f += static_cast<char>(type);
        f += static_cast<char>(flags);
        for (int shift : {24, 16, 8, 0})
            f += static_cast<char>((stream >> shift) & 0xff);
        return f + payload;
    }
    // The fixed text has to be followed by a SETTINGS frame, which may be empty, before any other
    // frame.
    static std::string preface() {
        return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(NGHTTP2_SETTINGS, 0, 0, "");
    }
    // Encoding a block changes the deflater's table, and later blocks may refer to it. Blocks must
    // therefore be sent in the order they were made.
    std::string block(const std::vector<std::pair<std::string, std::string>>& fields) {
        return test_h2::hpack_block(deflater_, fields);
    }
    void send(const std::string& bytes) { conn_.send(bytes); }

    // The :status of the next HEADERS frame the server sends on `stream`; 0
    // when none comes within `limit`.
    int status_of(uint32_t stream, std::chrono::milliseconds limit = 5s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            while (buf_.size() >= 9) {
                const size_t n = (static_cast<uint8_t>(buf_[0]) << 16) |
                                 (static_cast<uint8_t>(buf_[1]) << 8) |
                                 static_cast<uint8_t>(buf_[2]);
                // The frame is not all here yet; it stays in the buffer until more has been read.
                if (buf_.size() < 9 + n)
                    break;
                const auto type = static_cast<uint8_t>(buf_[3]);
                uint32_t id = 0;
                for (int i = 5; i < 9; ++i)
                    id = (id << 8) | static_cast<uint8_t>(buf_[i]);
                const std::string payload = buf_.substr(9, n);
                buf_.erase(0, 9 + n);
                if (type == NGHTTP2_HEADERS) {
                    // Header blocks of other streams are decoded as well, because each one can
                    // change the inflater's table and skipping one would spoil those after it. The
                    // payload is taken as the bare, complete block, without padding or priority
                    // fields.
                    const int status = decode_status(payload);
                    if (id == stream)
                        return status;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            // Reads in slices of at most 50 ms, so a frame that has arrived is looked at soon and
            // not only when the limit is up.
            std::string more = conn_.read_until_closed(std::min(left, 50ms));
            // Closed with nothing more to read: the answer can't come any more, so there is no
            // point in waiting out the limit.
            if (more.empty() && conn_.closed())
                return 0;
            buf_ += more;
        }
        return 0;
    }
    bool wait_closed(std::chrono::milliseconds limit) { return conn_.wait_closed(limit); }

  private:
    // Returns the :status, 0 if the block has none, or -1 if it can't be decoded. The loop doesn't
    // stop at :status, since the remaining fields must also pass through the inflater to keep its
    // table in step with the server's.
    int decode_status(const std::string& block) {
        int status = 0;
        auto* in = reinterpret_cast<const uint8_t*>(block.data());
        size_t left = block.size();
        while (true) {
            nghttp2_nv nv;
            int flags = 0;
            // Each call takes some input and yields at most one field. The last argument says that
            // this input is the end of the block.
            auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
            if (n < 0)
                return -1;
            in += n;
            left -= static_cast<size_t>(n);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                const std::string name(reinterpret_cast<char*>(nv.name), nv.namelen);
                if (name == ":status")
                    status = std::stoi(std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                // Readies the inflater for the next header block; its table is kept.
                nghttp2_hd_inflate_end_headers(inflater_);
                return status;
            }
            // No input left and none used: without this exit the loop would never end.
            if (n == 0 && left == 0)
                return status;
        }
    }

    test_http::Connection conn_;
    nghttp2_hd_deflater* deflater_ = nullptr;
    nghttp2_hd_inflater* inflater_ = nullptr;
    std::string buf_;
};

TEST_F(Http2Server, DeadlinesHoldPerConnectionAndPerStream) {
    // The deadlines are short so that the test is quick, while the waits below allow 5 s, which
    // leaves room for a slow machine.
    http::ServerOptions options;
    options.header_timeout = 300ms;
    options.idle_timeout = 300ms;
    options.body_timeout = 300ms;
    start(options);
    const uint16_t port = server_->port();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // The block is made with the coder of the client that will send it, as the two ends' tables
    // must agree.
    auto get = [&](RawClient& c, std::string path) {
        return c.block({{":method", "GET"},
                        {":scheme", "http"},
                        {":authority", host},
                        {":path", std::move(path)}});
    };
    const uint8_t end_stream = NGHTTP2_FLAG_END_STREAM, end_headers = NGHTTP2_FLAG_END_HEADERS;

    {  // A preface that never ends.
        RawClient c(port);
        // Only the first line of the preface; the connection then stays open and silent.
        c.send("PRI * HTTP/2.0\r\n");
        EXPECT_TRUE(c.wait_closed(5s));
    }
    {  // Idle after a first answer.
        RawClient c(port);
        c.send(RawClient::preface() + RawClient::frame(NGHTTP2_HEADERS, end_stream | end_headers, 1,
                                                       get(c, "/api/v1/health")));
        // The answer is read first, so the close that follows is for idleness and not a refusal of
        // the request.
        EXPECT_EQ(c.status_of(1), 200);
        EXPECT_TRUE(c.wait_closed(5s));
    }
    {  // A header block whose CONTINUATION never comes.
        RawClient c(port);
        // END_HEADERS is missing from the flags, which tells the server that more of the block
        // will follow, though the block is in fact whole.
        c.send(RawClient::preface() +
               RawClient::frame(NGHTTP2_HEADERS, end_stream, 1, get(c, "/api/v1/health")));
        EXPECT_TRUE(c.wait_closed(5s));
    }
    {  // A body that never comes: that stream is answered 408, the
       // connection serves the next one.
        RawClient c(port);
        const std::string post = c.block({{":method", "POST"},
                                          {":scheme", "http"},
                                          {":authority", host},
                                          {":path", "/api/v1/device/code"},
                                          {"content-type", "application/json"},
                                          {"content-length", "10"}});
        // Without END_STREAM, and with a content-length of 10, the server has to expect a body,
        // but no DATA frame is sent.
        c.send(RawClient::preface() + RawClient::frame(NGHTTP2_HEADERS, end_headers, 1, post));
        EXPECT_EQ(c.status_of(1), 408);
        // A client's streams have odd numbers that must rise, so 3 follows 1. A 200 here shows
        // that the 408 ended one stream and left the connection and both header tables usable.
        c.send(RawClient::frame(NGHTTP2_HEADERS, end_stream | end_headers, 3,
                                get(c, "/api/v1/health")));
        EXPECT_EQ(c.status_of(3), 200);
    }
    // A new connection is still served after the four cases above.
    EXPECT_EQ(test_http::request(port, "GET", "/api/v1/health").status, 200);
}

}  // namespace
}  // namespace velta::http2_test

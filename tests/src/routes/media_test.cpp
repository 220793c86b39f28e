// The file and subtitle endpoints through a real server on 127.0.0.1, read by
// our own client, curl, ffprobe and ffmpeg.
#include "routes/media.hpp"

#include "clock.hpp"
#include "lib.hpp"
#include "subs/listing.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <source_protocol/sign.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "io_threads.hpp"
#include "run_process.hpp"
#include "temp_dir.hpp"
#include "test_config.hpp"
#include "test_files.hpp"
#include "test_media.hpp"

namespace velta::media_test {
namespace {

namespace fs = std::filesystem;
using test_fs::read_all;
using namespace std::chrono_literals;
using routes::content_type_for;
using routes::file_validators;

// In milliseconds this is 1609459200000, or 176bb3e7000 in hex, which is the second half of the
// ETags expected below.
constexpr int64_t kJan2021 = 1609459200;  // 2021-01-01T00:00:00Z
// 33554432 bytes, the number that appears as text in a Content-Length check below.
constexpr uint64_t kBig = 32u << 20;      // more than the socket buffers of a slow client hold

// The stream is a temporary and is closed at the end of the statement, so the bytes are in the
// file when the function returns. An existing file is replaced.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Call it after the last write, which would set the time anew. The nanoseconds are zero so that
// the millisecond part of the ETag is exact.
void set_mtime(const fs::path& p, int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// "000 001 002 ... 249 ": 1000 bytes in which every offset reads differently.
std::string counting_bytes() {
    std::string out;
    // Each number takes four bytes, so offset n lies in the number n / 4: bytes 500 to 506 read
    // "125 126". A range that is off by one cannot give the right text.
    for (int i = 0; i < 250; ++i) {
        char piece[8];
        std::snprintf(piece, sizeof piece, "%03d ", i);
        out += piece;
    }
    return out;
}

// The tools get PATH and nothing else, so that a proxy setting or other variable of the user's
// shell cannot change how they fetch a URL.
std::vector<std::string> tool_env() {
    return {std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
}

// A client with a small receive buffer that reads only when told to, so
// that the server soon waits on it.
class SlowClient {
  public:
    SlowClient(uint16_t port, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect(), because the receive window is agreed on while the connection is
        // being opened.
        int small = 64 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect failed");
        // "Connection: close" makes the server end the connection after the body, and
        // read_to_end() takes that end as its signal to stop.
        const std::string req =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a peer that has gone into an error return; a SIGPIPE would end the
        // whole test process, server included.
        if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
            throw std::runtime_error("send failed");
    }
    ~SlowClient() { close(); }
    // A copy would own the same descriptor and close it a second time.
    SlowClient(const SlowClient&) = delete;
    SlowClient& operator=(const SlowClient&) = delete;

    // Reads up to the end of the response head; returns the head.
    std::string read_head() {
        while (buf_.find("\r\n\r\n") == std::string::npos)
            if (!read_some())
                break;
        // Still absent when the connection ended or stayed silent before the head was complete;
        // the caller then gets an empty string.
        const auto end = buf_.find("\r\n\r\n");
        if (end == std::string::npos)
            return {};
        std::string head = buf_.substr(0, end + 4);
        // One read can bring the start of the body along with the head. With 65536 bytes received
        // and a head of 400, the count starts at 65136, so read_to_end() can give the true total.
        body_bytes_ = buf_.size() - head.size();
        buf_.clear();
        return head;
    }
    // Reads until the server closes; returns the body bytes received in all.
    uint64_t read_to_end() {
        // To be called after read_head(), or the head would be counted as body. It also stops on
        // an error or a long silence, so a short total can mean that the server cut the body off.
        while (read_some()) {
            body_bytes_ += buf_.size();
            buf_.clear();
        }
        return body_bytes_;
    }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        // Makes a second close() do nothing, so the destructor can follow an explicit close or
        // reset.
        fd_ = -1;
    }
    // Closes with a reset, as a client that gives up does.
    void reset() {
        // Lingering switched on with zero seconds makes close() drop the connection with RST
        // instead of the orderly FIN.
        linger off{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        close();
    }

  private:
    bool read_some() {
        pollfd p{fd_, POLLIN, 0};
        // Gives up after 20 seconds without data, so a server that stops sending fails the test
        // and does not hang it. Timeout, end of stream and error all come back as false.
        if (::poll(&p, 1, 20'000) <= 0)
            return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0)
            return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    int fd_ = -1;
    std::string buf_;
    uint64_t body_bytes_ = 0;
};

// A test first puts files into media_, then calls start(), waits in id_of() until the scan has
// found them, signs a target and sends requests over TCP. The server is not started in SetUp
// because the files and the settings differ from test to test. It runs in this process, so the
// tests can also watch its state, above all the number of open streams in subs_queue.
class MediaEndpoints : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(media_);
        fs::create_directories(data_);
    }
    void TearDown() override {
        // Null when a test ended before start() or the start failed.
        if (server_)
            server_->stop();
    }

    // The tweak sees the finished test configuration and has the last word. The options are
    // separate because they belong to the HTTP server, such as its write limit.
    void start(const std::function<void(Config&)>& tweak = {}, http::ServerOptions options = {}) {
        Config config = test_server::test_config(data_);
        config.media_dirs = {media_};
        if (tweak)
            tweak(config);
        auto started = EmbeddedServer::start(config, options);
        ASSERT_TRUE(started) << started.error().message;
        server_ = std::move(*started);
    }

    const AppState& state() const { return server_->state(); }
    uint16_t port() const { return server_->port(); }

    // The id of an indexed file, once the start scan has recorded it.
    std::string id_of(const std::string& rel) {
        std::string id;
        EXPECT_TRUE(test_io::spin_until(
            [&] {
                // The list is fetched anew on each try, since the scan may still be adding to it.
                // After the time limit the id is empty and the failure names the file.
                for (const auto& f : *state().index->files())
                    if (f.rel == rel)
                        id = f.id;
                return !id.empty();
            },
            30s))
            << rel;
        return id;
    }

    // Signs with the key of the running server, so the links are as good as its own. What is
    // signed is the bare id and the expiry, not the path in front of it. The key is binary, so its
    // length is passed along and not left to a terminating zero.
    std::string sig(const std::string& resource, int64_t exp) const {
        const auto& key = state().store.signing_key();
        return source_protocol::sign_url(
            std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), resource, exp);
    }
    // In seconds, while now_ms() counts milliseconds; the hour outlasts any test.
    static int64_t in_an_hour() { return now_ms() / 1000 + 3600; }
    std::string signed_target(const std::string& prefix, const std::string& resource) const {
        // Taken once and used twice: the time in the query must be the very one that was signed.
        const int64_t exp = in_an_hour();
        return prefix + resource + "?exp=" + std::to_string(exp) + "&sig=" + sig(resource, exp);
    }
    std::string file_target(const std::string& id) const {
        return signed_target("/api/v1/file/", id);
    }
    std::string subtitle_target(const std::string& id) const {
        return signed_target("/api/v1/subtitle/", id);
    }
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port()) + target;
    }

    // Declared first because the two paths below are built from it, and destroyed last, after the
    // server that uses them. The data folder lies beside the media folder, so the server's own
    // files are not scanned as media.
    test_fs::TempDir dir_{"media-routes"};
    fs::path media_ = dir_.path() / "media";
    fs::path data_ = dir_.path() / "data";
    std::unique_ptr<EmbeddedServer> server_;
};

// A container known from the probe beats the name, so "a.mp4" with Matroska inside is
// video/x-matroska. With no probe, or a container of kind "other", the extension decides, in
// either case of letters. Only the last path component counts: "Films.mkv/movie" has no extension.
TEST(ContentTypeFor, ProbeFirstThenTheExtension) {
    struct Row {
        std::string name;
        std::optional<Container> container;
        std::string type;
    };
    const std::vector<Row> rows{
        {"a.bin", Container::mp4, "video/mp4"},
        {"a.bin", Container::mov, "video/mp4"},
        {"a.mp4", Container::mkv, "video/x-matroska"},
        {"a.bin", Container::avi, "video/x-msvideo"},
        {"a.bin", Container::ts, "video/mp2t"},
        {"a.bin", Container::webm, "video/webm"},
        {"Show/FILM.MKV", Container::other, "video/x-matroska"},
        {"movie.bin", std::nullopt, "application/octet-stream"},
        {"a.mp4", std::nullopt, "video/mp4"},
        {"a.MOV", std::nullopt, "video/mp4"},
        {"a.m4v", std::nullopt, "video/mp4"},
        {"a.webm", std::nullopt, "video/webm"},
        {"a.ts", std::nullopt, "video/mp2t"},
        {"Camera/00001.MTS", std::nullopt, "video/mp2t"},
        {"BDMV/STREAM/00000.m2ts", std::nullopt, "video/mp2t"},
        {"a.mts", Container::ts, "video/mp2t"},
        {"a.avi", std::nullopt, "video/x-msvideo"},
        {"Films.mkv/movie", std::nullopt, "application/octet-stream"},
        {"movie", std::nullopt, "application/octet-stream"},
        {"movie.", std::nullopt, "application/octet-stream"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(content_type_for(r.name, r.container), r.type) << r.name;
}

// The tag is the size and the time in milliseconds, both in hex: 1000 is 3e8. The date has whole
// seconds only, so the first two rows share a date but not a tag: 123 ms more turns 7000 into
// 707b. A time before 1970 gives 0 in the tag, while the date rounds down, from -1500 ms to
// 23:59:58.
TEST(FileValidators, TagAndDateFromSizeAndTime) {
    struct Row {
        uint64_t size;
        int64_t mtime_ms;
        std::string etag, date;
    };
    const std::vector<Row> rows{
        {1000, 1609459200000, R"("3e8-176bb3e7000")", "Fri, 01 Jan 2021 00:00:00 GMT"},
        {1000, 1609459200123, R"("3e8-176bb3e707b")", "Fri, 01 Jan 2021 00:00:00 GMT"},
        {0, 0, R"("0-0")", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {255, -1500, R"("ff-0")", "Wed, 31 Dec 1969 23:59:58 GMT"},
        {1ull << 40, 784111777000, R"("10000000000-b690b434e8")", "Sun, 06 Nov 1994 08:49:37 GMT"},
    };
    for (const auto& r : rows) {
        auto v = file_validators(r.size, r.mtime_ms);
        EXPECT_EQ(v.etag, r.etag) << r.mtime_ms;
        EXPECT_EQ(v.last_modified, r.date) << r.mtime_ms;
    }
}

TEST_F(MediaEndpoints, RangeTableAndHeadThroughTheServer) {
    write_file(media_ / "Counting.mkv", counting_bytes());
    // With a fixed size and time the tag and the date are constants, and the If-Range rows can be
    // written out in full.
    set_mtime(media_ / "Counting.mkv", kJan2021);
    start();
    const std::string target = file_target(id_of("Counting.mkv"));
    const std::string etag = R"("3e8-176bb3e7000")";
    const std::string date = "Fri, 01 Jan 2021 00:00:00 GMT";
    const std::string whole = counting_bytes();

    struct Row {
        std::string name, headers;
        int status;
        std::optional<std::string> content_range;
        std::string length, body;
    };
    // The rows fall into three groups. A range that overlaps the file gives 206, cut off at the
    // end: 990-5000 becomes 990-999. One that is well formed but holds no byte gives 416 with the
    // size. Anything else is ignored and the whole file is sent with 200: several ranges, another
    // unit, an end before the start, or sixteen digits and more. If-Range keeps the range only for
    // the same strong tag or the same date.
    const std::vector<Row> rows{
        {"no range", "", 200, std::nullopt, "1000", whole},
        {"first bytes", "Range: bytes=0-6\r\n", 206, "bytes 0-6/1000", "7", "000 001"},
        {"middle", "Range: bytes=500-506\r\n", 206, "bytes 500-506/1000", "7", "125 126"},
        {"suffix", "Range: bytes=-4\r\n", 206, "bytes 996-999/1000", "4", "249 "},
        {"open-ended", "Range: bytes=996-\r\n", 206, "bytes 996-999/1000", "4", "249 "},
        {"first byte only", "Range: bytes=0-0\r\n", 206, "bytes 0-0/1000", "1", "0"},
        {"whole as a range", "Range: bytes=0-\r\n", 206, "bytes 0-999/1000", "1000", whole},
        {"end past the end", "Range: bytes=990-5000\r\n", 206, "bytes 990-999/1000", "10",
         "7 248 249 "},
        {"suffix longer than the file", "Range: bytes=-5000\r\n", 206, "bytes 0-999/1000", "1000",
         whole},
        {"unit in capitals", "Range: BYTES=2-4\r\n", 206, "bytes 2-4/1000", "3", "0 0"},
        {"start at the end", "Range: bytes=1000-\r\n", 416, "bytes */1000", "0", ""},
        {"start past the end", "Range: bytes=5000-6000\r\n", 416, "bytes */1000", "0", ""},
        {"empty suffix", "Range: bytes=-0\r\n", 416, "bytes */1000", "0", ""},
        {"fifteen-digit start", "Range: bytes=999999999999999-\r\n", 416, "bytes */1000", "0", ""},
        {"two ranges", "Range: bytes=0-1,4-5\r\n", 200, std::nullopt, "1000", whole},
        {"many commas", "Range: bytes=0-1,,,,,,,,,,,,,2-3\r\n", 200, std::nullopt, "1000", whole},
        {"twenty-digit end", "Range: bytes=0-99999999999999999999\r\n", 200, std::nullopt, "1000",
         whole},
        {"sixteen-digit start", "Range: bytes=1000000000000000-\r\n", 200, std::nullopt, "1000",
         whole},
        {"negative start", "Range: bytes=-5-10\r\n", 200, std::nullopt, "1000", whole},
        {"double minus", "Range: bytes=--5\r\n", 200, std::nullopt, "1000", whole},
        {"end before start", "Range: bytes=5-2\r\n", 200, std::nullopt, "1000", whole},
        {"other unit", "Range: items=0-1\r\n", 200, std::nullopt, "1000", whole},
        {"If-Range with the tag", "Range: bytes=0-6\r\nIf-Range: " + etag + "\r\n", 206,
         "bytes 0-6/1000", "7", "000 001"},
        {"If-Range with the date", "Range: bytes=0-6\r\nIf-Range: " + date + "\r\n", 206,
         "bytes 0-6/1000", "7", "000 001"},
        {"If-Range with an old tag", "Range: bytes=0-6\r\nIf-Range: \"3e8-176bb3e6000\"\r\n", 200,
         std::nullopt, "1000", whole},
        {"If-Range with a weak tag", "Range: bytes=0-6\r\nIf-Range: W/" + etag + "\r\n", 200,
         std::nullopt, "1000", whole},
        {"If-Range with another date",
         "Range: bytes=0-6\r\nIf-Range: Thu, 31 Dec 2020 23:59:59 GMT\r\n", 200, std::nullopt,
         "1000", whole},
        {"If-Range past the end, matching", "Range: bytes=1000-\r\nIf-Range: " + etag + "\r\n", 416,
         "bytes */1000", "0", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = test_http::request(port(), "GET", target, r.headers);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.header("content-range"), r.content_range);
        EXPECT_EQ(got.header("content-length"), r.length);
        EXPECT_EQ(got.body, r.body);
        // From here on the values are the same for 200, 206 and 416, so even a refused range tells
        // the client the type and the validators.
        EXPECT_EQ(got.header("content-type"), "video/x-matroska");
        EXPECT_EQ(got.header("accept-ranges"), "bytes");
        EXPECT_EQ(got.header("etag"), etag);
        EXPECT_EQ(got.header("last-modified"), date);
        EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(got.header("access-control-allow-origin"), "*");

        // HEAD: the same header fields, and not one byte after them.
        test_http::Connection c(port());
        // Sent on a bare connection so that the bytes after the head can be looked at. The row's
        // own headers go along, as HEAD must answer them the way GET does.
        c.send("HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
               r.headers + "\r\n");
        // The flag tells the reader not to wait for the body that Content-Length announces.
        auto head = c.read_reply(/*head_request=*/true);
        EXPECT_EQ(c.read_until_closed(), "");
        // The clock may have moved on between the two requests; every other field must be equal.
        head.headers.erase("date");
        got.headers.erase("date");
        EXPECT_EQ(head.status, got.status);
        EXPECT_EQ(head.headers, got.headers);
    }
    EXPECT_EQ(state().subs_queue->open_streams(), 0u);
}

TEST_F(MediaEndpoints, MethodSignatureAndIdAreCheckedInThatOrder) {
    write_file(media_ / "Counting.mkv", counting_bytes());
    start();
    const std::string id = id_of("Counting.mkv");
    const int64_t exp = in_an_hour();
    const std::string good = sig(id, exp);
    std::string tampered = good;
    // Picks a letter that surely differs from the one there. The length stays the same, so the
    // signature is refused for its content.
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    const std::string q = "?exp=" + std::to_string(exp) + "&sig=";
    const std::string file = "/api/v1/file/";
    const std::string sub = "/api/v1/subtitle/";
    const std::string not_allowed = R"({"error":"method_not_allowed"})";
    const std::string forbidden = R"({"error":"forbidden"})";
    const std::string not_found = R"({"error":"not_found"})";
    struct Row {
        std::string method, target;
        int status;
        std::string body;
    };
    // The expected order is method, signature, expiry, id. A wrong method gives 405 whatever the
    // signature, and an unknown id without a valid signature gives 403, so such an answer does not
    // tell whether the id exists. 410 needs a correct signature over a time long past, here second
    // 1000 of 1970. 404 is left for well-signed ids that lead to nothing.
    const std::vector<Row> rows{
        {"POST", file + id + q + "bad", 405, not_allowed},
        {"POST", file + id, 405, not_allowed},
        {"PUT", file + id + q + good, 405, not_allowed},
        {"DELETE", file + id, 405, not_allowed},
        {"PATCH", sub + "s-" + id + "-0", 405, not_allowed},
        {"POST", sub + "s-" + id + "-0" + q + "bad", 405, not_allowed},
        {"GET", file + id, 403, forbidden},
        {"GET", file + id + "?exp=" + std::to_string(exp), 403, forbidden},
        {"GET", file + id + "?sig=" + good, 403, forbidden},
        {"GET", file + id + q + tampered, 403, forbidden},
        {"GET", file + id + q + good.substr(1), 403, forbidden},
        {"GET", file + id + "?exp=" + std::to_string(exp + 1) + "&sig=" + good, 403, forbidden},
        {"GET", file + "0000000000000000" + q + good, 403, forbidden},
        {"GET", file + id + "?exp=1000&sig=" + sig(id, 1000), 410, R"({"error":"link_expired"})"},
        {"HEAD", file + id + "?exp=1000&sig=" + sig(id, 1000), 410, ""},
        {"GET", sub + "s-" + id + "-0", 403, forbidden},
        {"GET", signed_target(file, "0000000000000000"), 404, not_found},
        {"GET", signed_target(file, "not-a-file-id"), 404, not_found},
        {"GET", signed_target(file, id.substr(0, 15)), 404, not_found},
        // The id is taken after percent-decoding, as one path segment.
        {"GET", file + "..%2F" + id + q + sig("../" + id, exp), 404, not_found},
        {"GET", signed_target(sub, "x-" + id + "-0"), 404, not_found},
        {"GET", signed_target(sub, "s-" + id), 404, not_found},
        {"GET", signed_target(sub, "s-0000000000000000-0"), 404, not_found},
        {"GET", signed_target(sub, "s-" + id + "-0"), 404, not_found},
        {"GET", signed_target(sub, "e-" + id + "-0"), 404, not_found},
        {"GET", file + id + q + good, 200, counting_bytes()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.method + " " + r.target);
        auto got = test_http::request(port(), r.method, r.target);
        EXPECT_EQ(got.status, r.status);
        // A HEAD answer has no body to compare; its row checks the status alone.
        if (r.method != "HEAD") {
            EXPECT_EQ(got.body, r.body);
        }
    }
    // Preflights are the CORS layer's: no method or signature check runs.
    auto preflight = test_http::request(port(), "OPTIONS", file + id);
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
}

TEST_F(MediaEndpoints, TheProbedContainerNamesTheTypeWhileTheFileStaysAsProbed) {
    // Matroska bytes under an .avi name, so the content type shows whether the probe or the name
    // was used.
    fs::copy_file(test_media::file("h264_aac.mkv"), media_ / "Mislabelled.avi");
    start();
    const std::string id = id_of("Mislabelled.avi");
    const std::string target = file_target(id);
    test_io::Threads io(1);
    // True once a probe is stored for the file as the index has it now. The file is looked up on
    // each call because it is replaced later on, and the probe of the old one must not count for
    // the new one. The first test is for a lookup that worked, the second for a probe found.
    auto probed = [&] {
        auto file = state().index->by_id(id);
        auto probe = io.spawn(state().probes->cached(*file)).get();
        return probe && *probe;
    };
    auto type = [&] { return test_http::request(port(), "HEAD", target).header("content-type"); };
    ASSERT_TRUE(test_io::spin_until(probed, 30s));
    EXPECT_EQ(type(), "video/x-matroska");
    EXPECT_EQ(type(), "video/x-matroska");

    // Another container in its place: by the name until probed, then by the new probe.
    fs::remove(media_ / "Mislabelled.avi");
    fs::copy_file(test_media::file("h264_aac.mp4"), media_ / "Mislabelled.avi");
    // Makes the index take in the new file. The path is the same, and so is the id, which keeps
    // the signed target valid.
    auto rescanned = io.spawn(state().rescanner->rescan()).get();
    ASSERT_TRUE(rescanned) << rescanned.error().message;
    const auto before_probe = type();
    // The new file may or may not have been probed by now, so both answers are right. The old
    // probe's video/x-matroska is not.
    EXPECT_TRUE(before_probe == "video/x-msvideo" || before_probe == "video/mp4") << *before_probe;
    ASSERT_TRUE(test_io::spin_until(probed, 30s));
    EXPECT_EQ(type(), "video/mp4");
}

TEST_F(MediaEndpoints, CurlAgreesOnTheRanges) {
    write_file(media_ / "Counting.mkv", counting_bytes());
    set_mtime(media_ / "Counting.mkv", kJan2021);
    start();
    const std::string file_url = url(file_target(id_of("Counting.mkv")));
    struct Row {
        std::vector<std::string> headers;
        std::string status_line;
        std::optional<std::string> content_range;
        std::string body;
    };
    const std::vector<Row> rows{
        {{"Range: bytes=0-6"}, "HTTP/1.1 206 Partial Content", "bytes 0-6/1000", "000 001"},
        {{"Range: bytes=500-506"}, "HTTP/1.1 206 Partial Content", "bytes 500-506/1000", "125 126"},
        {{"Range: bytes=-4"}, "HTTP/1.1 206 Partial Content", "bytes 996-999/1000", "249 "},
        {{"Range: bytes=996-"}, "HTTP/1.1 206 Partial Content", "bytes 996-999/1000", "249 "},
        {{"Range: bytes=1000-"}, "HTTP/1.1 416 Range Not Satisfiable", "bytes */1000", ""},
        {{"Range: bytes=0-1,4-5"}, "HTTP/1.1 200 OK", std::nullopt, counting_bytes()},
        {{"Range: bytes=0-6", "If-Range: \"3e8-176bb3e7000\""},
         "HTTP/1.1 206 Partial Content",
         "bytes 0-6/1000",
         "000 001"},
        {{"Range: bytes=0-6", "If-Range: \"3e8-0\""},
         "HTTP/1.1 200 OK",
         std::nullopt,
         counting_bytes()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.headers[0]);
        // "-i" writes the response head in front of the body, so one output can be checked for
        // both. "-sS" hides the progress meter but keeps error messages.
        std::vector<std::string> argv{"curl", "-sS", "-i"};
        for (const auto& h : r.headers) {
            argv.push_back("-H");
            argv.push_back(h);
        }
        argv.push_back(file_url);
        auto run = velta_test::run_process(argv, tool_env());
        // Holds for the 416 row as well, since curl without "-f" counts any complete HTTP answer
        // as a success.
        ASSERT_EQ(run.status, 0) << run.err;
        const auto head_end = run.out.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << run.out;
        const std::string head = run.out.substr(0, head_end);
        EXPECT_EQ(head.substr(0, head.find("\r\n")), r.status_line);
        std::optional<std::string> content_range;
        // Starting the search at the line break finds the header at the beginning of a line only.
        // The searched text has 17 characters, so the value starts 17 after it. When the header is
        // absent the optional stays empty, as the 200 rows expect.
        if (auto at = head.find("\r\nContent-Range: "); at != std::string::npos) {
            const auto from = at + 17;
            content_range = head.substr(from, head.find("\r\n", from) - from);
        }
        EXPECT_EQ(content_range, r.content_range);
        EXPECT_EQ(run.out.substr(head_end + 4), r.body);
    }
}

TEST_F(MediaEndpoints, FfprobeAndFfmpegReadAndSeekThroughTheEndpoint) {
    fs::copy_file(test_media::file("h264_aac.mp4"), media_ / "Film.mp4");
    fs::copy_file(test_media::file("h264_aac.mkv"), media_ / "Show.mkv");
    start();
    struct Row {
        std::string rel, format;
    };
    const std::vector<Row> rows{{"Film.mp4", "mov,mp4,m4a,3gp,3g2,mj2\n"},
                                {"Show.mkv", "matroska,webm\n"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rel);
        const std::string u = url(file_target(id_of(r.rel)));
        auto probe = velta_test::run_process({"ffprobe", "-v", "error", "-show_entries",
                                              "format=format_name", "-of", "default=nw=1:nk=1", u},
                                             tool_env());
        EXPECT_EQ(probe.status, 0);
        // At this log level the tool is silent unless something went wrong, so an empty error
        // stream means that it read the file without complaint.
        EXPECT_EQ(probe.err, "");
        EXPECT_EQ(probe.out, r.format);
        // Once from the start and once from two seconds in. Standing before "-i", "-ss" makes
        // ffmpeg seek in the input, which over HTTP means asking for another part of the file.
        for (const std::vector<std::string>& seek :
             {std::vector<std::string>{}, std::vector<std::string>{"-ss", "2"}}) {
            std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error"};
            argv.insert(argv.end(), seek.begin(), seek.end());
            // Copies the packets to the null output: the whole input is read, but nothing is
            // decoded or written.
            const std::vector<std::string> rest{"-i", u, "-c", "copy", "-f", "null", "-"};
            argv.insert(argv.end(), rest.begin(), rest.end());
            auto copy = velta_test::run_process(argv, tool_env());
            EXPECT_EQ(copy.status, 0) << seek.size();
            EXPECT_EQ(copy.err, "") << seek.size();
        }
    }
    // The server learns that a client has left a little after the tool exits, hence the wait.
    EXPECT_TRUE(test_io::spin_until([&] { return state().subs_queue->open_streams() == 0; }));
}

TEST_F(MediaEndpoints, EachBodyHoldsTheExtractionQueueWhileItIsSent) {
    { std::ofstream(media_ / "Big.mkv"); }
    // Growing an empty file gives it its size without writing 32 MiB, and the body reads as zeros.
    fs::resize_file(media_ / "Big.mkv", kBig);
    start();
    const std::string target = file_target(id_of("Big.mkv"));
    auto& queue = *state().subs_queue;

    SlowClient reader(port(), target);
    ASSERT_NE(reader.read_head().find("Content-Length: 33554432\r\n"), std::string::npos);
    // The stream is already counted when the head arrives, so no wait is needed here, unlike after
    // a client leaves.
    EXPECT_EQ(queue.open_streams(), 1u);
    SlowClient leaver(port(), target);
    ASSERT_FALSE(leaver.read_head().empty());
    EXPECT_EQ(queue.open_streams(), 2u);

    // HEAD and bodyless answers hold nothing.
    EXPECT_EQ(test_http::request(port(), "HEAD", target).status, 200);
    // 40000000 lies past the end at 33554432, so the answer has no body to stream.
    EXPECT_EQ(test_http::request(port(), "GET", target, "Range: bytes=40000000-\r\n").status, 416);
    EXPECT_EQ(queue.open_streams(), 2u);

    leaver.close();  // the client goes away mid-body
    EXPECT_TRUE(test_io::spin_until([&] { return queue.open_streams() == 1; }));
    // The reader still gets every byte after the other client left in the middle.
    EXPECT_EQ(reader.read_to_end(), kBig);
    EXPECT_TRUE(test_io::spin_until([&] { return queue.open_streams() == 0; }));
}

TEST_F(MediaEndpoints, AClientThatReadsNothingIsClosedByTheWriteLimit) {
    { std::ofstream(media_ / "Big.mkv"); }
    fs::resize_file(media_ / "Big.mkv", kBig);
    http::ServerOptions options;
    // Short, so that the stall ends within the test.
    options.write_timeout = 300ms;
    start({}, options);
    const std::string target = file_target(id_of("Big.mkv"));
    SlowClient stalled(port(), target);
    // Watches the server's count instead of reading the head, because any reading would make room
    // for more data and put off the stall.
    ASSERT_TRUE(test_io::spin_until([&] { return state().subs_queue->open_streams() == 1; }));
    // Nothing is read: the send stalls, and the write limit ends it.
    EXPECT_TRUE(test_io::spin_until([&] { return state().subs_queue->open_streams() == 0; }, 10s));
    stalled.read_head();
    // What lay in the socket buffers can still be read after the server has closed, but it is less
    // than the whole file.
    EXPECT_LT(stalled.read_to_end(), kBig);
    EXPECT_EQ(test_http::request(port(), "GET", "/api/v1/health").status, 200);
}

TEST_F(MediaEndpoints, AFileChangedWhileItIsSent) {
    struct Row {
        std::string rel;
        std::function<void(const fs::path&)> change;
        bool whole;            // the body already promised still arrives complete
        int next_status;       // of the next request
        std::string next_tag;  // its ETag prefix: size in hex
    };
    // Cutting the file to 1 MiB takes away bytes that were promised, so the body ends short. After
    // a delete or a rename over it, the open descriptor still refers to the old file, and the body
    // arrives whole. The next request sees the present state: 1 << 20 is 100000 in hex, and "new
    // bytes" has 9 bytes.
    const std::vector<Row> rows{
        {"Truncated.mkv", [](const fs::path& p) { fs::resize_file(p, 1 << 20); }, false, 200,
         "\"100000-"},
        {"Deleted.mkv", [](const fs::path& p) { fs::remove(p); }, true, 404, ""},
        {"Replaced.mkv",
         [](const fs::path& p) {
             // Written beside the target under a dot name and then renamed, which swaps the file
             // in one step. Writing into the old file would change the very bytes being sent.
             const fs::path fresh = p.parent_path() / ".fresh";
             write_file(fresh, "new bytes");
             fs::rename(fresh, p);
         },
         true, 200, "\"9-"},
    };
    // All files have to exist before the start, since no rescan is asked for later.
    for (const auto& r : rows) {
        { std::ofstream(media_ / r.rel); }
        fs::resize_file(media_ / r.rel, kBig);
    }
    start();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.rel);
        const std::string target = file_target(id_of(r.rel));
        SlowClient reader(port(), target);
        // Only the head has been asked for, and the small receive buffer keeps most of the 32 MiB
        // unsent, so the change below hits a body still on its way.
        ASSERT_FALSE(reader.read_head().empty());
        r.change(media_ / r.rel);
        const uint64_t got = reader.read_to_end();
        if (r.whole) {
            EXPECT_EQ(got, kBig);
        } else {
            EXPECT_LT(got, kBig);
        }
        EXPECT_TRUE(test_io::spin_until([&] { return state().subs_queue->open_streams() == 0; }));
        auto next = test_http::request(port(), "GET", target);
        EXPECT_EQ(next.status, r.next_status);
        if (!r.next_tag.empty()) {
            EXPECT_TRUE(next.header("etag").value_or("").starts_with(r.next_tag))
                << next.header("etag").value_or("-");
        }
        EXPECT_EQ(test_http::request(port(), "GET", "/api/v1/health").status, 200);
    }
}

// Players leave mid-body all the time (a seek drops the connection). The
// kernel reports a peer gone during sendfile with SIGPIPE, even from a call
// that still moved bytes; the server must not die of it.
TEST_F(MediaEndpoints, ClientsLeavingMidBodyLeaveTheServerUp) {
    { std::ofstream(media_ / "Big.mkv"); }
    fs::resize_file(media_ / "Big.mkv", kBig);
    start();
    const std::string target = file_target(id_of("Big.mkv"));
    std::vector<std::thread> clients;
    // 320 connections in all, eight at a time, so that many sends are cut off at different points.
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                SlowClient leaver(port(), target);
                // Half the clients go after the head, when the body is on its way, and half right
                // after the request. Adding t makes neighbouring threads do different things at
                // the same step.
                if ((i + t) % 2)
                    leaver.read_head();
                leaver.reset();
            }
        });
    }
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(test_http::request(port(), "GET", "/api/v1/health").status, 200);
    EXPECT_TRUE(test_io::spin_until([&] { return state().subs_queue->open_streams() == 0; }));
}

TEST_F(MediaEndpoints, ASidecarIsConvertedOnceForConcurrentRequests) {
    fs::copy_file(test_media::file("h264_aac.mkv"), media_ / "Show.mkv");
    write_file(media_ / "Show.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
    const fs::path runs = dir_.path() / "runs";
    const fs::path fake = dir_.path() / "fake-ffmpeg";
    // Counts the conversions (they read the sidecar from standard input),
    // and keeps each running long enough for the requests to meet.
    write_file(fake, "#!/bin/sh\ncase \" $* \" in *\" -sub_charenc \"*) echo run >> '" +
                         runs.string() + "';; esac\nsleep 0.3\nexec ffmpeg \"$@\"\n");
    ::chmod(fake.c_str(), 0755);
    // The script passes its arguments on to the ffmpeg found in PATH, so the conversions are real
    // and merely slower.
    start([&](Config& c) { c.ffmpeg = fake; });
    const std::string id = id_of("Show.mkv");
    const std::string target = subtitle_target("s-" + id + "-0");
    // 38 bytes, as the Content-Length checks expect: 8 for the header and the empty line, 24 for
    // the times, 6 for the text.
    const std::string vtt = "WEBVTT\n\n00:01.000 --> 00:02.000\nHello\n";

    std::vector<std::future<test_http::Reply>> gets;
    // The async policy gives each request a thread of its own; with the default policy they might
    // run one after another inside get().
    for (int i = 0; i < 5; ++i)
        gets.push_back(std::async(std::launch::async,
                                  [&] { return test_http::request(port(), "GET", target); }));
    for (auto& g : gets) {
        auto got = g.get();
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, vtt);
        EXPECT_EQ(got.header("content-type"), "text/vtt; charset=utf-8");
        EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
        EXPECT_EQ(got.header("cache-control"), "private, max-age=3600");
        EXPECT_EQ(got.header("content-length"), "38");
    }
    // One line for five requests: the others waited for the conversion under way and shared its
    // result.
    EXPECT_EQ(read_all(runs), "run\n");

    test_http::Connection c(port());
    c.send("HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto head = c.read_reply(/*head_request=*/true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(head.header("cache-control"), "private, max-age=3600");
    EXPECT_EQ(head.header("content-length"), "38");
    EXPECT_EQ(c.read_until_closed(), "");

    // Served from the cache: no further run.
    EXPECT_EQ(test_http::request(port(), "GET", target).body, vtt);
    EXPECT_EQ(read_all(runs), "run\n");
    // There is a single sidecar, so number 1 leads nowhere, and neither does an embedded subtitle
    // in a film that has none.
    EXPECT_EQ(test_http::request(port(), "GET", subtitle_target("s-" + id + "-1")).status, 404);
    EXPECT_EQ(test_http::request(port(), "GET", subtitle_target("e-" + id + "-2")).status, 404);
    // Subtitle answers do not count as open streams, so they do not hold up the extraction queue
    // as a film being sent does.
    EXPECT_EQ(state().subs_queue->open_streams(), 0u);
}

TEST_F(MediaEndpoints, AnExtractedStreamIsServedFromItsFile) {
    fs::copy_file(test_media::file("subs_srt_ass.mkv"), media_ / "Film.mkv");
    start();
    const std::string id = id_of("Film.mkv");
    const auto film = state().index->by_id(id);
    ASSERT_TRUE(film);
    const fs::path pass = data_ / "subs" / "emb" / subs::pass_name(*film);
    // The film's subtitle streams are 1 and 2. The test waits for the second file and then asks
    // for the first.
    ASSERT_TRUE(test_io::spin_until([&] { return fs::exists(pass / "2.vtt"); }, 30s));

    auto got = test_http::request(port(), "GET", subtitle_target("e-" + id + "-1"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header("content-type"), "text/vtt; charset=utf-8");
    EXPECT_TRUE(got.body.starts_with("WEBVTT")) << got.body;
    // Cyrillic text shows that the characters come through extraction and sending as UTF-8.
    EXPECT_NE(got.body.find("Привет"), std::string::npos) << got.body;
    EXPECT_EQ(got.body, read_all(pass / "1.vtt"));
    // Stream 5 does not exist, and stream 0 is not a subtitle; both get the same 404.
    EXPECT_EQ(test_http::request(port(), "GET", subtitle_target("e-" + id + "-5")).status, 404);
    EXPECT_EQ(test_http::request(port(), "GET", subtitle_target("e-" + id + "-0")).status, 404);
}

// The resident memory of this process (server and clients), in KiB.
long rss_kib() {
    // Linux reports the value in a line such as "VmRSS:   51200 kB". The label has six characters,
    // strtol skips the blanks after it and stops at the unit. Without such a line the result is
    // -1.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// A thousand players that open a file and stop reading: each costs the
// server a connection and no buffered file bytes (sendfile), so memory stays
// bounded and other clients are still answered.
TEST_F(MediaEndpoints, AThousandClientsThatStopReadingLeaveTheServerAnswering) {
    constexpr int kClients = 1000;
    constexpr int kPerAddress = 50;  // under the per-address cap
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // Each client is two descriptors in this process: its socket and the server's.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    // Two descriptors for each of 1000 clients and 200 for everything else. On a machine with a
    // lower hard limit the test stops here with a clear cause, not halfway through connecting.
    ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(2 * kClients + 200));

    fs::copy_file(test_media::file("long/h264_aac_60s.mp4"), media_ / "Long.mp4");
    start();
    const std::string request =
        "GET " + file_target(id_of("Long.mp4")) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Measured once the server is running and the film is indexed, so the growth is that of the
    // connections.
    const long before = rss_kib();

    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const std::string source = "127.0.1." + std::to_string(1 + i / kPerAddress);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        // A small receive window, so the answer stalls at once.
        int window = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        // The port is left at zero, so the kernel picks a free one; only the source address is
        // fixed.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port());
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
    }
    // All thousand bodies must be open at the same time before anything is measured, or the
    // numbers would say little about the full load.
    ASSERT_TRUE(test_io::spin_until(
        [&] { return state().subs_queue->open_streams() == static_cast<size_t>(kClients); }, 30s));

    // A new client is served while every one of the thousand streams is stalled, so none of them
    // may be holding a thread that this answer needs.
    const auto health = test_http::request(port(), "GET", "/api/v1/health");
    EXPECT_EQ(health.status, 200);
    const long grown = rss_kib() - before;
    // Well under one 256 KiB chunk per stream (1000 of them would be 250 MiB),
    // with room for the sanitizers' own bookkeeping (about 50 MiB here).
    EXPECT_LT(grown, 128 * 1024) << grown << " KiB for " << kClients << " stalled streams";

    for (int fd : clients)
        ::close(fd);
    // Closing the clients must give back every stream, or the extraction queue would go on waiting
    // for players that have left.
    EXPECT_TRUE(test_io::spin_until([&] { return state().subs_queue->open_streams() == 0; }, 30s));
    EXPECT_EQ(test_http::request(port(), "GET", "/api/v1/health").status, 200);
}

}  // namespace
}  // namespace velta::media_test

// The owner page's assets, served from the program through a real server on 127.0.0.1.
#include "ui.hpp"

#include <gtest/gtest.h>
#include <boost/beast/zlib/inflate_stream.hpp>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "http_client.hpp"
#include "server_fixture.hpp"

namespace velta::ui_test {
namespace {

namespace fs = std::filesystem;

// The whole body is compared, not only the status, so even a change of spacing in this JSON fails
// the test.
constexpr std::string_view kNotFound = R"({"error":"not_found"})";
// The literals join into one string, so the space closing each piece is part of the expected
// value. Both the parsed check and the raw 304 check match the full text, so the order of
// directives counts too.
constexpr std::string_view kCsp =
    "default-src 'self'; connect-src 'self' https://link.velta-home.app; img-src 'self' data:; "
    "style-src 'self'; script-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";
constexpr std::string_view kRevalidate = "no-cache";
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// Binary mode keeps the bytes exactly as stored, which the comparisons with served bodies need. A
// file that can't be opened records a failure and yields an empty string, and the test carries on.
std::string read_source(const std::string& name) {
    std::ifstream in(fs::path(VELTA_SOURCE_DIR) / "ui" / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An HTTP date written with the C library, apart from the server's formatter.
std::string http_date(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // The result is always 29 characters, as in "Thu, 01 Jan 1970 00:00:00 GMT" for t = 0, so it
    // fits with its terminator.
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// A missing header turns into an empty string and shows up as a plain mismatch. The checks don't
// stop the test, so one run reports all three headers, with `what` naming the request.
void expect_page_headers(const test_http::Reply& r, const std::string& what) {
    EXPECT_EQ(r.header("content-security-policy").value_or(""), kCsp) << what;
    EXPECT_EQ(r.header("x-content-type-options").value_or(""), "nosniff") << what;
    EXPECT_EQ(r.header("referrer-policy").value_or(""), "no-referrer") << what;
}

// Requests go through `get` when a parsed reply is enough, and through `raw_get` when the test
// must see exactly which bytes follow the head.
class UiTest : public test_server::ServerTest {
  protected:
    test_http::Reply get(const std::string& target, const std::string& headers = "") {
        return test_http::request(port(), "GET", target, headers);
    }
    // The whole answer as it came over the wire, up to the server's close.
    std::string raw_get(const std::string& target, const std::string& headers) {
        test_http::Connection c(port());
        // "Connection: close" is what lets the read below end. Each line in `headers` must bring
        // its own CRLF, because the last one added here is the blank line that ends the request
        // head.
        c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
               "\r\n");
        return c.read_until_closed();
    }
};

TEST_F(UiTest, PathsThatNameNoAssetAnswerTheJsonNotFound) {
    // The forms differ in what they probe: dot segments plain and encoded, backslashes plain and
    // encoded, an encoded NUL, doubled and trailing slashes, wrong case, a bare directory, and a
    // repeated "/ui/" prefix.
    const char* targets[] = {
        "/ui/../index.html",
        "/ui/%2e%2e/index.html",
        "/ui/./app.js",
        "/ui/app.js/",
        "/ui/x%5Cy",
        "/ui/x\\y",
        "/ui/fonts%5Cdisplay.woff2",
        "/ui/app.js%00",
        "/ui/fonts//display.woff2",
        "/ui/",
        "/ui/nothing.js",
        "/ui/APP.JS",
        "/ui/fonts",
        "/ui/fonts/",
        "/ui/ui/app.js",
    };
    for (const char* target : targets) {
        auto r = get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, kNotFound) << target;
        EXPECT_EQ(r.body.size(), 21u);
        EXPECT_EQ(r.header("content-type").value_or(""), "application/json") << target;
        // An error answer must carry the same protective headers as a served page.
        expect_page_headers(r, target);
    }
}

TEST_F(UiTest, EveryAssetIsServedWithItsTypeAndCaching) {
    struct Row {
        const char* name;
        const char* type;
        std::string_view cache;
    };
    // Each name serves twice, as the path after "/ui/" and as the file under the source directory.
    // Long caching goes with the font type, not the folder: fonts/OFL.txt is still revalidated.
    const Row rows[] = {
        {"index.html", "text/html; charset=utf-8", kRevalidate},
        {"kiln-tokens.css", "text/css; charset=utf-8", kRevalidate},
        {"kiln-components.css", "text/css; charset=utf-8", kRevalidate},
        {"app.css", "text/css; charset=utf-8", kRevalidate},
        {"app.js", "text/javascript; charset=utf-8", kRevalidate},
        {"dom.js", "text/javascript; charset=utf-8", kRevalidate},
        {"folders.js", "text/javascript; charset=utf-8", kRevalidate},
        {"logic.js", "text/javascript; charset=utf-8", kRevalidate},
        {"server.js", "text/javascript; charset=utf-8", kRevalidate},
        {"shelf.js", "text/javascript; charset=utf-8", kRevalidate},
        {"state.js", "text/javascript; charset=utf-8", kRevalidate},
        {"strings.js", "text/javascript; charset=utf-8", kRevalidate},
        {"tvs.js", "text/javascript; charset=utf-8", kRevalidate},
        {"favicon.svg", "image/svg+xml", kRevalidate},
        {"mark.svg", "image/svg+xml", kRevalidate},
        {"fonts/OFL.txt", "text/plain; charset=utf-8", kRevalidate},
        {"fonts/text-cyrillic.woff2", "font/woff2", kImmutable},
        {"fonts/text-latin-ext.woff2", "font/woff2", kImmutable},
        {"fonts/text-latin.woff2", "font/woff2", kImmutable},
        {"fonts/display.woff2", "font/woff2", kImmutable},
    };
    // Every asset shares one date, the server's start, whatever the age of its source file.
    const std::string last_modified = http_date(state().started_at);
    size_t font_bytes = 0;
    for (const auto& row : rows) {
        const std::string name = row.name;
        // No Accept-Encoding is passed, so the body should be the uncompressed bytes and can be
        // compared with the source below.
        auto r = get("/ui/" + name);
        ASSERT_EQ(r.status, 200) << name;
        EXPECT_EQ(r.header("content-type").value_or(""), row.type) << name;
        EXPECT_EQ(r.header("cache-control").value_or(""), row.cache) << name;
        EXPECT_EQ(r.header("last-modified").value_or(""), last_modified) << name;
        EXPECT_EQ(r.header("content-length").value_or(""), std::to_string(r.body.size())) << name;
        expect_page_headers(r, name);
        if (name.ends_with(".woff2")) {
            // Real WOFF2 files, each a small subset.
            EXPECT_TRUE(r.body.starts_with("wOF2")) << name;
            EXPECT_LT(r.body.size(), 40'000u) << name;
            font_bytes += r.body.size();
        } else {
            EXPECT_EQ(r.body, read_source(name)) << name;
        }
    }
    // Tighter than the limit per file: four fonts just under 40'000 bytes each would pass above,
    // yet come to almost 160'000 here.
    EXPECT_LT(font_bytes, 80'000u);
    // The table above is the whole set: nothing else is embedded.
    EXPECT_EQ(ui::assets().size(), std::size(rows));
}

TEST_F(UiTest, RootServesTheIndexPage) {
    auto r = get("/");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("cache-control").value_or(""), kRevalidate);
    EXPECT_EQ(r.body, read_source("index.html"));
    expect_page_headers(r, "/");
}

TEST_F(UiTest, IfModifiedSinceNotBeforeTheStartAnswers304WithoutBody) {
    const std::time_t start = state().started_at;
    struct Row {
        // Owns its text, since the rows are built from temporary strings.
        std::string date;
        int status;
    };
    std::tm tm{};
    ::gmtime_r(&start, &tm);
    // The longest weekday gives 33 characters, as in "Wednesday, 01-Jan-25 00:00:00 GMT".
    char rfc850[64];
    std::strftime(rfc850, sizeof rfc850, "%A, %d-%b-%y %H:%M:%S GMT", &tm);
    const Row rows[] = {
        {http_date(start), 304},      // the Last-Modified value itself
        {http_date(start + 1), 304},  // later
        {rfc850, 304},                // the obsolete form of the same second
        {http_date(start - 1), 200},  // before the start
        {"yesterday", 200},           // not a date: ignored
        {http_date(start) + " x", 200},
    };
    for (const auto& row : rows) {
        // Read raw, so that stray bytes after a 304 head would be seen.
        const std::string answer = raw_get("/ui/app.js", "If-Modified-Since: " + row.date + "\r\n");
        const auto head_end = answer.find("\r\n\r\n");
        // Must stop here on failure: npos + 4 wraps round to 3 and would cut the answer at a
        // meaningless place.
        ASSERT_NE(head_end, std::string::npos) << row.date;
        const std::string head = answer.substr(0, head_end + 4);
        const std::string body = answer.substr(head_end + 4);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(row.status) + " ")) << row.date;
        // The leading CRLF ties the match to the start of a header line and the closing one to its
        // end, so a longer value doesn't pass.
        EXPECT_NE(head.find("\r\nContent-Security-Policy: " + std::string(kCsp) + "\r\n"),
                  std::string::npos)
            << row.date;
        EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
        EXPECT_NE(head.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos);
        if (row.status == 304) {
            EXPECT_EQ(body, "") << row.date;
            EXPECT_EQ(head.find("Content-Length"), std::string::npos) << row.date;
        } else {
            EXPECT_EQ(body, read_source("app.js")) << row.date;
        }
    }
}

// The bytes of a gzip member as the embedding writes it (a 10-byte header
// without optional fields, raw deflate, an 8-byte trailer), inflated with
// Beast's own inflater.
std::string gunzip(std::string_view member) {
    EXPECT_GT(member.size(), 18u);
    EXPECT_TRUE(member.starts_with("\x1f\x8b\x08\x00"));
    namespace zlib = boost::beast::zlib;
    zlib::inflate_stream inflater;
    // Room for 1'048'576 bytes of output. A longer text would not fit and the caller's comparison
    // with the source would fail.
    std::string out(1 << 20, '\0');
    zlib::z_params z;
    z.next_in = member.data() + 10;
    // Leaves out header and trailer, 10 + 8 bytes: a member of 100 bytes hands 82 to the inflater.
    // The checksum in the trailer is not looked at; callers compare the text with the source
    // instead.
    z.avail_in = member.size() - 18;
    z.next_out = out.data();
    z.avail_out = out.size();
    boost::system::error_code ec;
    inflater.write(z, zlib::Flush::sync, ec);
    // Reaching the end of the deflate data is reported through the error code, so that value
    // counts as success.
    EXPECT_TRUE(!ec || ec == zlib::error::end_of_stream) << ec.message();
    // Cuts off the unused zeros, which would otherwise spoil the comparison.
    out.resize(z.total_out);
    return out;
}

// Calls the chooser directly, without a server. An empty view in an asset means it has no such
// compressed form, and an empty result means the raw bytes are sent.
TEST(ChooseEncoding, Table) {
    const ui::Asset both{"a.js", "text/javascript", false, "raw", "br!", "gz!"};
    const ui::Asset gzip_only{"a.svg", "image/svg+xml", false, "raw", "", "gz!"};
    const ui::Asset neither{"f.woff2", "font/woff2", true, "raw", "", ""};
    struct Row {
        const ui::Asset* asset;
        std::string_view accept;
        std::string_view coding;
    };
    // With both forms accepted, br wins over gzip. Coding names match whole and in any case, so
    // "BR" counts but "brotli" doesn't. Only a zero weight refuses: q=0.001 still gets br, while
    // q=0.000 rules it out.
    const Row rows[] = {
        {&both, "gzip, deflate, br, zstd", "br"},  // what Chromium sends
        {&both, "gzip, deflate", "gzip"},
        {&both, "", ""},
        {&both, "identity", ""},
        {&both, "BR", "br"},
        {&both, " gzip ; q=0.5 ,br;q=0", "gzip"},
        {&both, "br;q=0.000, gzip;q=0", ""},
        {&both, "br;q=0.001", "br"},
        {&both, "*", "br"},
        {&both, "*;q=0", ""},
        {&both, "br;q=0, *", "gzip"},  // a coding named and refused is not taken by "*"
        {&both, "brotli, xgzip", ""},
        {&gzip_only, "br, gzip", "gzip"},
        {&gzip_only, "br", ""},
        {&neither, "br, gzip", ""},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ui::choose_encoding(*row.asset, row.accept), row.coding) << row.accept;
}

TEST_F(UiTest, TextAssetsAreSentCompressedWhenTheBrowserAcceptsIt) {
    for (const char* name : {"app.js", "strings.js", "index.html", "app.css", "mark.svg"}) {
        const ui::Asset* asset = ui::find_asset(name);
        // Stops the test before the pointer is used below.
        ASSERT_NE(asset, nullptr) << name;
        ASSERT_FALSE(asset->brotli.empty()) << name;
        ASSERT_FALSE(asset->gzip.empty()) << name;
        EXPECT_LT(asset->brotli.size(), asset->bytes.size()) << name;

        auto br = get(std::string("/ui/") + name, "Accept-Encoding: gzip, deflate, br\r\n");
        EXPECT_EQ(br.header("content-encoding").value_or(""), "br") << name;
        EXPECT_EQ(br.header("vary").value_or(""), "Accept-Encoding") << name;
        // The brotli body is checked against the embedded bytes without decoding, whereas the gzip
        // body is inflated and compared with the source.
        EXPECT_EQ(br.body, asset->brotli) << name;

        auto gz = get(std::string("/ui/") + name, "Accept-Encoding: gzip\r\n");
        EXPECT_EQ(gz.header("content-encoding").value_or(""), "gzip") << name;
        EXPECT_EQ(gunzip(gz.body), read_source(name)) << name;

        auto plain = get(std::string("/ui/") + name);
        EXPECT_FALSE(plain.header("content-encoding")) << name;
        // Vary is needed on the plain answer as well, or a shared cache could hand it to clients
        // that asked with a different Accept-Encoding.
        EXPECT_EQ(plain.header("vary").value_or(""), "Accept-Encoding") << name;
        EXPECT_EQ(plain.body, read_source(name)) << name;
    }
    // Fonts are compressed already: sent as they are, without Vary.
    auto font = get("/ui/fonts/display.woff2", "Accept-Encoding: gzip, br\r\n");
    EXPECT_FALSE(font.header("content-encoding"));
    EXPECT_FALSE(font.header("vary"));
    EXPECT_TRUE(font.body.starts_with("wOF2"));
}

}  // namespace
}  // namespace velta::ui_test

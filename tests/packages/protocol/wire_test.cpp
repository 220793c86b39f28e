/*
 * Checks the exact JSON text that the wire records write, and the mapping between error codes,
 * their texts and HTTP statuses. The record tests fill a record, call to_json and compare the
 * text, so a change in key order, spacing or number format fails as much as a wrong value does.
 * Unset optional members leave no key behind, while set ones are written even when false, zero or
 * empty.
 */
#include "source_protocol/wire.hpp"

#include <gtest/gtest.h>

namespace source_protocol::wire_test {
namespace {

TEST(Wire, OptionalMembersAreLeftOutAndOrderIsKept) {
    HealthResponse bare;
    bare.service = "velta-home";
    bare.version = "0.1.0";
    bare.contract = "1.0.0";
    bare.reach = "home";
    EXPECT_EQ(bare.to_json(),
              R"({"service":"velta-home","version":"0.1.0","contract":"1.0.0","reach":"home"})");
    // Starts from a copy, so the four required keys stay the same and the nine optional ones
    // follow them.
    HealthResponse all = bare;
    // Set to false, not left unset: the key must still be written, so that a reader can tell false
    // from no answer.
    all.fetches = false;
    all.seeks = true;
    all.sid = true;
    all.label = "Living room";
    all.kind = "library";
    all.library = true;
    all.diagnostics = false;
    all.note = "n";
    all.icon = "i";
    EXPECT_EQ(all.to_json(),
              R"({"service":"velta-home","version":"0.1.0","contract":"1.0.0","reach":"home",)"
              R"("fetches":false,"seeks":true,"sid":true,"label":"Living room","kind":"library",)"
              R"("library":true,"diagnostics":false,"note":"n","icon":"i"})");
}

TEST(Wire, ErrorBodies) {
    EXPECT_EQ(ErrorBody::code("not_found").to_json(), R"({"error":"not_found"})");
    // bad_field fixes the error to bad_request and adds the field name. In the next case the byte
    // 0xFF becomes EF BF BD, the UTF-8 form of U+FFFD; that literal is not raw because a raw one
    // would keep the escapes as text.
    EXPECT_EQ(ErrorBody::bad_field("offset").to_json(),
              R"({"error":"bad_request","field":"offset"})");
    // Text that is not UTF-8 is replaced, never thrown on.
    EXPECT_EQ(ErrorBody::bad_field("a\xff").to_json(),
              "{\"error\":\"bad_request\",\"field\":\"a\xEF\xBF\xBD\"}");
}

TEST(Wire, SourceItemWithoutOptionalsHasItsSevenKeys) {
    SourceItem item;
    item.id = "6a626a5408479b29";
    item.url = "http://h/api/v1/file/6a626a5408479b29?exp=1&sig=s";
    item.protocol = "mp4";
    item.label = "1080p";
    // Above 4294967295, so a size held in 32 bits would not print correctly.
    item.size = 1234567890123;
    item.container = "mp4";
    item.expires_at = "2026-01-01T06:00:00Z";
    EXPECT_EQ(
        item.to_json(),
        R"({"id":"6a626a5408479b29","url":"http://h/api/v1/file/6a626a5408479b29?exp=1&sig=s",)"
        R"("protocol":"mp4","label":"1080p","size":1234567890123,"container":"mp4",)"
        R"("expiresAt":"2026-01-01T06:00:00Z"})");
    // Adding the quality puts its key between protocol and label, not at the end.
    item.quality = 1080;
    EXPECT_EQ(
        item.to_json(),
        R"({"id":"6a626a5408479b29","url":"http://h/api/v1/file/6a626a5408479b29?exp=1&sig=s",)"
        R"("protocol":"mp4","quality":1080,"label":"1080p","size":1234567890123,)"
        R"("container":"mp4","expiresAt":"2026-01-01T06:00:00Z"})");
}

TEST(Wire, SourceItemWithEveryMember) {
    SourceItem item;
    item.id = "a";
    item.url = "u";
    item.protocol = "hls";
    item.quality = 2160;
    item.label = "4K";
    item.size = 0;
    item.duration_sec = 5423.5;
    // The first chapter has no title and so no title key; the second title ends in a byte that is
    // not UTF-8, so the replacement must also reach texts nested in a list.
    item.chapters = std::vector<SourceChapter>{{0, 90, "intro", std::nullopt},
                                               {90, 5300, "chapter", "Part \xff"}};
    item.container = "matroska";
    item.video_codec = "hevc";
    item.audio = "eac3";
    item.expires_at = "e";
    SourceMetaWire meta;
    meta.dynamic_range = "HDR10";
    meta.voices = std::vector<std::string>{"en", "de"};
    // A set but empty list prints as [], unlike an unset one, which drops the key.
    meta.subtitle_langs = std::vector<std::string>{};
    item.meta = meta;
    EXPECT_EQ(
        item.to_json(),
        R"({"id":"a","url":"u","protocol":"hls","quality":2160,"label":"4K","size":0,)"
        R"("durationSec":5423.5,"chapters":[{"startSec":0,"endSec":90,"kind":"intro"},)"
        "{\"startSec\":90,\"endSec\":5300,\"kind\":\"chapter\",\"title\":\"Part \xEF\xBF\xBD\"}],"
        R"("container":"matroska","videoCodec":"hevc","audio":"eac3","expiresAt":"e",)"
        R"("meta":{"dynamicRange":"HDR10","voices":["en","de"],"subtitleLangs":[]}})");
}

TEST(Wire, SourceMetaWireKeysInOrder) {
    EXPECT_EQ(SourceMetaWire{}.to_json(), "{}");
    // Filled by position, so the values must follow the order in which the struct declares its
    // members.
    SourceMetaWire all{
        7, 3, "t", "DV", std::vector<std::string>{"v"}, std::vector<std::string>{"s"}};
    EXPECT_EQ(all.to_json(),
              R"({"seeders":7,"peers":3,"tracker":"t","dynamicRange":"DV","voices":["v"],)"
              R"("subtitleLangs":["s"]})");
}

TEST(Wire, FloatsPrintAsTheWriterDoes) {
    SourceItem item;
    item.duration_sec = 60.0;
    // A whole number of seconds keeps its .0. The comma in the search text marks the end of the
    // number, so 60.05 would not match.
    EXPECT_NE(item.to_json().find(R"("durationSec":60.0,)"), std::string::npos);
    // 24000 / 1001 has no exact binary form and is printed with 17 significant digits.
    item.duration_sec = 24000.0 / 1001.0;
    EXPECT_NE(item.to_json().find(R"("durationSec":23.976023976023978,)"), std::string::npos);
}

TEST(Wire, ProgressJobIsNullWhileResolveLeavesTitleOut) {
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. An empty job is written as null instead of losing its key.
    EXPECT_EQ((ProgressResponse{{}, true, "playable"}.to_json()),
              R"({"job":null,"playable":true,"token":"playable"})");
    // The job's keys come out in the order given, state before pct, not sorted.
    EXPECT_EQ((ProgressResponse{{{"state", "running"}, {"pct", 40}}, false, "none"}.to_json()),
              R"({"job":{"state":"running","pct":40},"playable":false,"token":"none"})");

    // Here unset members are left out, the title among them; an empty sources list, as below, is
    // still written.
    EXPECT_EQ(ResolveResponse{}.to_json(), R"({"available":false})");
    ResolveResponse present;
    present.available = true;
    present.title = "Heat";
    present.sources = std::vector<SourceItem>{};
    present.subtitles = std::vector<SubtitleItem>{{"s-1", "en", "English", "http://h/s", "vtt"}};
    EXPECT_EQ(present.to_json(),
              R"({"available":true,"title":"Heat","sources":[],"subtitles":)"
              R"([{"id":"s-1","lang":"en","label":"English","url":"http://h/s","format":"vtt"}]})");
}

TEST(Wire, PairingRecords) {
    DeviceCodeResponse code{"dc", "ABCD-EFGH", "http://h/", "http://h/?code=ABCDEFGH", 600, 5};
    EXPECT_EQ(code.to_json(),
              R"({"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"http://h/",)"
              R"("verification_uri_complete":"http://h/?code=ABCDEFGH","expires_in":600,)"
              R"("interval":5})");
    // Without the second token its key is gone, not null.
    EXPECT_EQ((DeviceTokenResponse{"t", std::nullopt}.to_json()), R"({"token":"t"})");
    EXPECT_EQ((DeviceTokenResponse{"t", "s"}.to_json()), R"({"token":"t","sync_token":"s"})");
    EXPECT_EQ(DeviceClaimResponse{"t"}.to_json(), R"({"token":"t"})");
    // Both poll errors carry an interval of 5, and slow_down answers with status 400.
    EXPECT_EQ(TokenPollError::authorization_pending().to_json(),
              R"({"error":"authorization_pending","interval":5})");
    EXPECT_EQ(TokenPollError::slow_down().to_json(), R"({"error":"slow_down","interval":5})");
    EXPECT_EQ(TokenPollError::slow_down().status(), 400u);
}

TEST(Wire, MeAndLibraryRecords) {
    MeResponse me;
    // The label is empty yet written, and the token text "active" comes from MeResponse itself, as
    // the test does not set it.
    me.user = {"d-1", ""};
    EXPECT_EQ(me.to_json(), R"({"user":{"id":"d-1","label":""},"token":"active"})");
    EXPECT_EQ(LibraryResponse{}.to_json(), R"({"items":[]})");
    LibraryResponse library{{{"movie", 949, "2026-01-01T00:00:00Z"}, {"tv", 1399, "x"}}};
    EXPECT_EQ(library.to_json(),
              R"({"items":[{"type":"movie","tmdbId":949,"addedAt":"2026-01-01T00:00:00Z"},)"
              R"({"type":"tv","tmdbId":1399,"addedAt":"x"}]})");
}

TEST(Wire, ErrorBodyStatusComesFromTheTable) {
    EXPECT_EQ(ErrorBody::code(ErrorCode::LinkExpired).to_json(), R"({"error":"link_expired"})");
    EXPECT_EQ(ErrorBody::code(ErrorCode::LinkExpired).status(), 410u);
    EXPECT_EQ(ErrorBody::bad_field("limit").status(), 400u);
    EXPECT_EQ(ErrorBody::code("something_else").status(), 500u);
}

// Every code with its status, as the protocol defines them.
TEST(ErrorCodes, TextAndStatusOfEveryCode) {
    struct Row {
        ErrorCode code;
        const char* text;
        unsigned status;
    };
    const Row rows[] = {
        {ErrorCode::BadRequest, "bad_request", 400},
        {ErrorCode::Unauthorized, "unauthorized", 401},
        {ErrorCode::WrongPassword, "wrong_password", 401},
        {ErrorCode::Forbidden, "forbidden", 403},
        {ErrorCode::LocalOnly, "local_only", 403},
        {ErrorCode::SetFromHome, "set_from_home", 403},
        {ErrorCode::NotFound, "not_found", 404},
        {ErrorCode::NotSupported, "not_supported", 404},
        {ErrorCode::NoShelf, "no_shelf", 404},
        {ErrorCode::MethodNotAllowed, "method_not_allowed", 405},
        {ErrorCode::PasswordNotSet, "password_not_set", 409},
        {ErrorCode::PasswordSet, "password_set", 409},
        {ErrorCode::NoKey, "no_key", 409},
        {ErrorCode::LinkExpired, "link_expired", 410},
        {ErrorCode::UnsupportedMedia, "unsupported_media", 415},
        {ErrorCode::TooManyRequests, "too_many_requests", 429},
        {ErrorCode::TooManyAttempts, "too_many_attempts", 429},
        {ErrorCode::InternalError, "internal_error", 500},
        {ErrorCode::Unreachable, "unreachable", 502},
        {ErrorCode::BadKey, "bad_key", 400},
        {ErrorCode::BadLink, "bad_link", 400},
        {ErrorCode::BadPassword, "bad_password", 400},
        {ErrorCode::ExpiredToken, "expired_token", 400},
        {ErrorCode::AuthorizationPending, "authorization_pending", 400},
        {ErrorCode::SlowDown, "slow_down", 400},
        {ErrorCode::InvalidPath, "invalid_path", 400},
        {ErrorCode::NotDirectory, "not_directory", 400},
        {ErrorCode::NotReadable, "not_readable", 400},
        {ErrorCode::AlreadyExists, "already_exists", 409},
        {ErrorCode::StaticRoot, "static_root", 400},
    };
    // Four lookups must agree for a row: code to text, code to status, text to status and text to
    // code. The string_view picks the overload of status_of that takes text.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(code_text(row.code), row.text);
        EXPECT_EQ(status_of(row.code), row.status);
        EXPECT_EQ(status_of(std::string_view(row.text)), row.status);
        EXPECT_EQ(error_code_of(row.text), row.code);
    }
    // Lookups by text are case-sensitive and give nullopt for an unknown one; ErrorBody::status is
    // what turns such a text into 500.
    EXPECT_EQ(status_of(std::string_view("Not_Found")), std::nullopt);
    EXPECT_EQ(error_code_of(""), std::nullopt);
}

}  // namespace
}  // namespace source_protocol::wire_test

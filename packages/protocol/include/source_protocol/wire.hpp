// JSON records of the device protocol, written compactly with keys in their
// declared order; optional members are left out when absent unless a member
// says it is written as null. Text that is not valid UTF-8 is written with
// U+FFFD in its place.
#pragma once

#include "source_protocol/error_code.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace source_protocol {

// Content-Type of every JSON answer.
inline constexpr std::string_view kJsonContentType = "application/json";

struct HealthResponse {
    std::string service;
    std::string version;
    std::string contract;
    std::string reach;
    std::optional<bool> fetches;
    std::optional<bool> seeks;
    std::optional<bool> sid;
    std::optional<std::string> label;
    std::optional<std::string> kind;
    std::optional<bool> library;
    std::optional<bool> diagnostics;
    std::optional<std::string> note;
    std::optional<std::string> icon;

    std::string to_json() const;
};

// Pairing records use the key spelling of RFC 8628.
struct DeviceCodeResponse {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    std::uint64_t expires_in = 0;  // seconds
    std::uint64_t interval = 0;    // seconds

    std::string to_json() const;
};

struct DeviceTokenResponse {
    std::string token;
    std::optional<std::string> sync_token;

    std::string to_json() const;
};

struct DeviceClaimResponse {
    std::string token;

    std::string to_json() const;
};

// Refusal of a token poll that tells the device how long to wait:
// {"error":"authorization_pending","interval":5} or the same with "slow_down".
struct TokenPollError {
    std::string error;
    std::uint64_t interval = 5;

    static TokenPollError authorization_pending();
    static TokenPollError slow_down();
    unsigned status() const;  // 400
    std::string to_json() const;
};

struct MeUser {
    std::string id;
    std::string label;  // empty for an unnamed device

    nlohmann::ordered_json to_json_value() const;
    std::string to_json() const;
};

struct MeResponse {
    MeUser user;
    std::string token = "active";

    std::string to_json() const;
};

struct SourceChapter {
    std::int64_t start_sec = 0;
    std::int64_t end_sec = 0;
    std::string kind;
    std::optional<std::string> title;

    nlohmann::ordered_json to_json_value() const;
    std::string to_json() const;
};

// Every member is left out when absent.
struct SourceMetaWire {
    std::optional<std::uint64_t> seeders;
    std::optional<std::uint64_t> peers;
    std::optional<std::string> tracker;
    std::optional<std::string> dynamic_range;
    std::optional<std::vector<std::string>> voices;
    std::optional<std::vector<std::string>> subtitle_langs;

    nlohmann::ordered_json to_json_value() const;
    std::string to_json() const;
};

struct SourceItem {
    std::string id;
    std::string url;  // absolute and signed
    std::string protocol;
    std::optional<std::uint32_t> quality;
    std::string label;
    std::uint64_t size = 0;  // bytes
    std::optional<double> duration_sec;
    std::optional<std::vector<SourceChapter>> chapters;
    std::string container;
    std::optional<std::string> video_codec;
    std::optional<std::string> audio;
    std::string expires_at;
    std::optional<SourceMetaWire> meta;

    nlohmann::ordered_json to_json_value() const;
    std::string to_json() const;
};

struct SubtitleItem {
    std::string id;
    std::string lang;
    std::string label;
    std::string url;
    std::string format;

    nlohmann::ordered_json to_json_value() const;
    std::string to_json() const;
};

// A list that is present but empty is written as [].
struct ResolveResponse {
    bool available = false;
    std::optional<std::string> title;
    std::optional<std::vector<SourceItem>> sources;
    std::optional<std::vector<SubtitleItem>> subtitles;

    std::string to_json() const;
};

struct ProgressResponse {
    nlohmann::ordered_json job;  // any value; written as null when left empty
    bool playable = false;
    std::string token;

    std::string to_json() const;
};

struct LibraryItem {
    std::string type;
    std::uint64_t tmdb_id = 0;
    std::string added_at;

    nlohmann::ordered_json to_json_value() const;
    std::string to_json() const;
};

struct LibraryResponse {
    std::vector<LibraryItem> items;

    std::string to_json() const;
};

// The error answer body: `error` code and, for one bad field, `field`.
struct ErrorBody {
    std::string error;
    std::optional<std::string> field;

    static ErrorBody code(std::string code);
    static ErrorBody code(ErrorCode code);
    static ErrorBody bad_field(std::string field);
    // The status that goes with `error`; 500 for a code outside the table.
    unsigned status() const;
    std::string to_json() const;
};

}  // namespace source_protocol

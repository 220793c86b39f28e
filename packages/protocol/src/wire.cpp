/*
 * Turns the protocol's response structs into compact JSON text. Each to_json builds an ordered
 * object, whose keys come out in the order they are assigned, and passes it to dump; types that
 * are nested in others build theirs in to_json_value, so a parent can embed the value rather than
 * a string of JSON. Optional fields go through put and put_array, which leave out the key when
 * there is no value. The error types also look up an HTTP status from their error text.
 */
#include "source_protocol/wire.hpp"

namespace source_protocol {
namespace {

using Json = nlohmann::ordered_json;

// The test is for presence, not truth: a false, a 0 or an empty string that is set is still
// written.
template <class T>
void put(Json& j, const char* key, const std::optional<T>& value) {
    if (value)
        j[key] = *value;
}

template <class T>
Json array_of(const std::vector<T>& items) {
    // Starts as an array because a default Json is null: an empty list must come out as [].
    Json a = Json::array();
    for (const T& item : items)
        a.push_back(item.to_json_value());
    return a;
}

// An absent list leaves the key out, while a present but empty one writes [].
template <class T>
void put_array(Json& j, const char* key, const std::optional<std::vector<T>>& items) {
    if (items)
        j[key] = array_of(*items);
}

std::string dump(const Json& j) {
    // -1 keeps the text on one line, and replace turns invalid UTF-8 into U+FFFD, where the
    // default handler would throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string HealthResponse::to_json() const {
    Json j;
    j["service"] = service;
    j["version"] = version;
    j["contract"] = contract;
    j["reach"] = reach;
    put(j, "fetches", fetches);
    put(j, "seeks", seeks);
    put(j, "sid", sid);
    put(j, "label", label);
    put(j, "kind", kind);
    put(j, "library", library);
    put(j, "diagnostics", diagnostics);
    put(j, "note", note);
    put(j, "icon", icon);
    return dump(j);
}

std::string DeviceCodeResponse::to_json() const {
    Json j;
    j["device_code"] = device_code;
    j["user_code"] = user_code;
    j["verification_uri"] = verification_uri;
    j["verification_uri_complete"] = verification_uri_complete;
    j["expires_in"] = expires_in;
    j["interval"] = interval;
    return dump(j);
}

std::string DeviceTokenResponse::to_json() const {
    Json j;
    j["token"] = token;
    put(j, "sync_token", sync_token);
    return dump(j);
}

std::string DeviceClaimResponse::to_json() const {
    Json j;
    j["token"] = token;
    return dump(j);
}

TokenPollError TokenPollError::authorization_pending() {
    return TokenPollError{std::string(code_text(ErrorCode::AuthorizationPending)), 5};
}

TokenPollError TokenPollError::slow_down() {
    return TokenPollError{std::string(code_text(ErrorCode::SlowDown)), 5};
}

unsigned TokenPollError::status() const {
    // The status is looked up from the error text, so text that status_of does not know becomes
    // 400; ErrorBody falls back to 500 instead.
    return status_of(std::string_view(error)).value_or(400);
}

std::string TokenPollError::to_json() const {
    Json j;
    j["error"] = error;
    j["interval"] = interval;
    return dump(j);
}

Json MeUser::to_json_value() const {
    Json j;
    j["id"] = id;
    j["label"] = label;
    return j;
}

std::string MeUser::to_json() const {
    return dump(to_json_value());
}

std::string MeResponse::to_json() const {
    Json j;
    j["user"] = user.to_json_value();
    j["token"] = token;
    return dump(j);
}

Json SourceChapter::to_json_value() const {
    Json j;
    j["startSec"] = start_sec;
    j["endSec"] = end_sec;
    j["kind"] = kind;
    put(j, "title", title);
    return j;
}

std::string SourceChapter::to_json() const {
    return dump(to_json_value());
}

Json SourceMetaWire::to_json_value() const {
    // Every field here is optional, so without an explicit object a value with none set would come
    // out as null instead of {}.
    Json j = Json::object();
    put(j, "seeders", seeders);
    put(j, "peers", peers);
    put(j, "tracker", tracker);
    put(j, "dynamicRange", dynamic_range);
    put(j, "voices", voices);
    put(j, "subtitleLangs", subtitle_langs);
    return j;
}

std::string SourceMetaWire::to_json() const {
    return dump(to_json_value());
}

Json SourceItem::to_json_value() const {
    Json j;
    j["id"] = id;
    j["url"] = url;
    j["protocol"] = protocol;
    put(j, "quality", quality);
    j["label"] = label;
    j["size"] = size;
    put(j, "durationSec", duration_sec);
    put_array(j, "chapters", chapters);
    j["container"] = container;
    put(j, "videoCodec", video_codec);
    put(j, "audio", audio);
    j["expiresAt"] = expires_at;
    // meta has to be converted with to_json_value first, which put does not do, but it is left out
    // in the same way.
    if (meta)
        j["meta"] = meta->to_json_value();
    return j;
}

std::string SourceItem::to_json() const {
    return dump(to_json_value());
}

Json SubtitleItem::to_json_value() const {
    Json j;
    j["id"] = id;
    j["lang"] = lang;
    j["label"] = label;
    j["url"] = url;
    j["format"] = format;
    return j;
}

std::string SubtitleItem::to_json() const {
    return dump(to_json_value());
}

std::string ResolveResponse::to_json() const {
    Json j;
    // available is the one key sure to appear; a client can tell a missing list from an empty one.
    j["available"] = available;
    put(j, "title", title);
    put_array(j, "sources", sources);
    put_array(j, "subtitles", subtitles);
    return dump(j);
}

std::string ProgressResponse::to_json() const {
    Json j;
    j["job"] = job;
    j["playable"] = playable;
    j["token"] = token;
    return dump(j);
}

Json LibraryItem::to_json_value() const {
    Json j;
    j["type"] = type;
    j["tmdbId"] = tmdb_id;
    j["addedAt"] = added_at;
    return j;
}

std::string LibraryItem::to_json() const {
    return dump(to_json_value());
}

std::string LibraryResponse::to_json() const {
    Json j;
    j["items"] = array_of(items);
    return dump(j);
}

ErrorBody ErrorBody::code(std::string code) {
    return ErrorBody{std::move(code), std::nullopt};
}

ErrorBody ErrorBody::code(ErrorCode code) {
    return ErrorBody{std::string(code_text(code)), std::nullopt};
}

ErrorBody ErrorBody::bad_field(std::string field) {
    // field names the request field at fault; the code overloads leave it unset, and to_json then
    // omits the key.
    return ErrorBody{"bad_request", std::move(field)};
}

unsigned ErrorBody::status() const {
    return status_of(std::string_view(error)).value_or(500);
}

std::string ErrorBody::to_json() const {
    Json j;
    j["error"] = error;
    put(j, "field", field);
    return dump(j);
}

}  // namespace source_protocol

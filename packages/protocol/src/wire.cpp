#include "source_protocol/wire.hpp"

#include <nlohmann/json.hpp>

namespace source_protocol {
namespace {

using Json = nlohmann::ordered_json;

template <class T>
void put(Json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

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

ErrorBody ErrorBody::code(std::string code) { return ErrorBody{std::move(code), std::nullopt}; }

ErrorBody ErrorBody::bad_field(std::string field) {
    return ErrorBody{"bad_request", std::move(field)};
}

std::string ErrorBody::to_json() const {
    Json j;
    j["error"] = error;
    put(j, "field", field);
    return dump(j);
}

}  // namespace source_protocol

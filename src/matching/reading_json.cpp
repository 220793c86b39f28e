#include "matching/reading_json.hpp"

#include <limits>

namespace velta {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
Result<T> unsigned_of(const Json& j, std::string_view key) {
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
        return fail(ErrorKind::invalid,
                    "json: \"" + std::string(key) + "\" must be an unsigned number");
    }
    const auto v = j.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) {
        return fail(ErrorKind::invalid, "json: \"" + std::string(key) + "\" is out of range");
    }
    return static_cast<T>(v);
}

Result<std::vector<std::string>> strings_of(const Json& j, std::string_view key) {
    if (!j.is_array())
        return fail(ErrorKind::invalid, "json: \"" + std::string(key) + "\" must be an array");
    std::vector<std::string> out;
    for (const auto& e : j) {
        if (!e.is_string()) {
            return fail(ErrorKind::invalid, "json: \"" + std::string(key) + "\" must hold strings");
        }
        out.push_back(e.get<std::string>());
    }
    return out;
}

const Json* member(const Json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

Result<const Json*> required(const Json& j, const char* key) {
    if (const Json* m = member(j, key))
        return m;
    return fail(ErrorKind::invalid, std::string("json: missing \"") + key + "\"");
}

// An optional member: absent and null both mean "not set".
template <class T>
Result<std::optional<T>> optional_unsigned(const Json& j, const char* key) {
    const Json* m = member(j, key);
    if (!m || m->is_null())
        return std::optional<T>{};
    auto v = unsigned_of<T>(*m, key);
    if (!v)
        return v.error();
    return std::optional<T>(*v);
}

Result<Json> parse_text(std::string_view text) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded())
        return fail(ErrorKind::invalid, "json: not valid JSON");
    return Result<Json>(boost::system::in_place_value, std::move(j));
}

}  // namespace

Json to_json_value(WorkKind kind) {
    return kind == WorkKind::tv ? "tv" : "movie";
}

Json to_json_value(const Reading& r) {
    Json j = Json::object();
    j["names"] = r.names;
    j["years"] = r.years;
    if (r.transliterated)
        j["transliterated"] = *r.transliterated;
    Json spans = Json::array();
    for (const auto& [from, to] : r.spans)
        spans.push_back(Json::array({from, to}));
    j["spans"] = std::move(spans);
    j["collection"] = r.collection;
    return j;
}

Json to_json_value(const FileReading& r) {
    Json j = Json::object();
    j["reading"] = to_json_value(r.reading);
    j["looksTv"] = r.looks_tv;
    j["season"] = r.season ? Json(*r.season) : Json(nullptr);
    j["episode"] = r.episode ? Json(*r.episode) : Json(nullptr);
    if (r.tmdb_id)
        j["tmdbId"] = *r.tmdb_id;
    if (r.tmdb_kind)
        j["tmdbKind"] = to_json_value(*r.tmdb_kind);
    if (r.absolute)
        j["absolute"] = *r.absolute;
    if (r.episode_name)
        j["episodeName"] = *r.episode_name;
    if (r.show)
        j["show"] = to_json_value(*r.show);
    return j;
}

Result<WorkKind> work_kind_from_json(const Json& j) {
    if (j == "movie")
        return WorkKind::movie;
    if (j == "tv")
        return WorkKind::tv;
    return fail(ErrorKind::invalid, "json: a work kind must be \"movie\" or \"tv\"");
}

Result<Reading> reading_from_json(const Json& j) {
    if (!j.is_object())
        return fail(ErrorKind::invalid, "json: a reading must be an object");
    Reading r;
    auto names = required(j, "names");
    if (!names)
        return names.error();
    auto name_list = strings_of(**names, "names");
    if (!name_list)
        return name_list.error();
    r.names = std::move(*name_list);

    auto years = required(j, "years");
    if (!years)
        return years.error();
    if (!(*years)->is_array())
        return fail(ErrorKind::invalid, "json: \"years\" must be an array");
    for (const auto& y : **years) {
        auto v = unsigned_of<std::uint16_t>(y, "years");
        if (!v)
            return v.error();
        r.years.push_back(*v);
    }

    if (const Json* t = member(j, "transliterated"); t && !t->is_null()) {
        auto list = strings_of(*t, "transliterated");
        if (!list)
            return list.error();
        r.transliterated = std::move(*list);
    }

    auto spans = required(j, "spans");
    if (!spans)
        return spans.error();
    if (!(*spans)->is_array())
        return fail(ErrorKind::invalid, "json: \"spans\" must be an array");
    for (const auto& s : **spans) {
        if (!s.is_array() || s.size() != 2) {
            return fail(ErrorKind::invalid, "json: a span must be a pair of years");
        }
        auto from = unsigned_of<std::uint16_t>(s[0], "spans");
        if (!from)
            return from.error();
        auto to = unsigned_of<std::uint16_t>(s[1], "spans");
        if (!to)
            return to.error();
        r.spans.emplace_back(*from, *to);
    }

    auto collection = required(j, "collection");
    if (!collection)
        return collection.error();
    if (!(*collection)->is_boolean())
        return fail(ErrorKind::invalid, "json: \"collection\" must be a boolean");
    r.collection = (*collection)->get<bool>();
    return r;
}

Result<FileReading> file_reading_from_json(const Json& j) {
    if (!j.is_object())
        return fail(ErrorKind::invalid, "json: a file reading must be an object");
    FileReading r;
    auto reading = required(j, "reading");
    if (!reading)
        return reading.error();
    auto inner = reading_from_json(**reading);
    if (!inner)
        return inner.error().context("reading");
    r.reading = std::move(*inner);

    auto looks_tv = required(j, "looksTv");
    if (!looks_tv)
        return looks_tv.error();
    if (!(*looks_tv)->is_boolean())
        return fail(ErrorKind::invalid, "json: \"looksTv\" must be a boolean");
    r.looks_tv = (*looks_tv)->get<bool>();

    auto season = optional_unsigned<std::uint32_t>(j, "season");
    if (!season)
        return season.error();
    r.season = *season;
    auto episode = optional_unsigned<std::uint32_t>(j, "episode");
    if (!episode)
        return episode.error();
    r.episode = *episode;
    auto tmdb_id = optional_unsigned<std::uint64_t>(j, "tmdbId");
    if (!tmdb_id)
        return tmdb_id.error();
    r.tmdb_id = *tmdb_id;
    if (const Json* k = member(j, "tmdbKind"); k && !k->is_null()) {
        auto kind = work_kind_from_json(*k);
        if (!kind)
            return kind.error();
        r.tmdb_kind = *kind;
    }
    auto absolute = optional_unsigned<std::uint32_t>(j, "absolute");
    if (!absolute)
        return absolute.error();
    r.absolute = *absolute;
    if (const Json* n = member(j, "episodeName"); n && !n->is_null()) {
        if (!n->is_string())
            return fail(ErrorKind::invalid, "json: \"episodeName\" must be a string");
        r.episode_name = n->get<std::string>();
    }
    if (const Json* s = member(j, "show"); s && !s->is_null()) {
        auto show = reading_from_json(*s);
        if (!show)
            return show.error().context("show");
        r.show = std::move(*show);
    }
    return r;
}

std::string to_json_text(const Reading& reading) {
    return to_json_value(reading).dump(-1, ' ', false,
                                       nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_json_text(const FileReading& reading) {
    return to_json_value(reading).dump(-1, ' ', false,
                                       nlohmann::ordered_json::error_handler_t::replace);
}

Result<Reading> parse_reading(std::string_view text) {
    auto j = parse_text(text);
    if (!j)
        return j.error();
    return reading_from_json(*j);
}

Result<FileReading> parse_file_reading(std::string_view text) {
    auto j = parse_text(text);
    if (!j)
        return j.error();
    return file_reading_from_json(*j);
}

}  // namespace velta

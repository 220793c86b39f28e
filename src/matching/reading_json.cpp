/*
 * Turns Reading and FileReading values into compact JSON text and back. TextWriter appends the
 * text straight to a string, and PlainCursor reads that same form without building a DOM. The
 * *_from_json functions take a parsed DOM instead, accept the members in a different order, and
 * report what is wrong as an error. parse_file_reading tries the cursor first and falls back to
 * the DOM when the cursor refuses. Writer and cursor share one key order and one set of omitted
 * members, so a new member has to go into the writer, the cursor and the DOM reader at the same
 * place; if the cursor alone lags behind, parsing still works but takes the slower route.
 */
#include "matching/reading_json.hpp"

#include "text.hpp"

#include <charconv>
#include <limits>

namespace velta {

namespace {

using Json = nlohmann::ordered_json;

// Reads one number as T, with key used only to word the error. A value with a fraction, such as
// 3.0, is refused because the DOM holds it as a float.
template <class T>
Result<T> unsigned_of(const Json& j, std::string_view key) {
    // A DOM built from signed C++ integers holds 5 as signed, so a non-negative signed value
    // passes as well; -1 fails here before the unsigned read could wrap it.
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
        return fail(ErrorKind::invalid,
                    "json: \"" + std::string(key) + "\" must be an unsigned number");
    }
    const auto v = j.get<std::uint64_t>();
    // The check comes before the cast, which would wrap: for std::uint16_t, 70000 would become
    // 4464.
    if (v > std::numeric_limits<T>::max()) {
        return fail(ErrorKind::invalid, "json: \"" + std::string(key) + "\" is out of range");
    }
    return static_cast<T>(v);
}

// The first element that is not a string fails the whole list, so a caller does not see a partial
// result.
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

// The pointer leads into j and is good only as long as j lives unchanged. A member holding JSON
// null is found and gives a non-null pointer, so callers that treat null as unset test is_null
// themselves.
const Json* member(const Json& j, const char* key) {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// Only absence is an error here. An explicit null passes and is then refused by the caller's own
// type check.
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

// The false argument turns off exceptions: malformed text yields a discarded value, which becomes
// an ordinary error. Text left over after the first JSON value also counts as malformed.
Result<Json> parse_text(std::string_view text) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded())
        return fail(ErrorKind::invalid, "json: not valid JSON");
    // Json converts implicitly from many types, so the value side of the Result is named outright
    // instead of being left to overload resolution.
    return Result<Json>(boost::system::in_place_value, std::move(j));
}

// Writes compact JSON without building a DOM (the scan writes one reading per
// file): keys in declared order, nothing escaped beyond what JSON requires, and
// invalid UTF-8 in strings written as U+FFFD.
class TextWriter {
  public:
    // Keeps a reference, so out must outlive the writer. Output is added after whatever the string
    // already holds.
    explicit TextWriter(std::string& out) : out_(out) {}

    void raw(std::string_view s) { out_.append(s); }
    // The key is copied without escaping, so it must be a plain name free of quotes, backslashes
    // and control characters.
    void key(std::string_view k) {
        out_.push_back('"');
        out_.append(k);
        out_.append("\":");
    }
    void boolean(bool b) { out_.append(b ? "true" : "false"); }
    template <class T>
    void number(T v) {
        // The largest std::uint64_t has 20 digits, so 24 bytes hold the integers written here and
        // the error code can be ignored.
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        (void)ec;
        out_.append(buf, end);
    }
    template <class T>
    void optional_number(const std::optional<T>& v) {
        if (v)
            number(*v);
        else
            out_.append("null");
    }
    void string(std::string_view s) {
        // Repairs the text once and starts again. The second call goes on to write only because
        // the repaired copy passes this same check.
        if (!is_valid_utf8(s)) {
            string(lenient_utf8(s));
            return;
        }
        out_.push_back('"');
        std::size_t plain = 0;  // start of the run not yet copied
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Unsigned, because on platforms where char is signed the bytes of non-ASCII letters
            // would be negative, fall below 0x20 and be escaped one by one.
            const auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != '"' && c != '\\')
                continue;
            // Unescaped stretches are copied in one go. For a"b the quote at i = 1 flushes a,
            // moves plain to 2 and appends the escaped quote; the append after the loop then adds
            // b.
            out_.append(s.substr(plain, i - plain));
            plain = i + 1;
            switch (c) {
                case '"':
                    out_.append("\\\"");
                    break;
                case '\\':
                    out_.append("\\\\");
                    break;
                case '\b':
                    out_.append("\\b");
                    break;
                case '\t':
                    out_.append("\\t");
                    break;
                case '\n':
                    out_.append("\\n");
                    break;
                case '\f':
                    out_.append("\\f");
                    break;
                case '\r':
                    out_.append("\\r");
                    break;
                default:
                    out_.append("\\u00");
                    append_hex_byte(out_, c);
            }
        }
        out_.append(s.substr(plain));
        out_.push_back('"');
    }
    void strings(const std::vector<std::string>& list) {
        out_.push_back('[');
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i > 0)
                out_.push_back(',');
            string(list[i]);
        }
        out_.push_back(']');
    }

    // Writes the members without the surrounding braces, because the caller supplies them:
    // to_json_text for a lone reading, file_reading for its "reading" and "show" objects.
    // PlainCursor::reading expects exactly this order.
    void reading(const Reading& r) {
        key("names");
        strings(r.names);
        raw(",");
        key("years");
        out_.push_back('[');
        for (std::size_t i = 0; i < r.years.size(); ++i) {
            if (i > 0)
                out_.push_back(',');
            number(r.years[i]);
        }
        out_.push_back(']');
        // An unset list leaves the key out, while a set but empty one is written as [], so the two
        // stay distinct when read back.
        if (r.transliterated) {
            raw(",");
            key("transliterated");
            strings(*r.transliterated);
        }
        raw(",");
        key("spans");
        out_.push_back('[');
        // Each span becomes a two-element array, so the span 1999 to 2003 is written as
        // [1999,2003] inside the outer list.
        for (std::size_t i = 0; i < r.spans.size(); ++i) {
            if (i > 0)
                out_.push_back(',');
            out_.push_back('[');
            number(r.spans[i].first);
            out_.push_back(',');
            number(r.spans[i].second);
            out_.push_back(']');
        }
        out_.push_back(']');
        raw(",");
        key("collection");
        boolean(r.collection);
    }

    // season and episode are written even when unset, as null, and the cursor insists on both
    // keys. The optional members after them are left out when unset, which keeps the text of a
    // simple file short.
    void file_reading(const FileReading& r) {
        raw("{");
        key("reading");
        raw("{");
        reading(r.reading);
        raw("},");
        key("looksTv");
        boolean(r.looks_tv);
        raw(",");
        key("season");
        optional_number(r.season);
        raw(",");
        key("episode");
        optional_number(r.episode);
        if (r.episode_last) {
            raw(",");
            key("episodeLast");
            number(*r.episode_last);
        }
        if (r.tmdb_id) {
            raw(",");
            key("tmdbId");
            number(*r.tmdb_id);
        }
        if (r.tmdb_kind) {
            raw(",");
            key("tmdbKind");
            raw(*r.tmdb_kind == WorkKind::tv ? "\"tv\"" : "\"movie\"");
        }
        if (r.absolute) {
            raw(",");
            key("absolute");
            number(*r.absolute);
        }
        if (r.episode_name) {
            raw(",");
            key("episodeName");
            string(*r.episode_name);
        }
        if (r.show) {
            raw(",");
            key("show");
            raw("{");
            reading(*r.show);
            raw("}");
        }
        if (r.extra)
            raw(",\"extra\":true");
        raw("}");
    }

  private:
    std::string& out_;
};

// Reads the compact form TextWriter writes, in exactly its key order, with
// strings free of escapes; anything else marks the cursor failed, and the
// caller then reads the text with the DOM parser, which decides on it.
class PlainCursor {
  public:
    // Only a view is kept, so the text must stay alive while the cursor reads; the strings it
    // returns are copies.
    explicit PlainCursor(std::string_view s) : s_(s) {}
    bool ok() const { return ok_; }
    std::size_t at() const { return i_; }

    // Failure is sticky: once ok_ is false nothing more matches, so callers can chain steps and
    // test ok() once at the end. i_ advances only over matched or inspected characters and so
    // stays within s_.size(), which keeps substr from throwing; near the end it returns a shorter
    // piece that simply does not match.
    void lit(std::string_view t) {
        if (ok_ && s_.substr(i_, t.size()) == t)
            i_ += t.size();
        else
            ok_ = false;
    }
    // A miss leaves the cursor where it was and is not a failure, which is how optional members
    // are probed. After an earlier failure it returns false, so the comma loops stop.
    bool maybe(std::string_view t) {
        if (ok_ && s_.substr(i_, t.size()) == t) {
            i_ += t.size();
            return true;
        }
        return false;
    }
    std::string string() {
        lit("\"");
        if (!ok_)
            return {};
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            const auto c = static_cast<unsigned char>(s_[i_]);
            // A backslash means an escape, which this reader does not decode, and a raw control
            // character is not allowed in a JSON string. Both hand the decision to the DOM parser.
            if (c < 0x20 || c == '\\') {
                ok_ = false;
                return {};
            }
            ++i_;
        }
        const std::string_view text = s_.substr(start, i_ - start);
        lit("\"");
        // An unclosed string ends at the end of the text and fails at the closing quote just
        // before this.
        if (!ok_ || !is_valid_utf8(text)) {
            ok_ = false;
            return {};
        }
        return std::string(text);
    }
    // A JSON number without sign, fraction or exponent that fits T.
    template <class T>
    T number() {
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
            ++i_;
        const std::size_t n = i_ - start;
        // No digits covers a minus sign or a different type of value. Eighteen digits stay below
        // 10^18, so the sum below cannot overflow 64 bits; longer numbers, even ones that would
        // fit, are left to the DOM. A leading zero as in 07 is not JSON, while a single 0 is fine.
        if (!ok_ || n == 0 || n > 18 || (n > 1 && s_[start] == '0')) {
            ok_ = false;
            return 0;
        }
        // Without this, 12.5 would be taken as 12 with .5 left over for the next step.
        if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) {
            ok_ = false;
            return 0;
        }
        std::uint64_t v = 0;
        // For 2049 v runs through 2, 20, 204 and 2049.
        for (std::size_t k = start; k < i_; ++k)
            v = v * 10 + static_cast<std::uint64_t>(s_[k] - '0');
        if (v > std::numeric_limits<T>::max()) {
            ok_ = false;
            return 0;
        }
        return static_cast<T>(v);
    }
    template <class T>
    std::optional<T> optional_number() {
        if (maybe("null"))
            return std::nullopt;
        return number<T>();
    }
    // The false returned on failure is only a placeholder, told apart from a real false by ok().
    bool boolean() {
        if (maybe("true"))
            return true;
        if (maybe("false"))
            return false;
        ok_ = false;
        return false;
    }
    std::vector<std::string> strings() {
        std::vector<std::string> out;
        lit("[");
        if (maybe("]"))
            return out;
        // The empty list has already returned, so an element must follow the bracket and each
        // comma; ["a",] therefore fails. After a failure the list may end in an empty string,
        // which take_plain_json discards with the rest.
        do
            out.push_back(string());
        while (ok_ && maybe(","));
        lit("]");
        return out;
    }

    void reading(Reading& r) {
        lit("\"names\":");
        r.names = strings();
        lit(",\"years\":[");
        if (!maybe("]")) {
            do
                r.years.push_back(number<std::uint16_t>());
            while (ok_ && maybe(","));
            lit("]");
        }
        // This key is tried only between years and spans. Anywhere else it stays unread and the
        // next lit fails.
        if (maybe(",\"transliterated\":"))
            r.transliterated = strings();
        lit(",\"spans\":[");
        if (!maybe("]")) {
            do {
                lit("[");
                const auto from = number<std::uint16_t>();
                lit(",");
                const auto to = number<std::uint16_t>();
                lit("]");
                r.spans.emplace_back(from, to);
            } while (ok_ && maybe(","));
            lit("]");
        }
        lit(",\"collection\":");
        r.collection = boolean();
    }
    // Falls through to movie even when neither word matches; lit has then marked the cursor
    // failed, so the value is not used.
    WorkKind kind() {
        if (maybe("\"tv\""))
            return WorkKind::tv;
        lit("\"movie\"");
        return WorkKind::movie;
    }
    void file_reading(FileReading& r) {
        lit("{\"reading\":{");
        reading(r.reading);
        lit("},\"looksTv\":");
        r.looks_tv = boolean();
        lit(",\"season\":");
        r.season = optional_number<std::uint32_t>();
        lit(",\"episode\":");
        r.episode = optional_number<std::uint32_t>();
        // From here on each optional member is tried once, in the order the writer uses. One that
        // is unknown or out of place, such as "absolute" before "tmdbId", is not consumed, and the
        // closing brace then fails to match.
        if (maybe(",\"episodeLast\":"))
            r.episode_last = number<std::uint32_t>();
        if (maybe(",\"tmdbId\":"))
            r.tmdb_id = number<std::uint64_t>();
        if (maybe(",\"tmdbKind\":"))
            r.tmdb_kind = kind();
        if (maybe(",\"absolute\":"))
            r.absolute = number<std::uint32_t>();
        if (maybe(",\"episodeName\":"))
            r.episode_name = string();
        if (maybe(",\"show\":{")) {
            r.show.emplace();
            reading(*r.show);
            lit("}");
        }
        // The writer leaves out a false value, so a written "extra":false is not consumed here and
        // sends the text to the DOM parser.
        r.extra = maybe(",\"extra\":true");
        lit("}");
    }

  private:
    std::string_view s_;
    std::size_t i_ = 0;
    bool ok_ = true;
};

}  // namespace

// The cursor works on its own copy of the view, so a failed attempt leaves the caller's text where
// it was. Text after the closing brace is not an error here: it remains in text, and the caller
// decides what may follow.
std::optional<FileReading> take_plain_json(std::string_view& text) {
    PlainCursor c(text);
    FileReading r;
    c.file_reading(r);
    if (!c.ok())
        return std::nullopt;
    text.remove_prefix(c.at());
    return r;
}

void append_json_string(std::string& out, std::string_view text) {
    TextWriter(out).string(text);
}

void append_json_text(std::string& out, const FileReading& reading) {
    TextWriter(out).file_reading(reading);
}

// The match is exact, so "TV" is refused, and a value that is not a string equals neither word and
// gets the same error.
Result<WorkKind> work_kind_from_json(const Json& j) {
    if (j == "movie")
        return WorkKind::movie;
    if (j == "tv")
        return WorkKind::tv;
    return fail(ErrorKind::invalid, "json: a work kind must be \"movie\" or \"tv\"");
}

// Checks the members one by one and returns the first error. Members it does not know are ignored,
// and "transliterated" is the one that may be missing or null.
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
        // The limit is that of the 16-bit field, so 65535 passes and 65536 fails; whether the
        // number is a plausible year is not checked.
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
        // The size is tested before s[0] and s[1] are read, since indexing a const JSON array past
        // its end is undefined.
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
    // get<bool> throws on a value of a different type, so the type is checked first to keep this
    // an ordinary error.
    if (!(*collection)->is_boolean())
        return fail(ErrorKind::invalid, "json: \"collection\" must be a boolean");
    r.collection = (*collection)->get<bool>();
    return r;
}

// Accepts more than the writer produces: season and episode may be missing as well as null, and
// the optional members may be null as well as missing.
Result<FileReading> file_reading_from_json(const Json& j) {
    if (!j.is_object())
        return fail(ErrorKind::invalid, "json: a file reading must be an object");
    FileReading r;
    auto reading = required(j, "reading");
    if (!reading)
        return reading.error();
    auto inner = reading_from_json(**reading);
    // The context tells a fault in the main reading from the same fault in "show", as both go
    // through reading_from_json.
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
    // Written only for a file of several episodes; older readings lack it.
    auto episode_last = optional_unsigned<std::uint32_t>(j, "episodeLast");
    if (!episode_last)
        return episode_last.error();
    r.episode_last = *episode_last;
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
    // Written only when true; readings stored before it existed lack it.
    if (const Json* e = member(j, "extra"); e && !e->is_null()) {
        if (!e->is_boolean())
            return fail(ErrorKind::invalid, "json: \"extra\" must be a boolean");
        r.extra = e->get<bool>();
    }
    return r;
}

std::string to_json_text(const Reading& reading) {
    std::string out = "{";
    TextWriter(out).reading(reading);
    out.push_back('}');
    return out;
}

std::string to_json_text(const FileReading& reading) {
    std::string out;
    append_json_text(out, reading);
    return out;
}

Result<Reading> parse_reading(std::string_view text) {
    auto j = parse_text(text);
    if (!j)
        return j.error();
    return reading_from_json(*j);
}

Result<FileReading> parse_file_reading(std::string_view text) {
    std::string_view rest = text;
    // The fast path counts only if it used up the whole text; even a trailing newline leads to the
    // DOM parser, which tolerates whitespace.
    if (auto plain = take_plain_json(rest); plain && rest.empty())
        return std::move(*plain);
    // Parses text and not rest, which may already have been moved past a complete object.
    auto j = parse_text(text);
    if (!j)
        return j.error();
    return file_reading_from_json(*j);
}

}  // namespace velta

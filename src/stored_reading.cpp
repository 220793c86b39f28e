/*
 * Writes a file's reading as compact JSON and reads it back, whole or in part. Both writers share
 * append_tail, and take_plain_tail mirrors it member by member, so the two must change together.
 * Full parsing tries that direct route first and falls back to the DOM parser for any other
 * spelling, such as strings with escapes. The small queries at the end search the raw text for a
 * key and depend on the compact form, without spaces around the colon.
 */
#include "stored_reading.hpp"

#include "matching/reading_json.hpp"
#include "text.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace velta {
namespace {

using Json = nlohmann::ordered_json;

// Key texts with their quotes cannot occur inside a JSON string, whose quotes
// are escaped: the first one found is the member itself. The members after
// "file" start at the first ',"nfo":'.
constexpr std::string_view kTailKey = ",\"nfo\":";
constexpr std::string_view kNfoReadKey = "\"nfoRead\":";
constexpr std::string_view kLooksTvKey = "\"looksTv\":";

// The members after "file".
void append_tail(std::string& out, const StoredReading& r) {
    // nfo and nfoId are written for every reading, nfoId as null when empty, because
    // take_plain_tail requires both. The later members are left out when unset.
    out.append(kTailKey);
    append_json_string(out, r.nfo);
    out.append(",\"nfoId\":");
    out.append(r.nfo_id ? std::to_string(*r.nfo_id) : "null");
    if (r.nfo_kind)
        out.append(*r.nfo_kind == WorkKind::tv ? ",\"nfoKind\":\"tv\"" : ",\"nfoKind\":\"movie\"");
    if (r.nfo_read) {
        out.append(",\"nfoRead\":");
        out.append(std::to_string(*r.nfo_read));
    }
    // An empty string still writes the member, so "no subs recorded" and "recorded as empty" stay
    // different after a round trip.
    if (r.subs) {
        out.append(",\"subs\":");
        append_json_string(out, *r.subs);
    }
    out.push_back('}');
}

// Moves `s` forward only on a match, so callers can try one literal after another at the same
// position.
bool take(std::string_view& s, std::string_view lit) {
    if (!s.starts_with(lit))
        return false;
    s.remove_prefix(lit.size());
    return true;
}

// A string without escapes or control characters, in valid UTF-8.
std::optional<std::string> take_plain_string(std::string_view& s) {
    if (!take(s, "\""))
        return std::nullopt;
    size_t end = 0;
    while (end < s.size() && s[end] != '"') {
        const auto c = static_cast<unsigned char>(s[end]);
        // An escape would need decoding, and raw control characters are not valid in JSON strings;
        // both are left to the DOM parser.
        if (c < 0x20 || c == '\\')
            return std::nullopt;
        ++end;
    }
    // Reaching the end means the closing quote is missing.
    if (end == s.size() || !is_valid_utf8(s.substr(0, end)))
        return std::nullopt;
    std::string out(s.substr(0, end));
    // The extra 1 drops the closing quote.
    s.remove_prefix(end + 1);
    return out;
}

// Digits without sign, leading zero or fraction, at most 18 of them.
std::optional<uint64_t> take_plain_number(std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9')
        ++n;
    // The largest 18-digit number, 999999999999999999, is below the int64_t maximum, so the sum
    // cannot overflow and the cast for nfoRead keeps its value. For "603," n is 3 and v grows 6,
    // 60, 603; "0603" and "6e2" are refused.
    if (n == 0 || n > 18 || (n > 1 && s[0] == '0') ||
        (n < s.size() && (s[n] == '.' || s[n] == 'e' || s[n] == 'E')))
        return std::nullopt;
    uint64_t v = 0;
    for (size_t k = 0; k < n; ++k)
        v = v * 10 + static_cast<uint64_t>(s[k] - '0');
    s.remove_prefix(n);
    return v;
}

// The members after "file" exactly as append_tail writes them, with plain
// strings; false for any other form, which the DOM parser then reads.
bool take_plain_tail(std::string_view s, StoredReading& out) {
    // On false, `out` may already hold some members, so callers pass a fresh object and drop it.
    // Example: ',"nfo":"","nfoId":603,"nfoKind":"movie"}' gives an empty signature, id 603 and
    // kind movie, with "}" left for the final test.
    if (!take(s, kTailKey))
        return false;
    auto nfo = take_plain_string(s);
    if (!nfo || !take(s, ",\"nfoId\":"))
        return false;
    out.nfo = std::move(*nfo);
    if (!take(s, "null")) {
        auto id = take_plain_number(s);
        if (!id)
            return false;
        out.nfo_id = *id;
    }
    if (take(s, ",\"nfoKind\":")) {
        if (take(s, "\"tv\""))
            out.nfo_kind = WorkKind::tv;
        else if (take(s, "\"movie\""))
            out.nfo_kind = WorkKind::movie;
        else
            return false;
    }
    if (take(s, ",\"nfoRead\":")) {
        auto read = take_plain_number(s);
        if (!read)
            return false;
        out.nfo_read = static_cast<int64_t>(*read);
    }
    if (take(s, ",\"subs\":")) {
        auto subs = take_plain_string(s);
        if (!subs)
            return false;
        out.subs = std::move(*subs);
    }
    // Anything after the closing brace, or a member that is unknown or out of order, leaves more
    // than "}" and sends the text to the DOM parser.
    return s == "}";
}

}  // namespace

std::string stored_reading_json(const StoredReading& r) {
    std::string out;
    out.reserve(512);
    out.append("{\"file\":");
    append_json_text(out, r.file);
    append_tail(out, r);
    return out;
}

std::string stored_reading_tail(const StoredReading& r) {
    std::string out;
    append_tail(out, r);
    return out;
}

Result<StoredReading> parse_stored_reading(std::string_view text) {
    // The form this build writes is read directly; anything else by the DOM parser.
    std::string_view rest = text;
    // Only the copy `rest` is consumed, so a failure at any point below still leaves `text` whole
    // for the second attempt.
    if (take(rest, "{\"file\":")) {
        if (auto file = take_plain_json(rest)) {
            StoredReading plain;
            if (take_plain_tail(rest, plain)) {
                plain.file = std::move(*file);
                return plain;
            }
        }
    }
    // The arguments mean no callback and no exceptions: a syntax error gives a discarded value,
    // tested next.
    auto j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return fail(ErrorKind::invalid, "reading: not a JSON object");
    auto file = j.find("file");
    if (file == j.end())
        return fail(ErrorKind::invalid, "reading: missing file");
    auto reading = file_reading_from_json(*file);
    if (!reading)
        return fail(reading.error());
    StoredReading out;
    out.file = std::move(*reading);
    auto bad = [] { return fail(ErrorKind::invalid, "reading: wrong type"); };
    // A missing nfo leaves the signature empty, but a null one is an error, unlike the members
    // below, where null counts as absent.
    if (auto it = j.find("nfo"); it != j.end()) {
        if (!it->is_string())
            return bad();
        out.nfo = it->get<std::string>();
    }
    if (auto it = j.find("nfoId"); it != j.end() && !it->is_null()) {
        // A negative or fractional id is refused here; ids of 19 or 20 digits that fit uint64_t,
        // which the direct route declines, are accepted.
        if (!it->is_number_unsigned())
            return bad();
        out.nfo_id = it->get<uint64_t>();
    }
    if (auto it = j.find("nfoKind"); it != j.end() && !it->is_null()) {
        auto kind = work_kind_from_json(*it);
        if (!kind)
            return fail(kind.error());
        out.nfo_kind = *kind;
    }
    if (auto it = j.find("nfoRead"); it != j.end() && !it->is_null()) {
        if (!it->is_number_integer())
            return bad();
        out.nfo_read = it->get<int64_t>();
    }
    if (auto it = j.find("subs"); it != j.end() && !it->is_null()) {
        if (!it->is_string())
            return bad();
        out.subs = it->get<std::string>();
    }
    return out;
}

// More forgiving than parse_stored_reading: a member of the wrong type is left unset instead of
// failing the whole result. Nothing is returned when the nfo key is not found or the tail does not
// parse.
std::optional<StoredNfo> parse_stored_nfo(std::string_view text) {
    auto tail = stored_tail_of(text);
    if (!tail)
        return std::nullopt;
    if (StoredReading plain; take_plain_tail(*tail, plain))
        return StoredNfo{std::move(plain.nfo), plain.nfo_id, plain.nfo_kind, plain.nfo_read};
    // Makes an object of the tail by putting "{" in place of its leading comma; the closing brace
    // is already the last character of a stored text.
    std::string object = "{";
    object.append(tail->substr(1));
    auto j = Json::parse(object, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    StoredNfo out;
    if (auto it = j.find("nfo"); it != j.end() && it->is_string())
        out.signature = it->get<std::string>();
    if (auto it = j.find("nfoId"); it != j.end() && it->is_number_unsigned())
        out.id = it->get<uint64_t>();
    if (auto it = j.find("nfoKind"); it != j.end()) {
        if (auto kind = work_kind_from_json(*it))
            out.kind = *kind;
    }
    if (auto it = j.find("nfoRead"); it != j.end() && it->is_number_integer())
        out.read_version = it->get<int64_t>();
    return out;
}

// The result points into `text` and is valid only as long as the caller keeps that text.
std::optional<std::string_view> stored_tail_of(std::string_view text) {
    const auto at = text.find(kTailKey);
    if (at == std::string_view::npos)
        return std::nullopt;
    return text.substr(at);
}

// Searches only the tail, so the content of the "file" member cannot affect the answer.
bool stored_nfo_asked(std::string_view text) {
    const auto tail = stored_tail_of(text);
    return tail && tail->find(kNfoReadKey) != std::string_view::npos;
}

std::optional<bool> stored_looks_tv(std::string_view text) {
    const auto at = text.find(kLooksTvKey);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view value = text.substr(at + kLooksTvKey.size());
    if (take(value, "true"))
        return true;
    if (take(value, "false"))
        return false;
    // The key is there but its value is not directly true or false, for instance after a space;
    // this counts as unknown, not as false.
    return std::nullopt;
}

}  // namespace velta

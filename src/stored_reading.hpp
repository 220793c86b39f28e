// The stored form of a file's reading, the `reading` column of the files
// table: the path reading, then the .nfo outcome and the sidecar paths. The
// one place that writes and reads that text; databases written by earlier
// builds read the same, so the form never changes.
//
//   {"file":<path reading>,"nfo":"<signature>","nfoId":<id>|null
//    [,"nfoKind":"tv"|"movie"][,"nfoRead":<version>][,"subs":"<a>|<b>"]}
#pragma once

#include "error.hpp"
#include "matching/path_reading.hpp"
#include "scan_types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velta {

struct StoredReading {
    FileReading file;
    std::string nfo;  // joined .nfo signature, "" when none
    std::optional<uint64_t> nfo_id;
    std::optional<WorkKind> nfo_kind;
    std::optional<int64_t> nfo_read;
    std::optional<std::string> subs;  // sidecar paths joined with "|"

    bool operator==(const StoredReading&) const = default;
};

std::string stored_reading_json(const StoredReading& r);
// What stored_reading_json writes after the "file" member, from ',"nfo":' to
// the closing brace (`r.file` is not used).
std::string stored_reading_tail(const StoredReading& r);

// Reads any JSON object with a "file" member; the form written above without
// building a DOM.
Result<StoredReading> parse_stored_reading(std::string_view text);
// Only the .nfo members of a stored reading, without reading the file reading.
std::optional<StoredNfo> parse_stored_nfo(std::string_view text);

// Views into a stored text as written above, for comparing it with what a
// scan finds now without reading it whole: the members after "file" (from
// ',"nfo":' to the end), nothing when there are none.
std::optional<std::string_view> stored_tail_of(std::string_view text);
// Whether the .nfo files were asked (the path named no id): "nfoRead" is there.
bool stored_nfo_asked(std::string_view text);
// The "looksTv" flag of the path reading; nothing when it is not there.
std::optional<bool> stored_looks_tv(std::string_view text);

}  // namespace velta

// The identities table: which TMDB film or series each file is, or that none
// was found, as of the file's size and modification time when identified.
#pragma once

#include "error.hpp"
#include "matching/path_reading.hpp"
#include "store.hpp"
#include "task.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velta::tmdb {

// Where an identity came from, in stored order of codes.
enum class IdentitySource {
    exact,   // an explicit id (a tag in a name, an .nfo file)
    search,  // chosen from a TMDB search
    manual,  // linked by the owner
    none,    // searched, nothing chosen
};

std::string_view source_text(IdentitySource source);
std::optional<IdentitySource> parse_source(std::string_view text);
std::string_view kind_text(WorkKind kind);

struct Identity {
    bool found = false;
    std::uint64_t tmdb_id = 0;  // meaningful when found
    std::string file_id;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t checked_at = 0;  // Unix ms
    std::optional<WorkKind> kind;
    IdentitySource source = IdentitySource::none;

    bool operator==(const Identity&) const = default;
};

// Deletes the identities of files no longer in the files table.
Task<Result<void>> forget_gone(const Store& store);
// The identities that still describe their file as it now is (same size and
// modification time). Rows with a source this program does not write are
// left out, so their files are identified again.
Task<Result<std::vector<Identity>>> current_identities(const Store& store);
// Writes the identities in one transaction. A stored manual identity is only
// replaced by another manual one, or once its file has changed.
Task<Result<void>> keep_identities(const Store& store, std::vector<Identity> identities);

}  // namespace velta::tmdb

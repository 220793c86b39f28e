// The identification job: gives every library file an identity (a TMDB film
// or series, or none found) from its explicit id, a known series, or a TMDB
// search by the names its path gives, and keeps it in the identities table.
#pragma once

#include "error.hpp"
#include "matching/path_reading.hpp"
#include "media_file.hpp"
#include "store.hpp"
#include "task.hpp"
#include "tmdb/client.hpp"
#include "tmdb/identities.hpp"
#include "tmdb/key.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velta::tmdb {

// Unix ms of the first TMDB request left unanswered since the service last
// answered. Set only while unset; any thread.
class StallTime {
  public:
    void set_once(std::int64_t at_ms);
    void clear();
    std::optional<std::int64_t> get() const;

  private:
    std::atomic<std::int64_t> at_{0};  // 0: not stalled
};

// An id written into a file name without a kind: tv when the file looks like
// an episode or belongs to a numbered series folder, else movie.
struct TaggedId {
    std::uint64_t id = 0;
    WorkKind kind = WorkKind::movie;
    bool operator==(const TaggedId&) const = default;
};
std::optional<TaggedId> tagged_of(const FileReading& file);

// Whether a current identity must be redone because the explicit id of the
// path disagrees with it. Manual identities never are.
bool outdated(const FileReading& file, const Identity& current);

// What a group of files is searched for.
struct Subject {
    WorkKind kind = WorkKind::movie;
    Reading reading;                 // the names a result must match
    std::vector<std::string> terms;  // one search per term, in order
    std::optional<std::uint16_t> year;
    bool operator==(const Subject&) const = default;
};
// The subject of the file at `rel` (relative to its root); nothing for a
// numbered file of a series folder, a name without letters or digits, or a
// series whose name has no year and came from the file name.
std::optional<Subject> subject_of(std::string_view rel, const FileReading& file);
// Files with equal keys share one search.
std::string subject_key(const Subject& subject);

// The series folder of an episode (or a numbered file of a series folder):
// its path and the series names, joined by NUL characters. Nothing for films.
std::optional<std::string> series_of(const MediaFile& file);

// The reading an explicit id is checked against: the file's names, its
// transliterated names and the names of its folder.
Reading witness_of(std::string_view rel, const FileReading& file);

// A search row that passed the name (and year) test.
struct Candidate {
    std::uint64_t id = 0;
    std::optional<std::uint16_t> year;
};
// One id when all candidates agree, or when exactly one id has the wanted
// year; nothing otherwise.
std::optional<std::uint64_t> choose(const std::vector<Candidate>& candidates,
                                    std::optional<std::uint16_t> year);

// What a run works with; the shelf owns the stall time and the stop flags.
struct IdentifyContext {
    Store store;
    FilesSnapshot files;
    TmdbKey key;
    std::shared_ptr<TmdbHttp> http;
    StallTime* stall = nullptr;
    // Either flag set ends the run before the next file.
    std::array<const std::atomic<bool>*, 2> stop{};
};

struct RunOutcome {
    enum class End {
        finished,     // every pending file was handled (or none was pending)
        stopped,      // a stop flag was set
        unavailable,  // TMDB did not answer; the stall time is set
        refused,      // TMDB refused the key; it is marked refused
    };
    End end = End::finished;
    std::size_t kept = 0;      // identities written
    std::size_t requests = 0;  // TMDB requests made
};

// One run over the pending files, in library order, one request at a time.
// Without a usable key only files with an id and a kind in their path are
// identified. Fails with the store's error text; identities written before
// stay.
Task<Result<RunOutcome>> run_identification(IdentifyContext ctx);

}  // namespace velta::tmdb

// The owner-facing side of identification: the TMDB client state shared by
// the process, the key given at start, how far identification has come, the
// owner's manual links, and the identified titles the library lists. It also
// runs the identification round, kicked by every library reload and every
// change of the key.
#pragma once

#include "error.hpp"
#include "file_index.hpp"
#include "matching/path_reading.hpp"
#include "rounds.hpp"
#include "runtime.hpp"
#include "store.hpp"
#include "task.hpp"
#include "tmdb/client.hpp"
#include "tmdb/identify.hpp"
#include "tmdb/key.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velta::tmdb {

// A work named by a TMDB web address.
struct LinkTarget {
    WorkKind kind = WorkKind::movie;
    std::uint64_t id = 0;
    bool operator==(const LinkTarget&) const = default;
};

// Reads a pasted address of the public TMDB web site: optionally a scheme
// and "www.", the host, an optional language segment ("ru", "en-US"), then
// "movie/" or "tv/" and 1 to 9 digits, ending there or at "-", "/", "?" or
// "#". Case does not matter. Texts over 500 bytes are refused unread.
std::optional<LinkTarget> parse_link(std::string_view text);

// An unidentified file, or one entry for all unidentified files of a series
// folder (the newest creates it).
struct Unidentified {
    std::string id;
    std::string name;  // the file name, without an extension of at most 4 characters
    std::optional<std::string> folder;
    std::optional<std::size_t> episodes;  // series folders only
    bool operator==(const Unidentified&) const = default;
};

struct ShelfStatus {
    KeyStatus key;
    std::uint64_t identified = 0;  // files whose current identity has a TMDB id
    std::uint64_t total = 0;       // files
    std::uint64_t pending = 0;     // files without a current identity
    std::optional<std::int64_t> stalled_at;
    // Newest first, at most kUnidentifiedEntries; unidentified_total tells
    // how many files there are in all.
    std::vector<Unidentified> unidentified;
    std::uint64_t unidentified_total = 0;  // files whose identity is "none"

    // {"key","identified","total","pending","stalled","stalledAt","unidentified","unidentifiedTotal"}
    std::string to_json() const;
};

// Entries of the unidentified list; a large library shows its newest ones.
inline constexpr std::size_t kUnidentifiedEntries = 200;

struct Linked {
    WorkKind kind = WorkKind::movie;
    std::uint64_t tmdb_id = 0;
    std::optional<std::uint16_t> year;
    std::optional<std::string> title;  // what TMDB calls the work, for the owner page
    bool operator==(const Linked&) const = default;

    // {"kind","tmdbId"[,"year"][,"title"]}
    std::string to_json() const;
};

enum class LinkError {
    not_found,    // no such file in the library
    bad_link,     // not a TMDB address, or TMDB has no such work
    no_key,       // no usable key
    unreachable,  // TMDB did not answer
    bad_key,      // TMDB refused the key (it is now marked refused)
};
using LinkAnswer = std::variant<Linked, LinkError>;

enum class KeyError {
    bad_key,      // not a key, or TMDB refused it
    unreachable,  // TMDB did not answer
};
using KeyAnswer = std::variant<KeyStatus, KeyError>;

enum class StartupOutcome { unchanged, seeded, replaced };

// One identified title of the library listing.
struct Title {
    WorkKind kind = WorkKind::movie;
    std::uint64_t tmdb_id = 0;
    std::int64_t added_at = 0;  // Unix ms: the first scan that saw its newest file
    bool operator==(const Title&) const = default;
};

class Shelf {
  public:
    // Builds the shared HTTP client for `tmdb_url` (failure: "http client: "
    // and the reason), starts the identification round on `ex` (its first
    // pass runs at once) and has every reload of `index` kick it. Register it
    // before the other reload listeners: identification goes first.
    static Result<std::shared_ptr<Shelf>> create(asio::any_io_executor ex, Store store,
                                                 std::shared_ptr<FileIndex> index,
                                                 std::string tmdb_url);

    Shelf(Store store, std::shared_ptr<FileIndex> index, std::shared_ptr<TmdbHttp> http);

    // Applies HOME_SERVER_TMDB_KEY (possibly empty). A stored key marked
    // refused is first stored again without the mark, so each start tries it
    // once more. A text that is not a key fails with the error line of the
    // start and stores nothing.
    Task<Result<StartupOutcome>> apply_startup(std::string env_key);

    Task<Result<ShelfStatus>> status() const;
    // One page of the identified titles, newest first.
    Task<Result<std::vector<Title>>> titles(std::uint32_t limit, std::uint32_t offset) const;
    // Links a file (for a series, every file of its series folder) to the work
    // a pasted address names, once TMDB has confirmed the work. Writes nothing
    // otherwise.
    Task<Result<LinkAnswer>> link(std::string file_id, std::string text);
    // Saves a key once TMDB has accepted it.
    Task<Result<KeyAnswer>> set_key(std::string text);
    // Deletes the stored key; the status after.
    Task<Result<KeyStatus>> clear_key();

    // A client for one use of the shared HTTP state.
    TmdbClient client_for(KeyForm key, bool interactive) const;
    // Since when TMDB has not answered; set and cleared by the round.
    StallTime& stall() { return stall_; }
    const RoundHandle& round() const { return *round_; }
    // Ends the round; a run in progress ends before its next file.
    Task<void> stop() const;

  private:
    Task<void> pass(const RoundHandle& round);
    // Kicks the identification round: the key it runs with changed.
    void key_changed() const;

    Store store_;
    std::shared_ptr<FileIndex> index_;
    std::shared_ptr<TmdbHttp> http_;
    TmdbKey key_;
    StallTime stall_;
    std::optional<RoundHandle> round_;
};

}  // namespace velta::tmdb

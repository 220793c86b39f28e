// From a device's request for a work to what it may play: the library files
// that answer the work and play on the device (probing missing ones briefly),
// and the signed sources and subtitle links handed out for them. No HTTP
// here; the device routes call it.
#pragma once

#include "error.hpp"
#include "matching/names.hpp"
#include "media_file.hpp"
#include "playability.hpp"
#include "probe_parse.hpp"
#include "subs/listing.hpp"
#include "task.hpp"

#include <source_protocol/wire.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velta {

class ProbeService;

// Files considered for one work, after the library's matching order.
inline constexpr std::size_t kMaxCandidates = 12;
// How long one search may wait for on-demand probes, from its start.
inline constexpr std::chrono::milliseconds kSearchDeadline{9000};
// Largest difference between a film's runtime and a file's duration when the
// file's name gives nothing better to go by.
inline constexpr double kLengthSlackSec = 480.0;
// Lifetime of the signed links of a resolve answer.
inline constexpr int64_t kLinkLifetimeSec = 21600;

// A library file that answers the work, with its probe.
struct Candidate {
    MediaFile file;
    ProbeInfo probe;
};

// Where a search gets probes.
struct ProbeSource {
    // The stored probe while the file is unchanged; nothing without one.
    std::function<Task<Result<std::optional<ProbeInfo>>>(const MediaFile&)> stored;
    // The stored probe, else one made now. It is abandoned (cancelled) at the
    // search's deadline.
    std::function<Task<Result<ProbeInfo>>(const MediaFile&)> probe;
};

// The service's stored probes and on-demand runs of `ffprobe`.
ProbeSource probe_source(std::shared_ptr<ProbeService> service, std::filesystem::path ffprobe);

struct SearchLimits {
    std::chrono::milliseconds deadline = kSearchDeadline;
    // The steady clock; tests move time on their own.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// The files of `files` that answer `query` and play for `profile` (nothing:
// the default profile), in find_work's order with the probed ones first, at
// most kMaxCandidates of them. With `probe_missing`, files without a stored
// probe are probed now, all at once, until the deadline; a probe that fails
// or is not done by then drops its file. Without it they are dropped. A film
// read from a name without years is kept only when its duration is within
// kLengthSlackSec of the query's runtime. Fails only when a stored probe
// cannot be read.
Task<Result<std::vector<Candidate>>> playable(std::shared_ptr<const std::vector<MediaFile>> files,
                                              WorkQuery query,
                                              std::optional<DecoderProfile> profile,
                                              bool probe_missing, ProbeSource probes,
                                              SearchLimits limits = {});

// What signed links are made of.
struct LinkSigner {
    std::string base;         // "http://host:port", no trailing "/"
    std::string_view secret;  // the URL-signing key's bytes
    int64_t now_ms = 0;

    // Seconds since the epoch until which the links work: now + six hours.
    int64_t exp() const;
    // base + path + "?exp=" + exp + "&sig=" + the signature of `resource`.
    std::string url(std::string_view path, std::string_view resource) const;
};

// RFC 3339 date-time in UTC with whole seconds ("2026-12-25T18:00:00Z");
// "" for a time that has no four-digit year.
std::string rfc3339_utc(int64_t seconds);

// One source per candidate that plays directly (the file itself) or else
// through HLS (with the remux's audio track), sorted stably: higher quality
// first, direct before HLS at equal quality, then smaller files first.
// `ui_lang` is the preferred audio language.
std::vector<source_protocol::SourceItem> build_resolved_sources(
    const LinkSigner& links, const std::vector<Candidate>& candidates,
    const std::optional<DecoderProfile>& profile, std::string_view ui_lang);

// The listed subtitles with signed WebVTT links.
std::vector<source_protocol::SubtitleItem> subtitle_items(
    const LinkSigner& links, const std::vector<subs::ListedSubtitle>& listed);

}  // namespace velta

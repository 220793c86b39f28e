/*
 * Turns a work query into playable files and those into signed links. playable matches the
 * library, gathers stored probes, runs the missing ones in parallel against one deadline, and
 * filters by playability and length. Its candidates go to build_resolved_sources, which picks
 * direct play or HLS for a file and sorts the outcome. The parallel probes report through a shared
 * OnDemand block, which outlives the search if a probe is late. The links and the expiry written
 * beside them come from the same LinkSigner time, so they agree.
 */
#include "resolve.hpp"

#include "event.hpp"
#include "probe_service.hpp"

#include <source_protocol/sign.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <utility>

namespace velta {
namespace {

using Clock = std::chrono::steady_clock;
using source_protocol::SourceItem;

// The on-demand probes of one search: each slot filled when its probe
// succeeded in time.
struct OnDemand {
    // Guards results, which probes on different strands write and the search reads, possibly while
    // a late probe is still finishing.
    std::mutex mutex;
    std::vector<std::optional<ProbeInfo>> results;
    std::atomic<size_t> left{0};
    Event done;
};

// Takes its arguments by value: the search may stop waiting and return while this coroutine still
// runs, so references into the search would dangle.
Task<void> probe_in_time(std::shared_ptr<OnDemand> state, size_t at, ProbeSource probes,
                         MediaFile file, Clock::duration wait) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto probing = probes.probe(file);
    auto expiry = timer.async_wait(asio::use_awaitable);
    // The first of the two to finish cancels the other. Index 0 holds the probe's result and index
    // 1 means the timer won; a timeout and a failed probe both leave the slot empty.
    auto outcome = co_await (std::move(probing) || std::move(expiry));
    if (auto* probed = std::get_if<0>(&outcome); probed && *probed) {
        const std::lock_guard lock(state->mutex);
        state->results[at] = std::move(**probed);
    }
}

// An unknown runtime or duration counts as no match. For a runtime of 120 minutes the wanted
// length is 7200 seconds, so durations from 6720 to 7680 seconds pass, both ends included.
bool within_length(const WorkQuery& query, const ProbeInfo& probe) {
    if (!query.runtime || !probe.duration_sec)
        return false;
    const double wanted = static_cast<double>(*query.runtime) * 60.0;
    return std::abs(wanted - *probe.duration_sec) <= kLengthSlackSec;
}

// The larger of the height and the width's 16:9 height; 0 without a video.
uint32_t quality_of(const ProbeInfo& probe) {
    if (!probe.video)
        return 0;
    // Wide films are cropped in height, so the width decides for them: 1920x800 gives 1920 * 9 /
    // 16 = 1080, which beats 800. A missing width or height counts as 0.
    const double from_width = std::round(probe.video->width.value_or(0) * 9.0 / 16.0);
    return std::max(probe.video->height.value_or(0), static_cast<uint32_t>(from_width));
}

bool is_hls(const SourceItem& s) {
    return s.protocol == "hls";
}

}  // namespace

ProbeSource probe_source(std::shared_ptr<ProbeService> service, std::filesystem::path ffprobe) {
    ProbeSource source;
    // Both functions hold the service, so the source stays usable after the caller drops its own
    // pointer.
    source.stored = [service](const MediaFile& file) { return service->cached(file); };
    source.probe = [service, ffprobe = std::move(ffprobe)](const MediaFile& file) {
        return service->info(file, ffprobe);
    };
    return source;
}

Task<Result<std::vector<Candidate>>> playable(std::shared_ptr<const std::vector<MediaFile>> files,
                                              WorkQuery query,
                                              std::optional<DecoderProfile> profile,
                                              bool probe_missing, ProbeSource probes,
                                              SearchLimits limits) {
    const std::function<Clock::time_point()> clock =
        limits.clock ? limits.clock : [] { return Clock::now(); };
    // One deadline for the whole search, fixed before matching, so time spent reading stored
    // probes shortens the time left for new ones.
    const Clock::time_point deadline = clock() + limits.deadline;

    // The slots below point into this list; the files parameter keeps it alive until the coroutine
    // ends.
    const std::vector<MediaFile>& all = *files;
    const ReadingAt reading_at = [&all](size_t i) -> const FileReading& { return all[i].reading; };
    const std::vector<size_t> found = find_work(all.size(), reading_at, query);

    struct Slot {
        const MediaFile* file;
        std::optional<ProbeInfo> probe;
    };
    std::vector<Slot> slots;
    for (size_t i : found) {
        // The limit counts slots, not matches: with probe_missing off, a file without a stored
        // probe is skipped and takes no place among the twelve.
        if (slots.size() == kMaxCandidates)
            break;
        auto stored = co_await probes.stored(all[i]);
        if (!stored)
            co_return fail(stored.error().context("stored probe of " + all[i].id));
        if (!*stored && !probe_missing)
            continue;
        slots.push_back({&all[i], std::move(*stored)});
    }
    // Stable, so the matching order survives within the probed files and within the unprobed ones.
    std::stable_partition(slots.begin(), slots.end(),
                          [](const Slot& s) { return s.probe.has_value(); });

    // Every missing probe at once, each abandoned at the deadline.
    std::vector<size_t> started;
    std::vector<Clock::duration> waits;
    for (size_t at = 0; at < slots.size(); ++at) {
        if (slots[at].probe)
            continue;
        // Measured anew for each slot, so a probe gets only what remains. Once nothing remains the
        // loop ends, and the slots left without a probe are dropped by the filter below.
        const Clock::duration wait = deadline - clock();
        if (wait <= Clock::duration::zero())
            break;
        started.push_back(at);
        waits.push_back(wait);
    }
    auto on_demand = std::make_shared<OnDemand>();
    on_demand->results.resize(slots.size());
    // Set before the first spawn: a probe that finished early would otherwise count down from the
    // wrong number and set done too soon or not at all.
    on_demand->left = started.size();
    const auto executor = co_await asio::this_coro::executor;
    for (size_t k = 0; k < started.size(); ++k) {
        // Runs when a probe ends, even by an exception, which it ignores; a throwing probe
        // therefore still counts down and just leaves its slot empty.
        auto finished = [on_demand](std::exception_ptr) {
            if (--on_demand->left == 0)
                on_demand->done.set();
        };
        // Each on a strand: it races the probe against its timer.
        asio::co_spawn(
            asio::make_strand(executor),
            probe_in_time(on_demand, started[k], probes, *slots[started[k]].file, waits[k]),
            std::move(finished));
    }
    // With nothing started no handler would set done, and the wait would last until the deadline.
    if (!started.empty()) {
        // The cast drops the fraction of a millisecond and the extra one makes up for it: 8999.6
        // ms left becomes 8999, then 9000.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock());
        co_await on_demand->done.wait_for(wait + std::chrono::milliseconds(1));
        // Needed even after the wait, which may have timed out with probes still writing their
        // slots.
        const std::lock_guard lock(on_demand->mutex);
        for (size_t at : started)
            slots[at].probe = std::move(on_demand->results[at]);
    }

    const DecoderProfile* device = profile ? &*profile : nullptr;
    std::vector<Candidate> kept;
    for (Slot& slot : slots) {
        if (!slot.probe || !plays_here(*slot.probe, device))
            continue;
        // The length is compared only for readings that call for it; other matches are kept
        // whatever their duration.
        if (needs_length_check(slot.file->reading, query) && !within_length(query, *slot.probe))
            continue;
        kept.push_back({*slot.file, std::move(*slot.probe)});
    }
    co_return kept;
}

int64_t LinkSigner::exp() const {
    // Whole seconds, rounded down: 1,700,000,000,500 ms gives 1,700,000,000, and the lifetime
    // makes it 1,700,021,600.
    return now_ms / 1000 + kLinkLifetimeSec;
}

// The signature is made from the resource and the expiry, not from the path. Whoever checks a link
// must use the same resource string, such as "hls:" plus the id for a playlist.
std::string LinkSigner::url(std::string_view path, std::string_view resource) const {
    const int64_t until = exp();
    return base + std::string(path) + "?exp=" + std::to_string(until) +
           "&sig=" + source_protocol::sign_url(secret, resource, until);
}

std::string rfc3339_utc(int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    // tm_year counts from 1900. The range check keeps the year at four digits, which the format
    // needs; 0 seconds gives "1970-01-01T00:00:00Z".
    if (::gmtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999)
        return "";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::vector<SourceItem> build_resolved_sources(const LinkSigner& links,
                                               const std::vector<Candidate>& candidates,
                                               const std::optional<DecoderProfile>& profile,
                                               std::string_view ui_lang) {
    const DecoderProfile* device = profile ? &*profile : nullptr;
    const std::optional<std::string_view> lang =
        ui_lang.empty() ? std::nullopt : std::optional<std::string_view>(ui_lang);
    const std::string expires_at = rfc3339_utc(links.exp());

    std::vector<SourceItem> sources;
    for (const Candidate& c : candidates) {
        const ProbeInfo& probe = c.probe;
        SourceItem s;
        s.id = c.file.id;
        // Direct play is tried first, so a file that could do both is handed out as itself and not
        // remuxed.
        if (plays_direct(probe, device, lang)) {
            s.url = links.url("/api/v1/file/" + c.file.id, c.file.id);
            s.protocol = probe.container == Container::webm ? "webm" : "mp4";
        } else if (plays_remuxed(probe, device)) {
            s.url = links.url("/api/v1/hls/" + c.file.id + "/master.m3u8", "hls:" + c.file.id);
            // Appended with "&" because the signed link already has a query; the track number is
            // not part of what was signed.
            if (auto audio = remux_audio_choice(probe, lang))
                s.url += "&audio=" + std::to_string(audio->index);
            s.protocol = "hls";
        } else {
            // A candidate that plays neither way gives no source, so the answer can be shorter
            // than the candidate list.
            continue;
        }
        const std::string container(container_name(probe.container));
        const uint32_t quality = quality_of(probe);
        if (quality != 0)
            s.quality = quality;
        s.label = quality != 0 ? std::to_string(quality) + "p · " + container : container;
        s.size = c.file.size;
        s.duration_sec = probe.duration_sec;
        SourceDescription described = describe_source(probe);
        if (!described.chapters.empty())
            s.chapters = std::move(described.chapters);
        s.container = container;
        if (probe.video)
            s.video_codec = probe.video->codec;
        if (!described.audio_summary.empty())
            s.audio = std::move(described.audio_summary);
        s.expires_at = expires_at;
        sources.push_back(std::move(s));
    }
    // A missing quality sorts as 0, thus last. A 1080 HLS source comes before a 720 direct one,
    // but after a 1080 direct one.
    std::stable_sort(sources.begin(), sources.end(), [](const SourceItem& a, const SourceItem& b) {
        const uint32_t qa = a.quality.value_or(0), qb = b.quality.value_or(0);
        if (qa != qb)
            return qa > qb;
        if (is_hls(a) != is_hls(b))
            return !is_hls(a);
        return a.size < b.size;
    });
    return sources;
}

std::vector<source_protocol::SubtitleItem> subtitle_items(
    const LinkSigner& links, const std::vector<subs::ListedSubtitle>& listed) {
    std::vector<source_protocol::SubtitleItem> items;
    items.reserve(listed.size());
    for (const subs::ListedSubtitle& sub : listed)
        items.push_back({sub.id, sub.language, sub.label,
                         links.url("/api/v1/subtitle/" + sub.id, sub.id), "vtt"});
    return items;
}

}  // namespace velta

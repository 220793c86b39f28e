/*
 * Follows media files from a path search to the signed sources a player receives. Hand-made probe
 * results go through build_resolved_sources, which picks a protocol, signs a URL, labels and
 * sorts; the links are then checked with routes::verify_signed_query under the same secret, so
 * signing and verifying are tested as a pair. The Playable fixture covers the earlier search step
 * with a fake ProbeSource whose answers, delays and failures are set per file id. Link times rest
 * on kNowMs, while the search tests use real timers unless they replace the clock.
 */
#include "resolve.hpp"

#include "routes/answers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io_threads.hpp"
#include "run_task.hpp"

namespace velta::resolve_test {
namespace {

using namespace std::chrono_literals;
using source_protocol::SourceItem;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
// 2026-12-25T12:00:00.123Z: links then work until 18:00:00.
constexpr int64_t kNowMs = 1'798'200'000'123;

AudioTrack track(std::string codec, std::optional<std::string> lang = std::nullopt,
                 std::optional<uint32_t> channels = 2, bool is_default = false) {
    return AudioTrack{std::move(codec), std::move(lang), channels, is_default};
}

// Takes width before height, while VideoTrack is filled height first; keep the two orders apart
// when editing.
ProbeInfo probe(Container container, std::string video, std::optional<uint32_t> width,
                std::optional<uint32_t> height, std::vector<AudioTrack> audio) {
    ProbeInfo p;
    p.container = container;
    p.video = VideoTrack{std::move(video), height, width, 8, std::nullopt, 24.0};
    p.audio = std::move(audio);
    return p;
}

ProbeInfo mp4_720() {
    return probe(Container::mp4, "h264", 1280, 720, {track("aac")});
}

// `reading` is derived from `rel`, so the search tests set title, year and id tag through the path
// alone; nothing is created on disk.
MediaFile media_file(std::string id, std::string rel, uint64_t size = 1000) {
    MediaFile f;
    f.id = std::move(id);
    f.root = "/media";
    f.rel = std::move(rel);
    f.size = size;
    f.reading = read_path(f.rel);
    return f;
}

// The path ends in .mkv whatever the probe says, so tests expecting "mp4" or "webm" also show that
// the container is taken from the probe.
Candidate candidate(std::string id, ProbeInfo p, uint64_t size = 1000) {
    return {media_file(std::move(id), "Films/Film.mkv", size), std::move(p)};
}

// The clock stands still at kNowMs, so `exp` is a constant: 1'798'200'000 + 21'600 =
// 1'798'221'600, with the 123 ms dropped.
LinkSigner signer() {
    return {"http://tv.lan:8080", kSecret, kNowMs};
}

// Whether the signed URL's query verifies for `resource` at `now_ms`:
// 0 when it does, else the refusal's status.
unsigned link_status(const std::string& url, const std::string& resource, int64_t now_ms) {
    // Leaves the query alone. Without a '?' in the URL, npos + 1 wraps to 0 and the whole text is
    // passed on.
    const std::string query = url.substr(url.find('?') + 1);
    auto refused = routes::verify_signed_query(kSecret, resource, query, now_ms);
    return refused ? refused->status : 0;
}

// Added to kNowMs this gives a moment 123 ms past `exp`, because `exp` is cut to whole seconds.
constexpr int64_t kSixHoursMs = 6 * 3600 * 1000;

// A 1920x800 picture counts as 1080p despite its 800 lines. Three-letter track languages come out
// as two letters ("eng" as "en") and six channels as "5.1".
TEST(BuildResolvedSources, WideFilmInMkvStreamsAsHls) {
    ProbeInfo film = probe(Container::mkv, "h264", 1920, 800,
                           {track("eac3", "eng", 6, true), track("aac", "rus", 2)});
    film.duration_sec = 5400.5;
    const auto sources =
        build_resolved_sources(signer(), {candidate("a1", film, 7'000'000'000)}, std::nullopt, "");
    ASSERT_EQ(sources.size(), 1u);
    const SourceItem& s = sources[0];
    const std::string prefix = "http://tv.lan:8080/api/v1/hls/a1/master.m3u8?exp=1798221600&sig=";
    ASSERT_EQ(s.url.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(s.url.ends_with("&audio=0")) << s.url;
    EXPECT_EQ(s.protocol, "hls");
    EXPECT_EQ(s.quality, 1080u);
    EXPECT_EQ(s.label, "1080p · mkv");
    EXPECT_EQ(s.size, 7'000'000'000u);
    EXPECT_EQ(s.duration_sec, 5400.5);
    EXPECT_EQ(s.container, "mkv");
    EXPECT_EQ(s.video_codec, "h264");
    EXPECT_EQ(s.audio, "EAC3 · en · 5.1 / AAC · ru · 2.0");
    EXPECT_EQ(s.chapters, std::nullopt);
    EXPECT_EQ(s.expires_at, "2026-12-25T18:00:00Z");
    EXPECT_FALSE(s.meta);
}

TEST(BuildResolvedSources, DirectLinksAndProtocols) {
    ProbeInfo webm = probe(Container::webm, "vp9", 3840, 1600, {track("opus")});
    // Video codecs, audio codecs and containers that the player decodes. All three parts of the
    // webm file are listed, so it is linked directly, and as 2160p it sorts ahead of the 720p mp4
    // given before it.
    const DecoderProfile vp9{{"vp9", "h264"}, {"opus", "aac"}, {"webm", "mp4"}};
    const auto sources = build_resolved_sources(
        signer(), {candidate("f1", mp4_720()), candidate("w1", webm)}, vp9, "");
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].id, "w1");
    EXPECT_EQ(sources[0].protocol, "webm");
    EXPECT_EQ(sources[0].label, "2160p · webm");
    EXPECT_EQ(sources[1].id, "f1");
    EXPECT_EQ(sources[1].protocol, "mp4");
    EXPECT_EQ(sources[1].url.substr(0, sources[1].url.find("&sig=")),
              "http://tv.lan:8080/api/v1/file/f1?exp=1798221600");
    EXPECT_EQ(sources[1].url.find("audio="), std::string::npos);
}

// Expiry is exclusive: one millisecond before `exp` the link works, and at 1'798'221'600'000 it
// answers 410. A wrong resource answers 403 instead, because the signature covers the resource
// name.
TEST(BuildResolvedSources, LinksVerifyForSixHoursThen410) {
    const auto sources = build_resolved_sources(
        signer(),
        {candidate("d1", mp4_720()),
         candidate("h1", probe(Container::mkv, "h264", 1280, 720, {track("aac")}))},
        std::nullopt, "");
    ASSERT_EQ(sources.size(), 2u);
    ASSERT_EQ(sources[1].protocol, "hls");
    struct Case {
        std::string url, resource;
    };
    const Case cases[] = {
        {sources[0].url, "d1"},
        {sources[1].url, "hls:h1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(link_status(c.url, c.resource, kNowMs), 0u) << c.url;
        // exp is 18:00:00 and the clock stood at 12:00:00.123.
        EXPECT_EQ(link_status(c.url, c.resource, 1'798'221'599'999), 0u) << c.url;
        EXPECT_EQ(link_status(c.url, c.resource, 1'798'221'600'000), 410u) << c.url;
        EXPECT_EQ(link_status(c.url, "other", kNowMs), 403u) << c.url;
    }
    EXPECT_EQ(link_status(sources[1].url, "h1", kNowMs), 403u) << "hls links sign hls:<id>";
}

// Quality leads, so the 2160p file is first even as hls. Within 1080p direct files precede hls,
// though the hls one is smaller (500 against 800). Then the smaller size wins, 800 before 900, and
// the two files of 800 keep their input order, which an unstable sort could break. The avi is left
// out entirely.
TEST(BuildResolvedSources, SortsByQualityThenDirectThenSize) {
    const ProbeInfo mkv_1080 = probe(Container::mkv, "h264", 1920, 1080, {track("aac")});
    const ProbeInfo mp4_1080 = probe(Container::mp4, "h264", 1920, 1080, {track("aac")});
    const ProbeInfo mkv_2160 = probe(Container::mkv, "h264", 3840, 2160, {track("aac")});
    const ProbeInfo avi = probe(Container::avi, "mpeg4", 1920, 1080, {track("mp3")});
    const std::vector<Candidate> candidates = {
        candidate("hls-1080-small", mkv_1080, 500),    candidate("direct-1080-big", mp4_1080, 900),
        candidate("direct-720", mp4_720(), 100),       candidate("never", avi, 1),
        candidate("hls-2160", mkv_2160, 5000),         candidate("direct-1080-mid", mp4_1080, 800),
        candidate("direct-1080-mid-2", mp4_1080, 800),
    };
    const auto sources = build_resolved_sources(signer(), candidates, std::nullopt, "");
    std::vector<std::string> order;
    for (const auto& s : sources)
        order.push_back(s.id);
    const std::vector<std::string> expected = {"hls-2160",          "direct-1080-mid",
                                               "direct-1080-mid-2", "direct-1080-big",
                                               "hls-1080-small",    "direct-720"};
    EXPECT_EQ(order, expected);
}

// For "en" the default track already fits, so the mp4 is linked directly. For "ru-RU" the language
// part matches "rus", which is track 1 and not the default, so the same file goes out as hls with
// audio=1.
TEST(BuildResolvedSources, PreferredLanguageTakesTheRemuxWithItsTrack) {
    const ProbeInfo two = probe(Container::mp4, "h264", 1280, 720,
                                {track("aac", "eng", 2, true), track("aac", "rus", 2)});
    const auto english =
        build_resolved_sources(signer(), {candidate("x", two)}, std::nullopt, "en");
    ASSERT_EQ(english.size(), 1u);
    EXPECT_EQ(english[0].protocol, "mp4");
    const auto russian =
        build_resolved_sources(signer(), {candidate("x", two)}, std::nullopt, "ru-RU");
    ASSERT_EQ(russian.size(), 1u);
    EXPECT_EQ(russian[0].protocol, "hls");
    EXPECT_TRUE(russian[0].url.ends_with("&audio=1")) << russian[0].url;
}

// Fields without a value must leave their key out of the JSON rather than write null. What remains
// is id, url, protocol, label, size, container and expiresAt.
TEST(BuildResolvedSources, UnknownSizeAndNothingOptionalKeepsTheSevenKeys) {
    ProbeInfo bare = probe(Container::mp4, "h264", std::nullopt, std::nullopt, {track("aac")});
    bare.audio[0].channels = std::nullopt;
    auto sources = build_resolved_sources(signer(), {candidate("b", bare, 42)}, std::nullopt, "");
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].quality, std::nullopt);
    EXPECT_EQ(sources[0].label, "mp4");
    sources[0].url = "U";
    sources[0].video_codec.reset();
    sources[0].audio.reset();
    EXPECT_EQ(sources[0].to_json(),
              R"({"id":"b","url":"U","protocol":"mp4","label":"mp4","size":42,)"
              R"("container":"mp4","expiresAt":"2026-12-25T18:00:00Z"})");
}

// Three limits decide on credits, with rows on both sides of each: the last chapter lasts at most
// 180 s, ends at most 5 s before the file does, and the file is longer than 600 s. For example,
// 2700 - 2694 = 6 misses the second limit, so the kind stays "chapter".
TEST(BuildResolvedSources, LastShortChapterAtTheEndOfALongFileIsCredits) {
    struct Case {
        const char* what;
        double duration;
        int64_t last_start, last_end;
        const char* last_kind;
    };
    const Case cases[] = {
        {"last two minutes of 45", 2700, 2580, 2700, "credits"},
        {"ends 5 s early", 2700, 2580, 2695, "credits"},
        {"ends 6 s early", 2700, 2580, 2694, "chapter"},
        {"lasts 180 s", 2700, 2520, 2700, "credits"},
        {"lasts 181 s", 2700, 2519, 2700, "chapter"},
        {"600 s file", 600, 500, 600, "chapter"},
        {"601 s file", 601, 500, 601, "credits"},
    };
    for (const Case& c : cases) {
        ProbeInfo p = mp4_720();
        p.duration_sec = c.duration;
        p.chapters = {{0, 60, "Opening"},
                      {60, c.last_start, "Chapter 2"},
                      {c.last_start, c.last_end, "Chapter 3"}};
        const auto sources =
            build_resolved_sources(signer(), {candidate("c", p)}, std::nullopt, "");
        ASSERT_EQ(sources.size(), 1u);
        ASSERT_TRUE(sources[0].chapters) << c.what;
        const auto& chapters = *sources[0].chapters;
        ASSERT_EQ(chapters.size(), 3u) << c.what;
        EXPECT_EQ(chapters[0].kind, "intro") << c.what;
        EXPECT_EQ(chapters[1].kind, "chapter") << c.what;
        EXPECT_EQ(chapters[2].kind, c.last_kind) << c.what;
        EXPECT_EQ(chapters[2].title, "Chapter 3") << c.what;
    }
}

// The rows include the epoch, the leap day of a century year divisible by 400, and the last second
// whose year fits in four digits.
TEST(Rfc3339Utc, Table) {
    struct Case {
        int64_t seconds;
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1'798'221'600, "2026-12-25T18:00:00Z"},
        {951'782'400, "2000-02-29T00:00:00Z"},
        {253'402'300'799, "9999-12-31T23:59:59Z"},
        {253'402'300'800, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rfc3339_utc(c.seconds), c.text) << c.seconds;
}

TEST(SubtitleItems, SignedWebVttLinks) {
    const std::vector<subs::ListedSubtitle> listed = {
        {"s-0123456789abcdef-0", "en", "English", std::nullopt},
        {"e-0123456789abcdef-3", "und", "Субтитры 1", "Commentary"},
    };
    const auto items = subtitle_items(signer(), listed);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].id, "e-0123456789abcdef-3");
    EXPECT_EQ(items[1].lang, "und");
    EXPECT_EQ(items[1].label, "Субтитры 1");
    EXPECT_EQ(items[1].format, "vtt");
    for (const auto& item : items) {
        EXPECT_EQ(item.url.substr(0, item.url.find("&sig=")),
                  "http://tv.lan:8080/api/v1/subtitle/" + item.id + "?exp=1798221600");
        // Six hours after kNowMs is 123 ms past `exp`, so taking off 124 gives 1'798'221'599'999,
        // the last millisecond at which the link works.
        EXPECT_EQ(link_status(item.url, item.id, kNowMs + kSixHoursMs - 124), 0u);
        EXPECT_EQ(link_status(item.url, item.id, kNowMs + kSixHoursMs), 410u);
    }
}

// ---- playable, over hand-made files and a fake probe source

enum class Probe { stored, probes, slow, fails, hangs };

// Runs playable() over files_, with the behaviour given to each id in how_. Add the files before
// the search starts, since the probe tasks read both maps without a lock.
class Playable : public ::testing::Test {
  protected:
    // A file whose path reads as `rel`, with its probe behaviour.
    void add(std::string id, std::string rel, Probe how, ProbeInfo info = mp4_720()) {
        files_->push_back(media_file(id, std::move(rel)));
        how_[id] = how;
        info_[id] = std::move(info);
    }

    // The lambdas capture `this` and the coroutines hold the file by reference, so fixture,
    // ProbeSource and file must outlive the running tasks. An id that was never added makes at()
    // throw.
    ProbeSource source() {
        ProbeSource s;
        // A successful result holding nullopt means that no probe is stored yet; an error means
        // that the store itself failed, and ends the search.
        s.stored = [this](const MediaFile& f) -> Task<Result<std::optional<ProbeInfo>>> {
            if (how_.at(f.id) == Probe::stored)
                co_return std::optional<ProbeInfo>(info_.at(f.id));
            co_return std::optional<ProbeInfo>();
        };
        s.probe = [this](const MediaFile& f) -> Task<Result<ProbeInfo>> {
            ++probe_calls_;
            switch (how_.at(f.id)) {
                case Probe::stored:
                case Probe::probes:
                    co_return info_.at(f.id);
                case Probe::fails:
                    co_return fail("ffprobe failed: broken");
                case Probe::slow: {
                    // Suspends rather than sleeps, so other probes can go on even on the same
                    // thread; MissingProbesRunTogether depends on this.
                    asio::steady_timer a_while(co_await asio::this_coro::executor, 200ms);
                    co_await a_while.async_wait(asio::use_awaitable);
                    co_return info_.at(f.id);
                }
                case Probe::hangs:
                    break;
            }
            // Reached by `hangs` alone. An hour is far beyond the deadlines used here, so the
            // search has to give up on this probe.
            asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
            co_await forever.async_wait(asio::use_awaitable);
            co_return fail("never");
        };
        return s;
    }

    // Returns the ids in the order playable() gave them, and checks that each candidate carries
    // its own file's probe result, so a mix-up between parallel probes would show.
    std::vector<std::string> run(const WorkQuery& query, bool probe_missing,
                                 SearchLimits limits = {}) {
        auto found = test_io::run_task(
            playable(files_, query, std::nullopt, probe_missing, source(), std::move(limits)));
        EXPECT_TRUE(found) << found.error().message;
        std::vector<std::string> ids;
        for (const Candidate& c : *found) {
            ids.push_back(c.file.id);
            EXPECT_EQ(c.probe, info_.at(c.file.id));
        }
        return ids;
    }

    static WorkQuery matrix() {
        WorkQuery q;
        q.titles = {"The Matrix"};
        q.year = 1999;
        return q;
    }

    std::shared_ptr<std::vector<MediaFile>> files_ = std::make_shared<std::vector<MediaFile>>();
    std::map<std::string, Probe> how_;
    std::map<std::string, ProbeInfo> info_;
    std::atomic<int> probe_calls_{0};
};

// The cap takes the first twelve matches, m0 to m11, before looking at which probes are stored:
// m13 is left out although its probe is. Of the twelve, the eight stored ones come first, then m0,
// m3, m6 and m9, hence four probe calls. The Heat file does not match and uses no place.
TEST_F(Playable, KeepsTheFirstTwelveMatchesProbedFirst) {
    add("other", "Films/Heat (1995)/Heat (1995).mkv", Probe::stored);
    for (int i = 0; i < 14; ++i) {
        const std::string n = std::to_string(i);
        add("m" + n, "Films/Copy " + n + "/The Matrix (1999).mkv",
            i % 3 == 0 ? Probe::probes : Probe::stored);
    }
    const std::vector<std::string> expected = {"m1",  "m2",  "m4", "m5", "m7", "m8",
                                               "m10", "m11", "m0", "m3", "m6", "m9"};
    EXPECT_EQ(run(matrix(), true), expected);
    EXPECT_EQ(probe_calls_, 4);
}

// A file without a stored probe is skipped without using a place. m0 to m2 drop out, the twelve
// places go to m3 to m14, and m15 is one too many.
TEST_F(Playable, WithoutProbingOnlyStoredProbesCountTowardsTheCap) {
    for (int i = 0; i < 16; ++i) {
        const std::string n = std::to_string(i);
        add("m" + n, "Films/Copy " + n + "/The Matrix (1999).mkv",
            i < 3 ? Probe::probes : Probe::stored);
    }
    const std::vector<std::string> expected = {"m3", "m4",  "m5",  "m6",  "m7",  "m8",
                                               "m9", "m10", "m11", "m12", "m13", "m14"};
    EXPECT_EQ(run(matrix(), false), expected);
    EXPECT_EQ(probe_calls_, 0);
}

// Three probes are started, and a failure or a hang costs that one file, not the search. Stored
// results precede fresh ones whatever the file order, so D comes before C.
TEST_F(Playable, FailedAndHangingProbesAreDroppedAtTheDeadline) {
    add("hangs", "A/The Matrix (1999).mkv", Probe::hangs);
    add("fails", "B/The Matrix (1999).mkv", Probe::fails);
    add("probes", "C/The Matrix (1999).mkv", Probe::probes);
    add("stored", "D/The Matrix (1999).mkv", Probe::stored);
    SearchLimits limits;
    limits.deadline = 300ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(matrix(), true, limits), (std::vector<std::string>{"stored", "probes"}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 300ms) << "the hanging probe is waited for until the deadline";
    // Loose on purpose for slow machines: it just has to show that the one-hour timer was not
    // waited for.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(probe_calls_, 3);
}

TEST_F(Playable, MissingProbesRunTogether) {
    // One after the other they would take 800 ms, past the deadline.
    for (int i = 0; i < 4; ++i)
        add("slow" + std::to_string(i), "Copy " + std::to_string(i) + "/The Matrix (1999).mkv",
            Probe::slow);
    SearchLimits limits;
    // More than the 200 ms of one probe and less than 4 x 200 = 800 ms, so the four arrive in time
    // only if they overlap.
    limits.deadline = 700ms;
    test_io::Threads threads;
    auto found =
        threads.spawn(playable(files_, matrix(), std::nullopt, true, source(), limits)).get();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->size(), 4u);
}

TEST_F(Playable, PastTheDeadlineNothingIsProbed) {
    add("probes", "A/The Matrix (1999).mkv", Probe::probes);
    add("stored", "B/The Matrix (1999).mkv", Probe::stored);
    // The search starts at t0; every later reading of the clock is 9 s on.
    const auto t0 = std::chrono::steady_clock::now();
    // Shared, because limits is passed to run() by value and the clock is copied with it; separate
    // counters would each start again at t0.
    auto readings = std::make_shared<int>(0);
    SearchLimits limits;
    // The default deadline is in force here, so 9 s has to lie beyond it; raising that default
    // past 9 s would let the probe start.
    limits.clock = [t0, readings] { return (*readings)++ == 0 ? t0 : t0 + 9s; };
    EXPECT_EQ(run(matrix(), true, limits), std::vector<std::string>{"stored"});
    EXPECT_EQ(probe_calls_, 0);
}

// The four paths all match the query, so the probe result alone separates them. With no player
// profile given, mpeg4 in avi and hevc in mkv are dropped, as is the unreadable probe.
TEST_F(Playable, KeepsOnlyWhatPlaysHere) {
    add("avi", "A/The Matrix (1999).avi", Probe::stored,
        probe(Container::avi, "mpeg4", 720, 400, {track("mp3")}));
    add("unreadable", "B/The Matrix (1999).mkv", Probe::stored, unreadable_probe());
    add("hevc", "C/The Matrix (1999).mkv", Probe::stored,
        probe(Container::mkv, "hevc", 1920, 1080, {track("aac")}));
    add("mp4", "D/The Matrix (1999).mp4", Probe::stored);
    EXPECT_EQ(run(matrix(), true), std::vector<std::string>{"mp4"});
}

// A runtime of 136 min is 8160 s, and 480 s either way is allowed, limits included: 7680 and 8640
// pass, 8641 does not. A file of unknown duration cannot be confirmed and drops out. A year or an
// id in the path takes the place of the comparison, so those two files pass at 100 s.
TEST_F(Playable, FilmNamesWithoutYearsAreCheckedAgainstTheRuntime) {
    auto lasting = [](std::optional<double> seconds) {
        ProbeInfo p = mp4_720();
        p.duration_sec = seconds;
        return p;
    };
    add("480-short", "A/The Matrix.mkv", Probe::stored, lasting(136 * 60 - 480));
    add("481-long", "B/The Matrix.mkv", Probe::stored, lasting(136 * 60 + 481));
    add("480-long", "C/The Matrix.mkv", Probe::stored, lasting(136 * 60 + 480));
    add("no-duration", "D/The Matrix.mkv", Probe::stored, lasting(std::nullopt));
    add("with-year", "E/The Matrix 1999.mkv", Probe::stored, lasting(100));
    add("by-id", "F/The Matrix {tmdb-603}.mkv", Probe::stored, lasting(100));
    WorkQuery q;
    q.titles = {"The Matrix"};
    q.runtime = 136;
    EXPECT_EQ(run(q, true),
              (std::vector<std::string>{"480-short", "480-long", "with-year", "by-id"}));
    q.runtime.reset();
    EXPECT_EQ(run(q, true).size(), 6u) << "without a runtime nothing is compared";
}

// Unlike a failed probe, which drops one file, a failed read of the stored results ends the whole
// search. The message puts the file id ahead of the cause.
TEST_F(Playable, AStoreFailureIsAnError) {
    add("m", "A/The Matrix (1999).mkv", Probe::stored);
    ProbeSource broken = source();
    broken.stored = [](const MediaFile&) -> Task<Result<std::optional<ProbeInfo>>> {
        co_return fail("database is locked");
    };
    auto found = test_io::run_task(playable(files_, matrix(), std::nullopt, true, broken));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "stored probe of m: database is locked");
}

}  // namespace
}  // namespace velta::resolve_test

/*
 * Feeds hand-built fragmented MP4 streams to the slicer coroutine and checks which segments reach
 * the session's store, when they do, and how the worker ends. No ffmpeg runs: start_fed joins a
 * session, a worker and a FeedReader, the test pushes bytes into the reader, and the slicer cuts
 * them along the eight spans of test_plan. Tests then wait for a single artifact, or use
 * feed_to_end to close the input and wait for the worker's exit. Fragment times are in
 * milliseconds, while the spans are in seconds.
 */
#include "platform_media/artifact_wait.hpp"
#include "platform_media/fmp4_slicer.hpp"
#include "platform_media/remux_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "remux_test_support.hpp"

namespace platform_media::remux_slicer_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using remux_test::empty_fragment;
using remux_test::FeedReader;
using remux_test::fragment;
using remux_test::run_flow;
using remux_test::sequences;

// Spans 0+1, then 4 s each: 1, 5, 9, 13, 17, 21, 25 (8 segments, 29 s).
std::shared_ptr<const SegmentPlan> test_plan() {
    auto plan = std::make_shared<SegmentPlan>();
    plan->spans.push_back({0, 0, 1});
    // Starting at 1 keeps i - 1 from wrapping in unsigned arithmetic. Span 1 starts at 1 + 4 * 0 =
    // 1 s and span 7 at 1 + 4 * 6 = 25 s, so the plan ends at 29 s.
    for (std::uint64_t i = 1; i < 8; ++i)
        plan->spans.push_back({i, 1 + 4.0 * static_cast<double>(i - 1), 4});
    plan->duration = 29;
    plan->target_duration = 4;
    return plan;
}

// The stored init segment is compared with this byte for byte, so it must be exactly ftyp followed
// by moov.
const std::string kInit = remux_test::ftyp() + remux_test::moov();

// A session without ffmpeg whose worker the test feeds through `reader`.
struct Fed {
    std::shared_ptr<RemuxSession> session;
    std::shared_ptr<Fmp4Worker> worker;
    std::shared_ptr<FeedReader> reader;
};

// `piece` sets how many bytes a read may return: a value of a few bytes splits the stream inside
// box headers, the default of 1 MiB does not split these small streams.
Fed start_fed(asio::any_io_executor ex, std::uint64_t start_index, SessionLimits limits = {},
              std::size_t piece = 1 << 20) {
    Fed fed;
    fed.session = std::make_shared<RemuxSession>("file:1.2:a0", "unused-ffmpeg",
                                                 WorkerRequest{.input_path = "/m/a.mkv"},
                                                 test_plan(), limits, ex);
    // The worker carries the generation the session has now; a later bump_generation() makes it a
    // superseded one.
    fed.worker = std::make_shared<Fmp4Worker>(fed.session->generation(), start_index);
    // Attached before the slicer is spawned, so the session knows its worker by the time the first
    // artifact arrives.
    fed.session->set_worker(fed.worker);
    fed.reader = std::make_shared<FeedReader>(piece);
    asio::co_spawn(ex, run_slicer(fed.session, fed.worker, fed.reader), asio::detached);
    return fed;
}

Task<ArtifactResult> wait_for(const std::shared_ptr<RemuxSession>& session, Artifact a,
                              std::chrono::milliseconds limit = 5s,
                              std::optional<std::uint64_t> generation = std::nullopt) {
    // The deadline counts from this call, not from the moment the returned task is awaited.
    return wait_for_artifact(session, a, generation, std::chrono::steady_clock::now() + limit,
                             artifact_label(a));
}

// Feeds `stream` whole, ends it and waits for the worker to finish.
Task<void> feed_to_end(const Fed& fed, const std::string& stream) {
    // The stream may be empty when a test has pushed its bytes already and just wants the end and
    // the exit.
    fed.reader->push(stream);
    fed.reader->end();
    for (;;) {
        const auto seen = fed.session->progress().value();
        if (fed.worker->snapshot().exited)
            co_return;
        // The 5 s bound a single wait; the loop itself ends when the worker reports its exit.
        co_await fed.session->progress().wait_change(seen, Watch::Clock::now() + 5s);
    }
}

// A missing segment becomes a text that holds none of the markers, so a comparison fails with a
// readable value instead of dereferencing null.
std::string segment(const Fed& fed, std::uint64_t i) {
    auto bytes = fed.session->store().get_segment(i);
    return bytes ? *bytes : std::string("<none>");
}

// ASSERT_FALSE leaves this helper if the result is a success, so error() is not read on one; the
// calling test carries on.
void expect_refused(const ArtifactResult& r, int status, const std::string& message) {
    ASSERT_FALSE(r) << "got " << (*r)->size() << " bytes";
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().message, message);
}

bool holds(const std::string& bytes, const std::string& marker) {
    return bytes.find(marker) != std::string::npos;
}

TEST(Slicer, JumpOverSegmentsFillsThemWithEmptyFragments) {
    // Box headers split across reads: 5 bytes a read.
    auto flow = [&]() -> Task<void> {
        auto fed = start_fed(co_await asio::this_coro::executor, 0, {}, 5);
        // <E> starts at 9 s, in segment 3, and <F> at 21 s, in segment 6. Segments 4 (13 s) and 5
        // (17 s) therefore get no media, yet a player will ask for them. <B> and <C> both start
        // before 5 s and share segment 1.
        co_await feed_to_end(fed, kInit + fragment(0, 1000, "<A>") + fragment(1000, 2000, "<B>") +
                                      fragment(3000, 2000, "<C>") + fragment(5000, 4000, "<D>") +
                                      fragment(9000, 2000, "<E>") + fragment(21000, 4000, "<F>") +
                                      fragment(25000, 4000, "<G>"));
        EXPECT_EQ(*fed.session->store().get_init(), kInit);
        EXPECT_EQ(fed.session->store().segment_indexes(),
                  (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        EXPECT_TRUE(holds(segment(fed, 0), "<A>"));
        EXPECT_TRUE(holds(segment(fed, 1), "<B>") && holds(segment(fed, 1), "<C>"));
        EXPECT_TRUE(holds(segment(fed, 2), "<D>"));
        EXPECT_TRUE(holds(segment(fed, 3), "<E>"));
        // Fillers take part in the running fragment count: <A> to <E> are 1 to 5, the two fillers
        // 6 and 7, <F> and <G> 8 and 9.
        EXPECT_EQ(segment(fed, 4), empty_fragment(6));
        EXPECT_EQ(segment(fed, 5), empty_fragment(7));
        EXPECT_TRUE(holds(segment(fed, 6), "<F>"));
        EXPECT_TRUE(holds(segment(fed, 7), "<G>"));
        std::vector<std::uint32_t> all;
        for (std::uint64_t i = 0; i < 8; ++i)
            for (auto n : sequences(segment(fed, i)))
                all.push_back(n);
        EXPECT_EQ(all, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(fed.worker->snapshot().last_committed, 7u);
        EXPECT_EQ(fed.worker->stderr_summary(), "");
    };
    run_flow(flow());
}

TEST(Slicer, PreRollBeforeASeekIsHeldThenKeptOrDropped) {
    struct Row {
        const char* name;
        std::string stream;
        std::vector<std::string> in_first;   // markers in segment 3, in order
        std::vector<std::string> not_there;  // markers in no segment
    };
    // The worker starts at segment 3, which begins at 9 s. With <M> at 9 s the held <P2> is not
    // needed; with <M> at 10 s the segment would open with a one-second hole, so <P2> from 8 s
    // fills it. <Q> at 8.85 s is 0.15 s early, inside the tolerance, and goes straight in.
    const std::vector<Row> rows = {
        {"the next fragment starts on time: the held one is dropped",
         fragment(7000, 1000, "<P1>") + fragment(8000, 1000, "<P2>") + fragment(9000, 2000, "<M>"),
         {"<M>"},
         {"<P1>", "<P2>"}},
        {"the next fragment starts late: the latest held one opens the segment",
         fragment(7000, 1000, "<P1>") + fragment(8000, 2000, "<P2>") + fragment(10000, 2000, "<M>"),
         {"<P2>", "<M>"},
         {"<P1>"}},
        {"the output ends with only the held fragment: it makes the segment",
         fragment(8000, 5000, "<P>"),
         {"<P>"},
         {}},
        {"within 0.2 s before the start nothing is held",
         fragment(8850, 2000, "<Q>") + fragment(10850, 2000, "<M>"),
         {"<Q>", "<M>"},
         {}},
    };
    for (const auto& row : rows) {
        auto flow = [&]() -> Task<void> {
            auto fed = start_fed(co_await asio::this_coro::executor, 3);
            co_await feed_to_end(fed, kInit + row.stream);
            const std::string first = segment(fed, 3);
            std::size_t at = 0;
            for (const auto& m : row.in_first) {
                const auto found = first.find(m, at);
                EXPECT_NE(found, std::string::npos) << row.name << ": " << m;
                // The next search starts from this match, which checks the order; after a miss the
                // old position stays, so the remaining markers are still looked for.
                at = found == std::string::npos ? at : found;
            }
            // Looks through all stored segments, because a fragment that should be dropped could
            // also have ended up in a later one.
            for (const auto& m : row.not_there)
                for (auto i : fed.session->store().segment_indexes())
                    EXPECT_FALSE(holds(segment(fed, i), m)) << row.name << ": " << m;
            const auto seq = sequences(first);
            EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << row.name;
        };
        run_flow(flow());
    }
}

TEST(Slicer, SegmentClosesAsSoonAsItsMediaReachesTheNextSpan) {
    auto flow = [&]() -> Task<void> {
        auto fed = start_fed(co_await asio::this_coro::executor, 0);
        // Ends 30 ms before span 1 starts: within the slack, so segment 0 is
        // complete although no later fragment has come yet.
        fed.reader->push(kInit + fragment(0, 970, "<A>"));
        auto init = co_await wait_for(fed.session, Artifact::init());
        EXPECT_TRUE(init && **init == kInit);
        auto first = co_await wait_for(fed.session, Artifact::segment(0));
        EXPECT_TRUE(first && holds(**first, "<A>"));
        EXPECT_FALSE(fed.session->store().has_segment(1));

        // Segment 1 stays open until the output ends.
        fed.reader->push(fragment(1000, 3000, "<B>"));
        co_await feed_to_end(fed, "");
        EXPECT_TRUE(holds(segment(fed, 1), "<B>"));
    };
    run_flow(flow());
}

// Padding belongs to a normal end. In the last row a box claims size 3, less than its own 8-byte
// header; the worker ends on that error and segment 7 stays missing. In the first row media ends
// at 21 s, where segment 6 starts, so 6 and 7 are padded.
TEST(Slicer, TrailingSegmentsWithoutMediaArePaddedAtANormalEnd) {
    struct Row {
        const char* name;
        std::uint64_t start;
        std::string stream;
        std::vector<std::uint64_t> stored;
        std::vector<std::uint64_t> empty;
    };
    const std::vector<Row> rows = {
        {"two left without media: both padded", 5, fragment(17000, 4000, "c"), {5, 6, 7}, {6, 7}},
        {"one left: padded", 6, fragment(21000, 4000, "f"), {6, 7}, {7}},
        // Keyframes far apart: nothing more will come for any of them.
        {"three left: all padded", 4, fragment(13000, 4000, "d"), {4, 5, 6, 7}, {5, 6, 7}},
        {"the last one has media", 7, fragment(25000, 4000, "g"), {7}, {}},
        {"output that ends in a bad box is not padded",
         6,
         fragment(21000, 4000, "f") + remux_test::be32(3) + "free",
         {6},
         {}},
    };
    for (const auto& row : rows) {
        auto flow = [&]() -> Task<void> {
            auto fed = start_fed(co_await asio::this_coro::executor, row.start);
            co_await feed_to_end(fed, kInit + row.stream);
            EXPECT_EQ(fed.session->store().segment_indexes(), row.stored) << row.name;
            // Compares the size alone, so the rows need not say which sequence number a padding
            // fragment carries.
            for (auto i : row.empty)
                EXPECT_EQ(segment(fed, i).size(), 32u) << row.name << ": " << i;
        };
        run_flow(flow());
    }
}

TEST(Slicer, FinalSegmentOverrun) {
    struct Row {
        SegmentSpan span;
        std::uint64_t bytes;
        double time;
        bool overrun;
    };
    // In these rows the time limit lies 2 s past the end of the span: 25 + 4 + 2 = 31 and, with
    // 0.5 s raised to 1 s, 10 + 1 + 2 = 13. Reaching it exactly counts as overrun. The byte limit
    // is 96 * 1024 * 1024 = 100,663,296, tested at 26 s, where time cannot decide.
    const std::vector<Row> rows = {
        {{7, 25, 4}, 0, 30.99, false},        {{7, 25, 4}, 0, 31.0, true},
        {{7, 25, 4}, 100'663'295, 26, false}, {{7, 25, 4}, 100'663'296, 26, true},
        {{0, 10, 0.5}, 0, 12.99, false},  // a short span counts as 1 s
        {{0, 10, 0.5}, 0, 13.0, true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(is_final_segment_overrun(row.span, row.bytes, row.time), row.overrun)
            << row.span.start << "+" << row.span.duration << " at " << row.time;

    // Media past the end of the plan: the last segment closes at the overrun
    // and what follows is left out.
    auto flow = [&]() -> Task<void> {
        auto fed = start_fed(co_await asio::this_coro::executor, 7);
        // <g2> ends at 31 s, exactly the limit for the span 25 + 4, so segment 7 closes with both
        // fragments while the input is still open.
        fed.reader->push(kInit + fragment(25000, 4000, "<g1>") + fragment(29000, 2000, "<g2>"));
        auto last = co_await wait_for(fed.session, Artifact::segment(7));
        EXPECT_TRUE(last && holds(**last, "<g1>") && holds(**last, "<g2>"));
        co_await feed_to_end(fed, fragment(31000, 2000, "<g3>"));
        EXPECT_FALSE(holds(segment(fed, 7), "<g3>"));
        EXPECT_EQ(fed.session->store().segment_indexes(), std::vector<std::uint64_t>{7});
    };
    run_flow(flow());
}

TEST(Slicer, BadBoxSizesEndTheWorkerWithTheirReason) {
    struct Row {
        std::string box;
        std::string message;
    };
    using remux_test::be32;
    using remux_test::be64;
    // A plain header takes 8 bytes, so size 7 is impossible. Size 1 means that the real size
    // follows in 64 bits, which makes the header 16 bytes and 15 impossible. The other two are
    // well formed but too large, the first by a single byte.
    const std::vector<Row> rows = {
        {be32(7) + "free", "invalid 32-bit MP4 box size"},
        {be32(1) + "mdat" + be64(15), "invalid 64-bit MP4 box size"},
        {be32(100'663'297) + "mdat", "MP4 box exceeds max size"},
        {be32(1) + "mdat" + be64(1ull << 40), "MP4 box exceeds max size"},
    };
    for (const auto& row : rows) {
        auto flow = [&]() -> Task<void> {
            auto fed = start_fed(co_await asio::this_coro::executor, 0);
            // The fragment ends at 1 s, where segment 1 starts, so segment 0 is complete before
            // the bad box is read.
            co_await feed_to_end(fed, kInit + fragment(0, 1000, "a") + row.box + "rest");
            EXPECT_EQ(fed.worker->stderr_summary(), row.message);
            auto first = co_await wait_for(fed.session, Artifact::segment(0));
            EXPECT_TRUE(first);  // closed before the bad box came
            // A worker that ended with an error gives 502 and its reason; a timeout or a seek
            // gives 503 elsewhere in these tests.
            expect_refused(co_await wait_for(fed.session, Artifact::segment(1)), 502,
                           "HLS remux failed to produce seg-00001.m4s: " + row.message);
            EXPECT_EQ(fed.session->store().segment_indexes(), std::vector<std::uint64_t>{0});
        };
        run_flow(flow());
    }
}

TEST(Slicer, BoxesItDoesNotUseAreSkippedAndSizeZeroRunsToTheEnd) {
    using remux_test::be32;
    using remux_test::be64;
    auto flow = [&]() -> Task<void> {
        auto fed = start_fed(co_await asio::this_coro::executor, 0, {}, 3);
        const std::string frag = fragment(0, 1000, "a");
        // The mdat is 9 bytes long: an 8-byte header and the one-byte payload.
        const std::string moof = frag.substr(0, frag.size() - 9);  // without its mdat "a"
        // The second free box uses the 64-bit form: a 16-byte header plus "zzzz" makes 20. The
        // last mdat has size 0, so its length is known when the input ends.
        co_await feed_to_end(fed, remux_test::ftyp() + remux_test::box("free", "xx") +
                                      remux_test::moov() + remux_test::box("sidx", "yyyy") +
                                      be32(1) + "free" + be64(20) + "zzzz" + moof + be32(0) +
                                      "mdat" + "to the end");
        // The free box between ftyp and moov must not get into the init segment.
        EXPECT_EQ(*fed.session->store().get_init(), kInit);
        EXPECT_TRUE(holds(segment(fed, 0), "mdat" + std::string("to the end")));
        EXPECT_EQ(fed.worker->stderr_summary(), "");
    };
    run_flow(flow());
}

TEST(Slicer, WaitsForDemandBeforeRunningAhead) {
    auto flow = [&]() -> Task<void> {
        auto fed = start_fed(co_await asio::this_coro::executor, 0, {.segments_ahead = 2});
        std::string stream = kInit + fragment(0, 1000, "s0");
        for (std::uint32_t i = 1; i < 8; ++i)
            stream += fragment(1000 + 4000 * (i - 1), 4000, "s" + std::to_string(i));
        // The whole output is there and ended from the start, so missing demand is the one thing
        // that can hold the slicer back.
        fed.reader->push(stream);
        fed.reader->end();
        EXPECT_TRUE(co_await wait_for(fed.session, Artifact::segment(1)));
        // Segment 2 is 2 ahead of the requested 0: not opened.
        expect_refused(co_await wait_for(fed.session, Artifact::segment(2), 100ms), 503,
                       "HLS remux failed to produce seg-00002.m4s: still buffering (timeout)");

        // Now 5 is 1 ahead of the requested index and may be opened, while 6 is 2 ahead and may
        // not.
        fed.session->set_requested_index(4);
        EXPECT_TRUE(co_await wait_for(fed.session, Artifact::segment(5)));
        EXPECT_FALSE(co_await wait_for(fed.session, Artifact::segment(6), 100ms));

        // A seek supersedes the held-back worker: it ends without more.
        const auto old = fed.session->generation();
        fed.session->bump_generation();
        // The wait names the generation from before the bump, so it is refused as superseded and
        // not as a timeout.
        expect_refused(co_await wait_for(fed.session, Artifact::segment(7), 5s, old), 503,
                       "HLS request superseded by seek");
        co_await feed_to_end(fed, "");
        // Neither media nor padding may appear here, although the input has ended: a superseded
        // worker does not finish its list.
        EXPECT_FALSE(fed.session->store().has_segment(6));
        EXPECT_FALSE(fed.session->store().has_segment(7));
    };
    run_flow(flow());
}

}  // namespace
}  // namespace platform_media::remux_slicer_test

/*
 * Checks the report on media files that will not play at three levels: rows written straight into
 * a store, the JSON text of a hand-built report, and a running embedded server. The store tests
 * insert files and probes rows themselves, so no media is read, and run the report task over them.
 * The server test goes the whole way: a file without permissions makes its probe fail, the failure
 * count in the database grows over repeated rescans, and the report is fetched over HTTP with a
 * session cookie. That count decides when the file is listed, so each step there builds on the
 * count the step before left.
 */
#include "not_playing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <source_protocol/digest.hpp>
#include <source_protocol/otp.hpp>

#include <chrono>
#include <filesystem>
#include <optional>

#include "clock.hpp"
#include "http_client.hpp"
#include "io_threads.hpp"
#include "lib.hpp"
#include "playability_printers.hpp"
#include "run_task.hpp"
#include "store.hpp"
#include "temp_dir.hpp"
#include "test_config.hpp"
#include "test_media.hpp"
#include "test_work_pool.hpp"

namespace velta::not_playing_test {
namespace {

// The picture values are fixed, so that tests differ only in container and codecs. An empty
// `audio` gives a file without audio tracks.
ProbeInfo probe(Container container, std::string video, std::vector<std::string> audio) {
    ProbeInfo p;
    p.container = container;
    p.video = VideoTrack{std::move(video), 720, 1280, 8, std::nullopt, 25.0};
    for (auto& codec : audio)
        p.audio.push_back(AudioTrack{std::move(codec), std::nullopt, 2, false});
    return p;
}

// Zero padding in the pattern, as in %03d, makes text order agree with number order (e002 before
// e010), which the positions checked below rely on. The buffer holds 63 characters; snprintf cuts
// off longer text.
std::string numbered(const char* pattern, int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, n);
    return buf;
}

class NotPlayingReport : public ::testing::Test {
  protected:
    void SetUp() override { store_.emplace(Store::open(dir_.path()).value()); }

    // A files row and, unless `info` is empty, a probes row with the given size.
    void add(const std::string& root, const std::string& rel, const std::string& info,
             std::int64_t probe_size = 100) {
        // Ids follow insertion order and compare as text ("id-10" before "id-2"), so they give no
        // hint of the path order the report must produce.
        const std::string id = "id-" + std::to_string(next_id_++);
        store_
            ->with_connection([&](Db& db) -> Result<void> {
                auto f = db.run(
                    "INSERT INTO files (id, root, rel, size, mtime, reading, seen_at)"
                    " VALUES (?1, ?2, ?3, 100, 7, '{}', 1)",
                    id, root, rel);
                if (!f)
                    return fail(f.error());
                if (info.empty())
                    return {};
                // The files row has size 100 and mtime 7. The probe repeats that mtime, so a
                // `probe_size` other than 100 is the one thing that makes it out of date.
                auto p = db.run(
                    "INSERT INTO probes (id, size, mtime, info, version) VALUES (?1, ?2, 7, ?3, 3)",
                    id, probe_size, info);
                if (!p)
                    return fail(p.error());
                return {};
            })
            .value();
    }

    NotPlaying report() {
        return test_io::run_task(not_playing_report(*store_, *test_work_pool())).value();
    }

    // Declared before store_, so it is destroyed after it: the folder outlives the open store.
    test_fs::TempDir dir_;
    std::optional<Store> store_;
    int next_id_ = 0;
};

TEST_F(NotPlayingReport, CountsEveryCurrentProbeAcrossPagesAndListsTheFirst200) {
    const std::string avi = probe_info_json(probe(Container::avi, "mpeg4", {"mp3"}));
    const std::string ts = probe_info_json(probe(Container::ts, "wmv3", {}));
    const std::string plays = probe_info_json(probe(Container::mkv, "h264", {"aac"}));
    // Inserted out of order; the report goes by root, then path. The second
    // root's paths sort before the first's, so a page boundary inside it shows
    // whether pages continue from the (root, path) pair.
    for (int i = 1; i <= 100; ++i)
        add("/m/b", numbered("a %03d.ts", i), ts);
    // In byte order 'S' comes before 'p', so these 300 sort after the Season 2 files and before
    // root /m/b. The report has to get past them without adding an entry.
    for (int i = 1; i <= 300; ++i)
        add("/m/a", numbered("zz/playable %03d.mkv", i), plays);
    for (int i = 1; i <= 150; ++i)
        add("/m/a", numbered("zz/Season 2/e%03d.avi", i), avi);
    // The files row says 100 bytes and the probe 99, so the probe is not current and its AVI
    // content does not count.
    add("/m/a", "stale.avi", avi, /*probe_size=*/99);
    add("/m/a", "unprobed.avi", "");
    // Info that does not parse is left out, unlike the placeholder below, which is valid JSON and
    // gives the reason "unreadable".
    add("/m/a", "broken.mkv", "{not json");
    add("/m/a", "placeholder.mkv", probe_info_json(unreadable_probe()));

    const NotPlaying r = report();
    // 150 AVI files, 100 TS files and the placeholder. The total goes on counting after the list
    // has stopped at 200.
    EXPECT_EQ(r.total, 251u);
    ASSERT_EQ(r.files.size(), 200u);

    const std::vector<WhyNot> avi_reasons = {{"container", "AVI"}, {"video", "MPEG-4"}};
    const std::vector<WhyNot> ts_reasons = {
        {"container", "TS"}, {"video", "WMV"}, {"audio", std::nullopt}};
    struct Listed {
        std::size_t at;
        const char* name;
        std::optional<std::string> folder;
        std::vector<WhyNot> reasons;
    };
    // Positions: the placeholder comes first ('p' before 'z'), the 150 episodes take 1 to 150, and
    // "a 001.ts" starts at 151, so 199 is number 49. The folder shown for "zz/Season 2/e001.avi"
    // is "zz", without the season folder; a file directly under its root has none.
    const Listed listed[] = {
        {0, "placeholder.mkv", std::nullopt, {{"unreadable", std::nullopt}}},
        {1, "e001.avi", "zz", avi_reasons},
        {150, "e150.avi", "zz", avi_reasons},
        {151, "a 001.ts", std::nullopt, ts_reasons},
        {199, "a 049.ts", std::nullopt, ts_reasons},
    };
    for (const Listed& l : listed) {
        EXPECT_EQ(r.files[l.at].name, l.name) << l.at;
        EXPECT_EQ(r.files[l.at].folder, l.folder) << l.at;
        EXPECT_EQ(r.files[l.at].reasons, l.reasons) << l.at;
    }
}

TEST_F(NotPlayingReport, EmptyStore) {
    EXPECT_EQ(report().to_json(), R"({"files":[],"total":0})");
}

TEST(NotPlayingJson, KeysInOrderOptionalMembersOmitted) {
    NotPlaying r;
    r.files.push_back({"e01.avi", "Show", {{"container", "AVI"}, {"audio", std::nullopt}}});
    // The byte ff cannot occur in UTF-8, so the JSON must carry U+FFFD (ef bf bd) in its place.
    r.files.push_back({"bad\xff.ts", std::nullopt, {{"unreadable", std::nullopt}}});
    // Differs from the two entries on purpose: the total is written as given, not counted from the
    // list.
    r.total = 7;
    EXPECT_EQ(r.to_json(),
              R"({"files":[{"name":"e01.avi","folder":"Show","reasons":[{"reason":"container",)"
              R"("detail":"AVI"},{"reason":"audio"}]},{"name":"bad)"
              "\xef\xbf\xbd"
              R"(.ts","reasons":[)"
              R"({"reason":"unreadable"}]}],"total":7})");
}

// A media file ffprobe may not read (mode 000, the server not running as
// root) fails the same transient way at every pass: listed as unreadable
// after the third failure in a row, still retried, and cleared by a success.
TEST(NotPlayingServer, ListsAFileThatNeverReadsAfterThreePasses) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    test_fs::TempDir dir;
    const fs::path media = dir.path() / "media";
    const fs::path data = dir.path() / "data";
    fs::create_directories(media);
    fs::create_directories(data);
    // Both files are copies of the same media, so only their permissions can make the outcomes
    // differ.
    fs::copy_file(test_media::file("h264_aac.mkv"), media / "locked.mkv");
    fs::copy_file(test_media::file("h264_aac.mkv"), media / "plays.mkv");
    // Open to the ordinary user the server runs as below, when the test runs as root.
    for (const fs::path& p : {dir.path(), media, data})
        fs::permissions(p, fs::perms::all);
    fs::permissions(media / "plays.mkv",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(media / "locked.mkv", fs::perms::none);

    // Root may read a file whatever its mode, so mode 000 would not stop the probe. Under root the
    // server therefore runs with effective uid 65534.
    const bool root = ::geteuid() == 0;
    // Mode changes of the root-owned file need the effective uid back for a moment.
    auto set_mode = [&](fs::perms mode) {
        if (root) {
            ASSERT_EQ(::seteuid(0), 0);
        }
        fs::permissions(media / "locked.mkv", mode);
        if (root) {
            ASSERT_EQ(::seteuid(65534), 0);
        }
    };
    if (root) {
        ASSERT_EQ(::seteuid(65534), 0);
    }
    // ASSERT macros return from the enclosing function. Inside this lambda they end only the
    // lambda, so the uid is still restored below, before `dir` is removed.
    [&] {
        Config c = test_server::test_config(data);
        c.media_dirs = {media};
        auto started = EmbeddedServer::start(c);
        ASSERT_TRUE(started) << started.error().message;
        auto& server = **started;
        test_io::Threads threads;
        const AppState& state = server.state();
        // The session is opened under the SHA-256 of the token, while the cookie carries the token
        // itself.
        const std::string token = source_protocol::generate_token_bytes(32).value();
        ASSERT_TRUE(
            threads.spawn(state.owner.open_session(source_protocol::sha256_hex(token), now_ms()))
                .get());
        const std::string cookie = "Cookie: velta_home_owner=" + token + "\r\n";
        auto report = [&] {
            auto r = test_http::request(server.port(), "GET", "/api/local/not-playing", cookie);
            EXPECT_EQ(r.status, 200);
            return r.body;
        };
        // A missing row reads as 0, so a file that never failed and one whose count was cleared
        // look the same.
        auto failures = [&] {
            return state.store
                .with_connection([](Db& db) {
                    return db.query_one<std::int64_t>(
                        "SELECT f.count FROM probe_failures f JOIN files USING (id)"
                        " WHERE files.rel = 'locked.mkv'");
                })
                .value()
                .value_or(0);
        };
        auto probed = [&](const char* rel) {
            return state.store
                .with_connection([&](Db& db) {
                    return db.query_one<std::int64_t>(
                        "SELECT 1 FROM probes JOIN files USING (id) WHERE files.rel = ?1",
                        std::string_view(rel));
                })
                .value()
                .has_value();
        };
        // Each rescan ends with a pass of the probe round; a pass that starts
        // before the last one went idle skips the file, so rescans repeat
        // until the count moves.
        auto rescan_until = [&](auto done) {
            // `done` is asked before each rescan as well as after it, so a count that has already
            // moved costs no further pass.
            return test_io::spin_until(
                [&] {
                    if (done())
                        return true;
                    EXPECT_TRUE(threads.spawn(state.rescanner->rescan()).get());
                    return done();
                },
                60s);
        };

        // The start pass: one failure, not listed yet.
        ASSERT_TRUE(
            test_io::spin_until([&] { return failures() == 1 && probed("plays.mkv"); }, 60s));
        EXPECT_EQ(report(), R"({"files":[],"total":0})");
        ASSERT_TRUE(rescan_until([&] { return failures() >= 2; }));
        // The wait accepts 2 or more, but the empty report below only holds at exactly 2: a third
        // failure would list the file.
        ASSERT_EQ(failures(), 2);
        EXPECT_EQ(report(), R"({"files":[],"total":0})");
        ASSERT_TRUE(rescan_until([&] { return failures() >= 3; }));
        const std::string listed =
            R"({"files":[{"name":"locked.mkv","reasons":[{"reason":"unreadable"}]}],"total":1})";
        EXPECT_EQ(report(), listed);
        // Still retried, still listed.
        ASSERT_TRUE(rescan_until([&] { return failures() >= 4; }));
        EXPECT_EQ(report(), listed);
        EXPECT_FALSE(probed("locked.mkv"));

        // Readable again (size and mtime unchanged): the next pass probes it.
        set_mode(fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        ASSERT_TRUE(rescan_until([&] { return probed("locked.mkv"); }));
        // The success must clear the count as well as store a probe.
        EXPECT_EQ(failures(), 0);
        EXPECT_EQ(report(), R"({"files":[],"total":0})");

        threads.spawn(state.rescanner->settle()).get();
        server.stop();
    }();
    if (root) {
        ASSERT_EQ(::seteuid(0), 0);
    }
}

}  // namespace
}  // namespace velta::not_playing_test

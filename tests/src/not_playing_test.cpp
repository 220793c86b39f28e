#include "not_playing.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "run_task.hpp"
#include "store.hpp"
#include "temp_dir.hpp"

namespace velta {

static void PrintTo(const WhyNot& w, std::ostream* os) {
    *os << w.reason << "/" << w.detail.value_or("-");
}

namespace {

ProbeInfo probe(Container container, std::string video, std::vector<std::string> audio) {
    ProbeInfo p;
    p.container = container;
    p.video = VideoTrack{std::move(video), 720, 1280, 8, std::nullopt, 25.0};
    for (auto& codec : audio)
        p.audio.push_back(AudioTrack{std::move(codec), std::nullopt, 2, false});
    return p;
}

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
                auto p = db.run(
                    "INSERT INTO probes (id, size, mtime, info, version) VALUES (?1, ?2, 7, ?3, 3)",
                    id, probe_size, info);
                if (!p)
                    return fail(p.error());
                return {};
            })
            .value();
    }

    NotPlaying report() { return test_io::run_task(not_playing_report(*store_)).value(); }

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
    for (int i = 1; i <= 300; ++i)
        add("/m/a", numbered("zz/playable %03d.mkv", i), plays);
    for (int i = 1; i <= 150; ++i)
        add("/m/a", numbered("zz/Season 2/e%03d.avi", i), avi);
    add("/m/a", "stale.avi", avi, /*probe_size=*/99);
    add("/m/a", "unprobed.avi", "");
    add("/m/a", "broken.mkv", "{not json");
    add("/m/a", "placeholder.mkv", probe_info_json(unreadable_probe()));

    const NotPlaying r = report();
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
    r.files.push_back({"bad\xff.ts", std::nullopt, {{"unreadable", std::nullopt}}});
    r.total = 7;
    EXPECT_EQ(r.to_json(),
              R"({"files":[{"name":"e01.avi","folder":"Show","reasons":[{"reason":"container",)"
              R"("detail":"AVI"},{"reason":"audio"}]},{"name":"bad)"
              "\xef\xbf\xbd"
              R"(.ts","reasons":[)"
              R"({"reason":"unreadable"}]}],"total":7})");
}

}  // namespace
}  // namespace velta

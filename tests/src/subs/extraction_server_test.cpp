// The whole chain in a running server: the scan finds a video with two text
// streams and a sidecar, the probe round probes it, its idle kicks the
// extraction round, whose pass leaves both streams as WebVTT; the listing
// then offers all three.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "io_threads.hpp"
#include "lib.hpp"
#include "probe_parse.hpp"
#include "subs/listing.hpp"
#include "subs/subtitles.hpp"
#include "temp_dir.hpp"
#include "test_config.hpp"
#include "test_media.hpp"

namespace velta::subs::extraction_server_test {
namespace {

namespace fs = std::filesystem;

// The listing fields that this test compares, with memberwise equality so that whole vectors can
// be checked, order included.
struct Label {
    std::string id, language, label;
    std::optional<std::string> title;
    bool operator==(const Label&) const = default;
};

TEST(ExtractionInServer, ScanProbeExtractAndList) {
    test_fs::TempDir dir("extract-server");
    const fs::path media = dir.path() / "media";
    const fs::path data = dir.path() / "data";
    fs::create_directories(media);
    // Planted before the start, as a pass that an earlier run did not finish.
    fs::create_directories(data / "subs" / "emb" / ".left.1.2.part");
    fs::copy_file(test_media::file("subs_srt_ass.mkv"), media / "Film.mkv");
    // Shares the video's stem, and the en in its name is what the listing later shows as English.
    std::ofstream(media / "Film.en.srt") << "1\n00:00:01,000 --> 00:00:02,000\nHello\n";

    Config config = test_server::test_config(data);
    config.media_dirs = {media};
    auto started = EmbeddedServer::start(config);
    ASSERT_TRUE(started) << started.error().message;
    auto& server = **started;
    const AppState& state = server.state();
    // Unfinished passes of an earlier run are gone once the server is up.
    EXPECT_FALSE(fs::exists(data / "subs" / "emb" / ".left.1.2.part"));

    std::optional<MediaFile> film;
    // The scan runs in the background, so the index is polled. The match is copied into film and
    // stays usable after the loop.
    ASSERT_TRUE(test_io::spin_until(
        [&] {
            for (const auto& f : *state.index->files())
                if (f.rel == "Film.mkv")
                    film = f;
            return film.has_value();
        },
        std::chrono::seconds(30)));
    const fs::path pass = data / "subs" / "emb" / pass_name(*film);
    // Waits for the second stream alone; the first must then exist without further waiting.
    ASSERT_TRUE(
        test_io::spin_until([&] { return fs::exists(pass / "2.vtt"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(fs::exists(pass / "1.vtt"));

    test_io::Threads io(1);
    // The listing needs the subtitle streams found by the probe, so they are read back from the
    // stored probe row, as the server left it.
    auto info =
        state.store
            .with_connection([&](Db& db) {
                return db.query_one<std::string>("SELECT info FROM probes WHERE id = ?1", film->id);
            })
            .value();
    ASSERT_TRUE(info);
    const auto probe = read_stored_probe(*info);
    ASSERT_TRUE(probe);
    auto listed = io.spawn(state.subtitles->list(*film, probe->subtitles, "ru")).get();
    ASSERT_TRUE(listed) << listed.error().message;
    std::vector<Label> got;
    for (const auto& s : *listed)
        got.push_back({s.id, s.language, s.label, s.title});
    // The order is part of the check: with ru requested, the Russian stream comes first, then the
    // English sidecar, then the English stream. Ids begin with e for embedded streams, numbered
    // from 1 here, and with s for the sidecar, numbered 0. Only the first has a title.
    const std::vector<Label> expected{
        {"e-" + film->id + "-1", "ru", "Русский", "Русские"},
        {"s-" + film->id + "-0", "en", "English", std::nullopt},
        {"e-" + film->id + "-2", "en", "English", std::nullopt},
    };
    EXPECT_EQ(got, expected);
    auto embedded = io.spawn(state.subtitles->embedded_vtt(*film, 1)).get();
    EXPECT_EQ(embedded, pass / "1.vtt");
    // The film has two text streams, so number 5 gives no path instead of one to a file that does
    // not exist.
    EXPECT_EQ(io.spawn(state.subtitles->embedded_vtt(*film, 5)).get(), std::nullopt);
    // Stopping explicitly lets the test check that the server ends with code 0.
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace velta::subs::extraction_server_test

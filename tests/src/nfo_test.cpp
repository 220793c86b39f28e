/*
 * Checks how an id and a kind are taken from nfo text, how file times become milliseconds, and how
 * NfoCache picks the nfo file for a video. The cache tests build a real folder tree, list a
 * video's folder as a DirInfo and pass it to resolve along with a reading and, in some cases, a
 * stored outcome. The signature that comes back names the candidate files with their sizes and
 * times, so every file gets one fixed time to make it predictable. Files must be on disk before
 * resolve is called, because the listing is made at that moment.
 */
#include "nfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "text.hpp"

namespace velta::nfo_test {
namespace {

namespace fs = std::filesystem;

// 2023-11-14T22:13:20.123456789Z
constexpr struct timespec kMtime { 1'700'000'000, 123'456'789 };
// kMtime in whole milliseconds, with the last 456789 nanoseconds dropped. The two constants must
// change together.
constexpr const char* kMtimeMs = "1700000000123";

TEST(ParseNfo, RootKindAndIds) {
    struct Case {
        const char* text;
        std::optional<uint64_t> id;
        std::optional<WorkKind> kind;
    };
    // The root element gives the kind in any letter case, and a root inside a comment does not
    // count. An unknown root can still give an id, while episodedetails gives neither. The
    // ten-digit id is refused, but the kind is kept.
    const Case cases[] = {
        {R"(<?xml version="1.0" encoding="UTF-8"?><movie><uniqueid type="tmdb">603</uniqueid></movie>)",
         603, WorkKind::movie},
        {"<tvshow>\n <uniqueid type=\"imdb\">tt0944947</uniqueid>\n"
         " <uniqueid default=\"true\" type='tmdb'> 1399 </uniqueid>\n</tvshow>",
         1399, WorkKind::tv},
        {"<Movie><TMDBID>77</TMDBID></Movie>", 77, WorkKind::movie},
        {"<!-- <tvshow> --><movie><tmdbid>5</tmdbid></movie>", 5, WorkKind::movie},
        {"<episodedetails><uniqueid type=\"tmdb\">62085</uniqueid></episodedetails>", std::nullopt,
         std::nullopt},
        {"<musicvideo><tmdbid>9</tmdbid></musicvideo>", 9, std::nullopt},
        {"plain text <tmdbid>9</tmdbid>", 9, std::nullopt},
        {"<movie><uniqueid type=\"tmdb\">1234567890</uniqueid></movie>", std::nullopt,
         WorkKind::movie},
        // The uniqueid pattern is tried first, whatever the order in the text.
        {"<movie><tmdbid>2</tmdbid><uniqueid type=\"tmdb\">1</uniqueid></movie>", 1,
         WorkKind::movie},
        // Arabic-Indic digits match \d but do not parse: the next pattern is tried.
        {"<movie><uniqueid type=\"tmdb\">\u0663</uniqueid><tmdbid>8</tmdbid></movie>", 8,
         WorkKind::movie},
        {"<movie><tmdbid>\uFF16\uFF10\uFF13</tmdbid></movie>", std::nullopt, WorkKind::movie},
        {"<movie><uniqueid type=\"tmdbx\">4</uniqueid></movie>", std::nullopt, WorkKind::movie},
        {"", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const NfoText got = parse_nfo(c.text);
        EXPECT_EQ(got.id, c.id) << c.text;
        EXPECT_EQ(got.kind, c.kind) << c.text;
    }
}

TEST(MtimeMs, RoundsDownToMilliseconds) {
    using namespace std::chrono;
    // Rounding goes towards minus infinity: one nanosecond before the epoch is already millisecond
    // -1, where plain integer division would give 0.
    const std::pair<int64_t, int64_t> cases[] = {
        {1'700'000'000'123'456'789, 1'700'000'000'123}, {0, 0}, {-1, -1}, {-1'000'000, -1}};
    for (const auto& [ns, want] : cases) {
        // Goes through file_clock because file times count from that clock's own epoch, which need
        // not be the Unix one.
        const auto t = file_clock::from_sys(sys_time<nanoseconds>(nanoseconds(ns)));
        EXPECT_EQ(mtime_ms(fs::file_time_type(
                      duration_cast<fs::file_time_type::duration>(t.time_since_epoch()))),
                  want)
            << ns;
    }
    EXPECT_EQ(mtime_ms(timespec{1'700'000'000, 999'999'999}), 1'700'000'000'999);
    // The nanoseconds of a timespec count forwards even when the seconds are negative: -1 s + 0.5
    // s is -500 ms.
    EXPECT_EQ(mtime_ms(timespec{-1, 500'000'000}), -500);
}

// Gives each test a temporary tree of its own, with the media root one level below the top so that
// files can also be placed outside the root.
class NfoCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Signatures hold resolved paths, so the expected ones must start from a resolved folder
        // as well, even if the temporary folder is reached through a link.
        top_ = fs::canonical(tmp_.path());
        root_ = top_ / "media";
        fs::create_directories(root_);
    }

    // Writes a file below the top folder with the fixed modification time.
    fs::path write(const fs::path& rel, const std::string& content) {
        const fs::path p = top_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        // The unnamed stream above is closed at the end of its statement, so no later write can
        // change the time set here.
        set_mtime(p);
        return p;
    }
    static void set_mtime(const fs::path& p) {
        // The first entry is the access time, which is left alone; the second is the modification
        // time.
        const struct timespec times[2] = {{0, UTIME_OMIT}, kMtime};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
    }
    // Builds the expected signature of one candidate as path:size:milliseconds. Several candidates
    // are joined with "|".
    static std::string sig(const fs::path& p, uint64_t size) {
        return p.string() + ":" + std::to_string(size) + ":" + kMtimeMs;
    }

    // The folder as the walk sees it, for a root (default: the media root).
    DirInfo dir(const fs::path& folder, const fs::path& root = {}) const {
        DirInfo d;
        d.root = root.empty() ? root_ : root;
        d.canonical_root = fs::canonical(d.root);
        d.real = folder;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            // Keyed by the lowercase name with the name on disk as the value, so that a lookup of
            // "tvshow.nfo" can find "TVShow.NFO".
            d.names.emplace(to_lower(name), name);
        }
        return d;
    }

    // Lists the folder anew on each call, while the cache comes from the caller and may carry
    // results over. An empty root means the media root, and the video is passed as a path relative
    // to the root in use.
    NfoLookup resolve(NfoCache& cache, const fs::path& video, bool tv,
                      const StoredNfo* stored = nullptr, const fs::path& root = {}) {
        const fs::path r = root.empty() ? root_ : root;
        FileReading reading;
        reading.looks_tv = tv;
        return cache.resolve(dir(video.parent_path(), r), video.lexically_relative(r).string(),
                             reading, stored);
    }

    // Holds the folder that the two paths below lie in, so it has to live as long as they are
    // used.
    test_fs::TempDir tmp_;
    fs::path top_;
    fs::path root_;
};

// The byte counts of these texts appear in the expected signatures, so a changed text needs new
// numbers in the tests.
constexpr const char* kShow =
    "<tvshow><uniqueid type=\"tmdb\">1399</uniqueid></tvshow>";           // 54 bytes
constexpr const char* kMovie603 = "<movie><tmdbid>603</tmdbid></movie>";  // 35 bytes

TEST_F(NfoCacheTest, TvFilesUseTheirFolderOrTheOneAbove) {
    const fs::path above = write("media/Show/tvshow.nfo", kShow);
    // The odd letter case checks both that the name is found and that the signature keeps it as it
    // is on disk.
    const fs::path own = write("media/Show/Season 2/TVShow.NFO",
                               "<tvshow><uniqueid type=\"tmdb\">2000</uniqueid></tvshow>");
    write("media/Show/Season 1/e01.mkv", "");
    write("media/Show/Season 2/e01.mkv", "");
    write("media/Show/Season 3/Deeper/e01.mkv", "");
    write("tvshow.nfo", kShow);  // above the root
    write("media/e01.mkv", "");

    NfoCache cache;
    NfoLookup got = resolve(cache, root_ / "Show/Season 1/e01.mkv", true);
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.id, 1399U);
    EXPECT_EQ(got.kind, WorkKind::tv);
    EXPECT_EQ(got.signature, sig(above, 54));

    got = resolve(cache, root_ / "Show/Season 2/e01.mkv", true);
    EXPECT_EQ(got.id, 2000U);
    // The folder's own file wins, and the one above it does not appear in the signature.
    EXPECT_EQ(got.signature, sig(own, 54));

    // Two levels up is not looked at.
    got = resolve(cache, root_ / "Show/Season 3/Deeper/e01.mkv", true);
    EXPECT_FALSE(got.found);
    // An empty signature means that there was no candidate at all. It is still a value, unlike the
    // nullopt of an nfo that is too large.
    EXPECT_EQ(got.signature, "");

    // The folder above the root is outside it.
    got = resolve(cache, root_ / "e01.mkv", true);
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.signature, "");

    // A film file in the show folder does not use tvshow.nfo.
    write("media/Show/extra.mkv", "");
    got = resolve(cache, root_ / "Show/extra.mkv", false);
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.signature, "");
}

TEST_F(NfoCacheTest, InsideDependsOnTheRootEvenForTheSamePath) {
    write("media/tvshow.nfo", kShow);
    write("media/Sub/e01.mkv", "");
    // One cache serves both calls on purpose: what it learned under the first root must not answer
    // for the second.
    NfoCache cache;
    EXPECT_TRUE(resolve(cache, root_ / "Sub/e01.mkv", true).found);
    // The same folder under a root of its own: "../tvshow.nfo" now lies outside.
    EXPECT_FALSE(resolve(cache, root_ / "Sub/e01.mkv", true, nullptr, root_ / "Sub").found);
}

TEST_F(NfoCacheTest, FilmStemBeforeMovieNfo) {
    // The stem is compared without regard to case: "FILM.2010.nfo" belongs to "Film.2010.mkv".
    const fs::path stem = write("media/A/FILM.2010.nfo", "<movie><tmdbid>11</tmdbid></movie>");
    const fs::path movie_a = write("media/A/movie.nfo", kMovie603);
    write("media/A/Film.2010.mkv", "");
    const fs::path other = write("media/B/other.nfo", "<movie><title>No id</title></movie>");
    const fs::path movie_b = write("media/B/movie.nfo", kMovie603);
    write("media/B/Other.mkv", "");
    write("media/C/Third.mkv", "");
    write("media/C/movie.nfo.bak", kMovie603);

    NfoCache cache;
    NfoLookup got = resolve(cache, root_ / "A/Film.2010.mkv", false);
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.id, 11U);
    EXPECT_EQ(got.kind, WorkKind::movie);
    // Both candidates are in the signature in the order they are tried, although the first already
    // gave the id. A change to movie.nfo therefore shows as well.
    EXPECT_EQ(got.signature, sig(stem, 34) + "|" + sig(movie_a, 35));

    got = resolve(cache, root_ / "B/Other.mkv", false);
    // other.nfo has no id, so the search goes on to movie.nfo, yet both files are in the
    // signature.
    EXPECT_EQ(got.id, 603U);
    EXPECT_EQ(got.signature, sig(other, 35) + "|" + sig(movie_b, 35));

    got = resolve(cache, root_ / "C/Third.mkv", false);
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.signature, "");
}

TEST_F(NfoCacheTest, EpisodeDetailsGiveNoId) {
    const fs::path nfo =
        write("media/Ep.nfo",
              "<episodedetails><uniqueid type=\"tmdb\">62085</uniqueid></episodedetails>");
    write("media/Ep.mkv", "");
    NfoCache cache;
    const NfoLookup got = resolve(cache, root_ / "Ep.mkv", false);
    EXPECT_FALSE(got.found);
    // The file was a candidate, so it is in the signature even though it gave nothing.
    EXPECT_EQ(got.signature, sig(nfo, 71));
}

TEST_F(NfoCacheTest, LargeNfoIsNotReadAndDropsTheSignature) {
    const std::string head = "<movie><uniqueid type=\"tmdb\">603</uniqueid>";
    auto padded = [&](std::size_t size) {
        // The 8 is the length of "</movie>", so the text comes out at exactly the size asked for.
        return head + std::string(size - head.size() - 8, ' ') + "</movie>";
    };
    write("media/Big/Big.nfo", padded(70'000));
    write("media/Big/Big.mkv", "");
    const fs::path big2 = write("media/Big2/Big2.nfo", padded(70'000));
    const fs::path movie = write("media/Big2/movie.nfo", "<movie><tmdbid>7</tmdbid></movie>");
    write("media/Big2/Big2.mkv", "");
    // 65,536 bytes is still read, while 70,000 is not.
    write("media/Edge/Edge.nfo", padded(65'536));
    write("media/Edge/Edge.mkv", "");

    NfoCache cache;
    NfoLookup got = resolve(cache, root_ / "Big/Big.mkv", false);
    EXPECT_FALSE(got.found);
    // With no other candidate to give an id, the skipped file leaves no signature at all, not an
    // empty one.
    EXPECT_EQ(got.signature, std::nullopt);

    got = resolve(cache, root_ / "Big2/Big2.mkv", false);
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.id, 7U);
    // Once movie.nfo gives an id, the signature is back, and it lists the skipped large file too.
    EXPECT_EQ(got.signature, sig(big2, 70'000) + "|" + sig(movie, 33));

    got = resolve(cache, root_ / "Edge/Edge.mkv", false);
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.id, 603U);
}

TEST_F(NfoCacheTest, LinksMustStayInsideTheRoot) {
    write("outside.nfo", kMovie603);
    const fs::path target = write("media/Store/real.nfo", "<movie><tmdbid>42</tmdbid></movie>");
    fs::create_directories(root_ / "Out");
    fs::create_directories(root_ / "In");
    // The link lies inside the root but its target does not, and the target decides: the link
    // counts as no candidate.
    fs::create_symlink(top_ / "outside.nfo", root_ / "Out/Out.nfo");
    fs::create_symlink(target, root_ / "In/In.nfo");
    fs::create_directories(root_ / "Dir/Dir.nfo");  // a folder with the name: not a regular file
    write("media/Out/Out.mkv", "");
    write("media/In/In.mkv", "");
    write("media/Dir/Dir.mkv", "");

    NfoCache cache;
    NfoLookup got = resolve(cache, root_ / "Out/Out.mkv", false);
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.signature, "");

    got = resolve(cache, root_ / "In/In.mkv", false);
    EXPECT_TRUE(got.found);
    EXPECT_EQ(got.id, 42U);
    EXPECT_EQ(got.signature, sig(target, 34));  // the link's target path

    got = resolve(cache, root_ / "Dir/Dir.mkv", false);
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.signature, "");
}

TEST_F(NfoCacheTest, UnchangedSignatureReusesTheStoredOutcome) {
    const fs::path nfo = write("media/Stored.nfo", kMovie603);
    write("media/Stored.mkv", "");
    const std::string signature = sig(nfo, 35);
    {
        // This cache ends with the block, so what it read cannot answer the cases below.
        NfoCache cache;
        EXPECT_EQ(resolve(cache, root_ / "Stored.mkv", false).signature, signature);
    }
    // Same size and modification time, another id: only a read can tell.
    write("media/Stored.nfo", "<movie><tmdbid>604</tmdbid></movie>");

    struct Case {
        const char* label;
        StoredNfo stored;
        bool found;
        uint64_t id;
        std::optional<WorkKind> kind;
    };
    // The file now says 604, so a result of 603 proves that the stored outcome was used, and 604
    // that the file was read. Reuse needs both an equal signature and reading version 2; version
    // 1, no version or another signature leads to a read. A stored "nothing" is reused like any
    // other outcome.
    const Case cases[] = {
        {"stored id", {signature, 603, WorkKind::movie, 2}, true, 603, WorkKind::movie},
        {"stored kind kept", {signature, 603, WorkKind::tv, 2}, true, 603, WorkKind::tv},
        {"stored nothing", {signature, std::nullopt, std::nullopt, 2}, false, 0, std::nullopt},
        {"older reading version", {signature, 603, WorkKind::movie, 1}, true, 604, WorkKind::movie},
        {"no reading version",
         {signature, 603, WorkKind::movie, std::nullopt},
         true,
         604,
         WorkKind::movie},
        {"other signature",
         {signature + "|x", 603, WorkKind::movie, 2},
         true,
         604,
         WorkKind::movie},
        {"dropped signature", {"", 603, WorkKind::movie, 2}, true, 604, WorkKind::movie},
    };
    for (const auto& c : cases) {
        // A new cache for each case, so that a file read in one case cannot answer for the next.
        NfoCache cache;
        const NfoLookup got = resolve(cache, root_ / "Stored.mkv", false, &c.stored);
        EXPECT_EQ(got.found, c.found) << c.label;
        // Where nothing is found, the id is expected to be 0.
        EXPECT_EQ(got.id, c.id) << c.label;
        EXPECT_EQ(got.kind, c.kind) << c.label;
        // The result carries the signature of the file as it is now, whatever signature was
        // stored.
        EXPECT_EQ(got.signature, signature) << c.label;
    }

    // A file with no candidates matches a stored empty signature.
    write("media/Bare/Bare.mkv", "");
    NfoCache cache;
    const StoredNfo none{"", std::nullopt, std::nullopt, 2};
    const NfoLookup got = resolve(cache, root_ / "Bare/Bare.mkv", false, &none);
    EXPECT_FALSE(got.found);
    EXPECT_EQ(got.signature, "");
}

}  // namespace
}  // namespace velta::nfo_test

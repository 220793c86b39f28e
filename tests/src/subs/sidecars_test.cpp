/*
 * Checks how subtitle files found near a video are matched to it and what their names reveal.
 * sidecars_of gets the video, the candidate files and the other videos; it decides ownership by
 * file and folder names, then reads language, forced and SDH marks from what remains of the name.
 * The results come back in byte order of their paths, numbered from 0. The smaller tests cover
 * what this rests on, the language table and the file kinds, and a separate check that one path
 * lies inside another.
 */
#include "subs/sidecars.hpp"

#include <gtest/gtest.h>

namespace velta::subs::sidecars_test {
namespace {

TEST(LanguageCode, TableRowsAliasesAndRegions) {
    // Blanks at the ends and letter case don't matter, Cyrillic included, and a tag is cut at its
    // first "-" or "_": "zh-Hant-TW" gives zh, "english-" gives en, but "-en" leaves nothing to
    // look up. Russian and Ukrainian names match in several endings ("Русский", "Русские") and as
    // short forms such as "рус", while "ру" is too short and "англия", the country, is no match. A
    // byte that isn't valid UTF-8 gives no language.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"ru", "ru"},           {"RUS", "ru"},
        {" Russian ", "ru"},    {"Русский", "ru"},
        {"УКРАЇНСЬКА", "uk"},   {"pt-BR", "pt"},
        {"en_US", "en"},        {"zh-Hant-TW", "zh"},
        {"français", "fr"},     {"nob", "no"},
        {"geo", "ka"},          {"", std::nullopt},
        {"   ", std::nullopt},  {"xx", std::nullopt},
        {"-en", std::nullopt},  {"english-", "en"},
        {"\xff", std::nullopt}, {"рус", "ru"},
        {"РУС", "ru"},          {"Русские", "ru"},
        {"укр", "uk"},          {"Украинский", "uk"},
        {"англ", "en"},         {"Английский", "en"},
        {"англійська", "en"},   {"Англійські", "en"},
        {"бел", "be"},          {"немецкий", "de"},
        {"японська", "ja"},     {"укр-2", "uk"},
        {"ру", std::nullopt},   {"англия", std::nullopt},
    };
    for (const auto& [tag, code] : cases) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(language_code(tag), code);
    }
    // Pins the size of the table, so adding or removing a language means changing this number too.
    EXPECT_EQ(languages().size(), 43u);
}

// Two readers with different strictness. The stored text must match exactly, so "ssa" and "SRT"
// are refused, while a file name is read without regard to case and ".ssa" counts as Ass. A bare
// "srt" has no dot and therefore no extension.
TEST(SidecarKind, ParsesOnlyTheStoredTextsAndReadsExtensions) {
    EXPECT_EQ(parse_sidecar_kind("ass"), SidecarKind::Ass);
    EXPECT_EQ(parse_sidecar_kind("ssa"), std::nullopt);
    EXPECT_EQ(parse_sidecar_kind("SRT"), std::nullopt);
    EXPECT_EQ(sidecar_kind_text(SidecarKind::Vtt), "vtt");
    EXPECT_EQ(sidecar_kind_of("a/B.SSA"), SidecarKind::Ass);
    EXPECT_EQ(sidecar_kind_of("b.Srt"), SidecarKind::Srt);
    EXPECT_EQ(sidecar_kind_of("c.sub"), std::nullopt);
    EXPECT_EQ(sidecar_kind_of("srt"), std::nullopt);
}

// Holds no number, because expect_sidecars derives the expected one from the position in the list.
struct Expect {
    std::string rel;
    std::optional<std::string> lang;
    bool forced;
    bool sdh;
};

void expect_sidecars(const std::vector<Sidecar>& got, const std::vector<Expect>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].rel);
        // Numbers must run from 0 without gaps in the order of the result, so a rejected candidate
        // must not use one up.
        EXPECT_EQ(got[i].n, static_cast<int64_t>(i));
        EXPECT_EQ(got[i].rel, want[i].rel);
        EXPECT_EQ(got[i].lang, want[i].lang);
        EXPECT_EQ(got[i].forced, want[i].forced);
        EXPECT_EQ(got[i].sdh, want[i].sdh);
    }
}

// Each candidate gets size 10 and modification time 20, two values that the tests can look for
// again in the result.
std::vector<SidecarCandidate> files(std::initializer_list<const char*> rels) {
    std::vector<SidecarCandidate> out;
    for (auto r : rels)
        out.push_back({r, 10, 20});
    return out;
}

// A file belongs to the video whose stem is the longest that its name begins with.
// "Show.S01E01.Extended.en.srt" begins with this video's stem too, but the Extended video has the
// longer match and takes it. Stems are compared without case, which lets in
// "show.s01e01.en.SDH.srt"; the ".sub" file is dropped for its kind. A name with nothing after the
// stem is kept, with no language.
TEST(SidecarsOf, MatchesByStemWithTheLongestStemWinning) {
    auto got = sidecars_of("Show/Show.S01E01.mkv",
                           files({"Show/Show.S01E01.rus.forced.srt", "Show/show.s01e01.en.SDH.srt",
                                  "Show/Show.S01E01.Extended.en.srt", "Show/Show.S01E02.en.srt",
                                  "Show/Show.S01E01.en.sub", "Show/Show.S01E01.[Надписи] Ukr.ass",
                                  "Show/Show.S01E01.srt"}),
                           {"Show/Show.S01E01.Extended.mkv", "Show/Show.S01E02.mkv"});
    // Byte order of the paths: "[" sorts before "r" and "s", and the capital "Show" before the
    // lower-case "show".
    expect_sidecars(got, {
                             {"Show/Show.S01E01.[Надписи] Ukr.ass", "uk", true, false},
                             {"Show/Show.S01E01.rus.forced.srt", "ru", true, false},
                             {"Show/Show.S01E01.srt", std::nullopt, false, false},
                             {"Show/show.s01e01.en.SDH.srt", "en", false, true},
                         });
    EXPECT_EQ(got[1].kind, SidecarKind::Srt);
    EXPECT_EQ(got[0].kind, SidecarKind::Ass);
    EXPECT_EQ(got[1].size, 10u);
    EXPECT_EQ(got[1].mtime, 20);

    // The same rule seen from the longer name: "Show.S01E01.rus.srt" lacks ".Extended", so it
    // can't belong here.
    auto extended =
        sidecars_of("Show/Show.S01E01.Extended.mkv",
                    files({"Show/Show.S01E01.Extended.en.srt", "Show/Show.S01E01.rus.srt"}),
                    {"Show/Show.S01E01.mkv"});
    expect_sidecars(extended, {{"Show/Show.S01E01.Extended.en.srt", "en", false, false}});
}

TEST(SidecarsOf, SubFolderFilesBelongOnlyToALoneVideo) {
    // Files in Subs need not repeat the stem when there is just one video, but "Film/other.srt"
    // lies beside the video and is still refused. In "2_Rus (cc)" the leading number is passed
    // over and cc counts as SDH.
    auto lone = sidecars_of(
        "Film/Film.mkv",
        files({"Film/Subs/English.srt", "Film/Subs/2_Rus (cc).srt", "Film/other.srt"}), {});
    expect_sidecars(lone, {
                              {"Film/Subs/2_Rus (cc).srt", "ru", false, true},
                              {"Film/Subs/English.srt", "en", false, false},
                          });
    // With a second video in the folder "English.srt" could belong to either, so neither gets it.
    auto shared =
        sidecars_of("Film/Film.mkv", files({"Film/Subs/English.srt"}), {"Film/Film 2.mkv"});
    EXPECT_TRUE(shared.empty());
}

TEST(SidecarsOf, CyrillicTagsGiveLanguages) {
    auto got = sidecars_of("Film/Film.mkv",
                           files({"Film/Film.рус.srt", "Film/Film.Укр.Написи.srt",
                                  "Film/Film.[англ] SDH.srt", "Film/Subs/Английские.srt"}),
                           {});
    // Language and marks may come in Cyrillic and inside brackets, and "Написи" means forced. In
    // Subs the whole file name serves as the tag.
    expect_sidecars(got, {
                             {"Film/Film.[англ] SDH.srt", "en", false, true},
                             {"Film/Film.Укр.Написи.srt", "uk", true, false},
                             {"Film/Film.рус.srt", "ru", false, false},
                             {"Film/Subs/Английские.srt", "en", false, false},
                         });
}

TEST(SidecarsOf, AnEpisodeFolderInsideSubsNamesItsVideo) {
    // Three layouts mixed: folders named after a video, a folder named after a language, and a
    // file lying directly in Subs. One list serves both calls below, so each file's owner can be
    // checked from two sides.
    const auto candidates = files({
        "Show/Subs/Show.S01E01/2_English.srt",
        "Show/Subs/SHOW.S01E01/3_Rus.srt",
        "Show/Subs/Show.S01E01/Show.S01E01.ukr.srt",
        "Show/Subs/Show.S01E02/2_English.srt",
        "Show/Subs/Show.S01E01.Extended/2_English.srt",
        "Show/Subs/English/Show.S01E01.en.srt",
        "Show/Subs/Show.S01E01.de.srt",
    });
    auto first = sidecars_of("Show/Show.S01E01.mkv", candidates,
                             {"Show/Show.S01E02.mkv", "Show/Show.S01E01.Extended.mkv"});
    // The folder name decides when it is a video's stem, again without case, as for "SHOW.S01E01".
    // "English" is no video's stem, so the file name inside it has to carry the stem. In the
    // order, "Show.S01E01.de.srt" precedes "Show.S01E01/..." because "." sorts before "/".
    expect_sidecars(first, {
                               {"Show/Subs/English/Show.S01E01.en.srt", "en", false, false},
                               {"Show/Subs/SHOW.S01E01/3_Rus.srt", "ru", false, false},
                               {"Show/Subs/Show.S01E01.de.srt", "de", false, false},
                               {"Show/Subs/Show.S01E01/2_English.srt", "en", false, false},
                               {"Show/Subs/Show.S01E01/Show.S01E01.ukr.srt", "uk", false, false},
                           });
    auto extended = sidecars_of("Show/Show.S01E01.Extended.mkv", candidates,
                                {"Show/Show.S01E01.mkv", "Show/Show.S01E02.mkv"});
    // The shorter stem's folder is not shared with the longer video: a folder name has to equal
    // the stem and not merely start it.
    expect_sidecars(extended,
                    {{"Show/Subs/Show.S01E01.Extended/2_English.srt", "en", false, false}});

    // Videos in the root folder; a lone video takes a language folder's files.
    auto top = sidecars_of("Film.mkv",
                           files({"Subs/Film/English.srt", "Subs/Other/English.srt",
                                  "Subs/Russian/Film.rus.srt", "Subs/Russian/Other.rus.srt"}),
                           {"Other.mkv"});
    // "Subs/Other" names the other video and is left to it. "Subs/Russian" names none, so there
    // the stems of the files separate Film from Other.
    expect_sidecars(top, {
                             {"Subs/Film/English.srt", "en", false, false},
                             {"Subs/Russian/Film.rus.srt", "ru", false, false},
                         });
    auto lone = sidecars_of("Film/Film.mkv", files({"Film/Subs/English/2_Eng.srt"}), {});
    expect_sidecars(lone, {{"Film/Subs/English/2_Eng.srt", "en", false, false}});
}

// A plain prefix test would take "/media/films2" for a part of "/media/films". The folder counts
// as inside itself, a trailing slash changes nothing, and a relative path is never inside an
// absolute one.
TEST(PathInside, ComparesWholeComponents) {
    EXPECT_TRUE(path_inside("/media/films/a.mkv", "/media/films"));
    EXPECT_TRUE(path_inside("/media/films", "/media/films"));
    EXPECT_TRUE(path_inside("/media/films/a.mkv", "/media/films/"));
    EXPECT_FALSE(path_inside("/media/films2/a.mkv", "/media/films"));
    EXPECT_FALSE(path_inside("/media", "/media/films"));
    EXPECT_FALSE(path_inside("media/films/a", "/media/films"));
}

}  // namespace
}  // namespace velta::subs::sidecars_test

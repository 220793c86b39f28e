#include "subs/sidecars.hpp"

#include <gtest/gtest.h>

namespace velta::subs {
namespace {

TEST(LanguageCode, TableRowsAliasesAndRegions) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"ru", "ru"},           {"RUS", "ru"},        {" Russian ", "ru"},   {"Русский", "ru"},
        {"УКРАЇНСЬКА", "uk"},   {"pt-BR", "pt"},      {"en_US", "en"},       {"zh-Hant-TW", "zh"},
        {"français", "fr"},     {"nob", "no"},        {"geo", "ka"},         {"", std::nullopt},
        {"   ", std::nullopt},  {"xx", std::nullopt}, {"-en", std::nullopt}, {"english-", "en"},
        {"\xff", std::nullopt},
    };
    for (const auto& [tag, code] : cases) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(language_code(tag), code);
    }
    EXPECT_EQ(languages().size(), 43u);
}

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
        EXPECT_EQ(got[i].n, static_cast<int64_t>(i));
        EXPECT_EQ(got[i].rel, want[i].rel);
        EXPECT_EQ(got[i].lang, want[i].lang);
        EXPECT_EQ(got[i].forced, want[i].forced);
        EXPECT_EQ(got[i].sdh, want[i].sdh);
    }
}

std::vector<SidecarCandidate> files(std::initializer_list<const char*> rels) {
    std::vector<SidecarCandidate> out;
    for (auto r : rels)
        out.push_back({r, 10, 20});
    return out;
}

TEST(SidecarsOf, MatchesByStemWithTheLongestStemWinning) {
    auto got = sidecars_of("Show/Show.S01E01.mkv",
                           files({"Show/Show.S01E01.rus.forced.srt", "Show/show.s01e01.en.SDH.srt",
                                  "Show/Show.S01E01.Extended.en.srt", "Show/Show.S01E02.en.srt",
                                  "Show/Show.S01E01.en.sub", "Show/Show.S01E01.[Надписи] Ukr.ass",
                                  "Show/Show.S01E01.srt"}),
                           {"Show/Show.S01E01.Extended.mkv", "Show/Show.S01E02.mkv"});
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

    auto extended =
        sidecars_of("Show/Show.S01E01.Extended.mkv",
                    files({"Show/Show.S01E01.Extended.en.srt", "Show/Show.S01E01.rus.srt"}),
                    {"Show/Show.S01E01.mkv"});
    expect_sidecars(extended, {{"Show/Show.S01E01.Extended.en.srt", "en", false, false}});
}

TEST(SidecarsOf, SubFolderFilesBelongOnlyToALoneVideo) {
    auto lone = sidecars_of(
        "Film/Film.mkv",
        files({"Film/Subs/English.srt", "Film/Subs/2_Rus (cc).srt", "Film/other.srt"}), {});
    expect_sidecars(lone, {
                              {"Film/Subs/2_Rus (cc).srt", "ru", false, true},
                              {"Film/Subs/English.srt", "en", false, false},
                          });
    auto shared =
        sidecars_of("Film/Film.mkv", files({"Film/Subs/English.srt"}), {"Film/Film 2.mkv"});
    EXPECT_TRUE(shared.empty());
}

TEST(PathInside, ComparesWholeComponents) {
    EXPECT_TRUE(path_inside("/media/films/a.mkv", "/media/films"));
    EXPECT_TRUE(path_inside("/media/films", "/media/films"));
    EXPECT_TRUE(path_inside("/media/films/a.mkv", "/media/films/"));
    EXPECT_FALSE(path_inside("/media/films2/a.mkv", "/media/films"));
    EXPECT_FALSE(path_inside("/media", "/media/films"));
    EXPECT_FALSE(path_inside("media/films/a", "/media/films"));
}

}  // namespace
}  // namespace velta::subs

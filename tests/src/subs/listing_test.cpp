/*
 * Checks how subtitles are presented to a player: which entries appear, in what order, under which
 * ids and labels, and how such an id is read back. subtitles_for merges sidecar files with the
 * embedded streams that have already been extracted, and the interface language drives both the
 * order and the wording. Its ids have the shape that parse_sub_id takes apart again, so a change
 * to one needs the other changed too. The last test pins the name under which an extraction of one
 * state of a video is stored.
 */
#include "subs/listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velta::subs::listing_test {
namespace {

// Sixteen lowercase hex digits, the one form of file id that the ParseSubId table accepts; it
// returns as the middle part of the expected entry ids.
constexpr std::string_view kId = "0123456789abcdef";

// n ends up as the last part of the entry's id, so sidecar(3, "uk") is found again as
// "s-0123456789abcdef-3".
Sidecar sidecar(int64_t n, std::optional<std::string> lang, bool forced = false, bool sdh = false) {
    Sidecar s;
    s.n = n;
    s.rel = "Movie." + std::to_string(n) + ".srt";
    s.lang = std::move(lang);
    s.forced = forced;
    s.sdh = sdh;
    return s;
}

// The text flag also picks a matching codec name, so the two never contradict each other in a
// test.
SubtitleStream stream(uint32_t index, bool text, std::optional<std::string> lang,
                      std::optional<std::string> title = std::nullopt, bool forced = false) {
    SubtitleStream s;
    s.index = index;
    s.codec = text ? "subrip" : "hdmv_pgs_subtitle";
    s.text = text;
    s.lang = std::move(lang);
    s.title = std::move(title);
    s.forced = forced;
    return s;
}

struct Listed {
    std::string id, language, label;
};

std::vector<Listed> listed(const std::vector<Sidecar>& sidecars,
                           const std::vector<SubtitleStream>& streams,
                           const std::set<uint32_t>& extracted, std::string_view ui) {
    std::vector<Listed> out;
    for (auto& s : subtitles_for(kId, sidecars, streams, extracted, ui))
        out.push_back({s.id, s.language, s.label});
    return out;
}

// The size check has to come first and has to be an ASSERT: it leaves this helper before the loop
// could index past the end of a shorter got.
void expect_listed(const std::vector<Listed>& got, const std::vector<Listed>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(got[i].language, want[i].language) << i;
        EXPECT_EQ(got[i].label, want[i].label) << i;
    }
}

TEST(SubtitlesFor, LabelsInEachInterfaceLanguage) {
    const std::vector<Sidecar> sidecars{sidecar(0, "ru", true), sidecar(1, "en", false, true),
                                        sidecar(2, std::nullopt, true, true)};
    struct Row {
        std::string_view ui;
        std::vector<std::string> labels;
    };
    // "en-US" is cut to its language and moves English ahead of the Russian entry that was found
    // first. "ukr" counts as Ukrainian, but no entry is Ukrainian, so just the wording changes and
    // the found order stays. An empty interface language gives the Russian texts. An entry without
    // a language gets a number from 1, and its two flags share one pair of brackets, forced before
    // SDH.
    const std::vector<Row> rows{
        {"ru", {"Русский (надписи)", "English (SDH)", "Субтитры 1 (надписи, SDH)"}},
        {"en-US", {"English (SDH)", "Русский (forced)", "Subtitles 1 (forced, SDH)"}},
        {"ukr", {"Русский (написи)", "English (SDH)", "Субтитри 1 (написи, SDH)"}},
        {"be", {"Русский (надпісы)", "English (SDH)", "Субтытры 1 (надпісы, SDH)"}},
        {"", {"Русский (надписи)", "English (SDH)", "Субтитры 1 (надписи, SDH)"}},
    };
    for (const auto& r : rows) {
        auto got = subtitles_for(kId, sidecars, {}, {}, r.ui);
        ASSERT_EQ(got.size(), r.labels.size()) << r.ui;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].label, r.labels[i]) << r.ui << " " << i;
    }
}

TEST(SubtitlesFor, InterfaceLanguageFirstThenFirstSeenAndForcedLast) {
    // Found: ru forced, no language, en, uk, ru, no language, extracted uk stream.
    const std::vector<Sidecar> sidecars{sidecar(0, "ru", true), sidecar(1, std::nullopt),
                                        sidecar(2, "en"),       sidecar(3, "uk"),
                                        sidecar(4, "ru"),       sidecar(5, std::nullopt)};
    const std::vector<SubtitleStream> streams{stream(2, true, "ukr", "Signs"),
                                              stream(3, false, "eng"),  // image: never listed
                                              stream(4, true, "eng")};  // not extracted yet
    // Stream 3 is in the set although it is an image, and stream 4 is text but missing from it.
    // Each fails one of the two conditions, so stream 2 alone is listed.
    const std::set<uint32_t> extracted{2, 3};
    // Groups follow the first sighting: ru (0), no language (1), en (2), with uk lifted to the
    // front as the interface language. Inside a group sidecars precede the embedded entry, and
    // forced entries go last, which puts sidecar 4 before sidecar 0. The entries without a
    // language are numbered 1 and 2 within their group.
    expect_listed(listed(sidecars, streams, extracted, "uk"),
                  {{"s-0123456789abcdef-3", "uk", "Українська"},
                   {"e-0123456789abcdef-2", "uk", "Українська"},
                   {"s-0123456789abcdef-4", "ru", "Русский"},
                   {"s-0123456789abcdef-0", "ru", "Русский (написи)"},
                   {"s-0123456789abcdef-1", "und", "Субтитри 1"},
                   {"s-0123456789abcdef-5", "und", "Субтитри 2"},
                   {"s-0123456789abcdef-2", "en", "English"}});
    // A title stays with the embedded entry only.
    auto full = subtitles_for(kId, sidecars, streams, extracted, "uk");
    // Entry 1 is the extracted stream and entry 0 the sidecar of the same language, so a title
    // leaking between the two would show here.
    EXPECT_EQ(full[1].title, std::optional<std::string>("Signs"));
    EXPECT_EQ(full[0].title, std::nullopt);
}

TEST(SubtitlesFor, SidecarsInTheirStoredOrder) {
    // The sidecars go in as 1, 0 and come out as 0, 1. Sorting has to happen before numbering, or
    // "Субтитры 1" would go to the wrong file.
    expect_listed(listed({sidecar(1, std::nullopt), sidecar(0, std::nullopt)}, {}, {}, "ru"),
                  {{"s-0123456789abcdef-0", "und", "Субтитры 1"},
                   {"s-0123456789abcdef-1", "und", "Субтитры 2"}});
}

TEST(ParseSubId, Table) {
    struct Row {
        std::string_view id;
        std::optional<SubId> want;
    };
    // An id is accepted as a source letter, a dash, exactly sixteen lowercase hex digits, a dash
    // and one to four decimal digits. Leading zeros are fine, so 0007 gives 7, while five digits,
    // a sign or a further dash give nothing. The rows with fifteen and seventeen hex digits hold
    // the length from both sides.
    const std::vector<Row> rows{
        {"e-0123456789abcdef-3", SubId{SubSource::embedded, "0123456789abcdef", 3}},
        {"s-0123456789abcdef-0", SubId{SubSource::sidecar, "0123456789abcdef", 0}},
        {"s-0123456789abcdef-9999", SubId{SubSource::sidecar, "0123456789abcdef", 9999}},
        {"s-0123456789abcdef-0007", SubId{SubSource::sidecar, "0123456789abcdef", 7}},
        {"e-0123456789ABCDEF-3", std::nullopt},
        {"x-0123456789abcdef-3", std::nullopt},
        {"e-0123456789abcde-3", std::nullopt},
        {"e-0123456789abcdef0-3", std::nullopt},
        {"e-0123456789abcdef-12345", std::nullopt},
        {"e-0123456789abcdef-", std::nullopt},
        {"e-0123456789abcdef-+3", std::nullopt},
        {"e-0123456789abcdef-3-4", std::nullopt},
        {"e-0123456789abcdef", std::nullopt},
        {"e--0123456789abcdef-3", std::nullopt},
        {"-0123456789abcdef-3", std::nullopt},
        {"e-../../etc/passwd-3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& r : rows)
        EXPECT_EQ(parse_sub_id(r.id), r.want) << r.id;
}

TEST(PassName, IdSizeAndMtime) {
    MediaFile f;
    f.id = "0123456789abcdef";
    f.size = 1048576;
    f.mtime = 1700000000123;
    // Size and modification time are part of the name, so a changed video gets a new name and an
    // extraction of its earlier state no longer matches.
    EXPECT_EQ(pass_name(f), "0123456789abcdef.1048576.1700000000123");
}

}  // namespace
}  // namespace velta::subs::listing_test

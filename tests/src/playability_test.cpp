/*
 * Checks how a probed media file is judged and described: whether it plays directly or after a
 * remux, which audio track is chosen, and which labels, chapter kinds, folder names and refusal
 * reasons are shown. Each test walks a table of inputs and expected results, and failure messages
 * mostly carry the row's name or input so that a broken row can be found. Two small builders make
 * the tracks and probes, so a row states just what matters to it. The rows share no mutable state
 * and can be reordered or extended freely, except that the chapter test derives its times from the
 * row's position.
 */
#include "playability.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "playability_printers.hpp"

namespace velta::playability_test {
namespace {

// The parameters put is_default before channels, the reverse of the struct's member order, because
// rows set the default flag more often than the channel count.
AudioTrack track(std::string codec, std::optional<std::string> lang = std::nullopt,
                 bool is_default = false, std::optional<std::uint32_t> channels = std::nullopt) {
    return AudioTrack{std::move(codec), std::move(lang), channels, is_default};
}

// Fills in an ordinary 1080 by 1920 picture (height first), 8 bits deep at 24 frames per second.
// Without a codec the probe has no video track at all. Duration and chapters stay unset for the
// caller to add.
ProbeInfo probe(Container container, std::optional<std::string> video_codec,
                std::vector<AudioTrack> audio = {}) {
    ProbeInfo p;
    p.container = container;
    if (video_codec)
        p.video = VideoTrack{*video_codec, 1080, 1920, 8, std::nullopt, 24.0};
    p.audio = std::move(audio);
    return p;
}

const DecoderProfile& tv() {
    return DecoderProfile::typical_tv();
}

TEST(Playability, DirectRemuxAndPlaysHere) {
    // Takes avi and mpeg4, which lets the last row play directly while a remux is still refused:
    // HLS cannot carry that video whatever the device decodes.
    const DecoderProfile old_box{{"mpeg4"}, {"aac"}, {"avi"}};
    const std::vector<AudioTrack> en_ru = {track("aac", "eng", true), track("aac", "rus")};
    struct Case {
        const char* what;
        ProbeInfo probe;
        const DecoderProfile* profile;
        std::optional<std::string> lang;
        bool direct;
        bool remux;
    };
    // Direct play depends on the track a player would start by itself. With "ru-RU" the wanted
    // track is the second but the default is the first, so direct is false and a remux can still
    // select it. A preferred track that cannot be decoded is ignored: Russian "cook" leaves the
    // default English AAC playing directly. The default flag outranks position, as the mp3 then
    // AAC rows show. A file without audio is remuxed, not played directly.
    const Case cases[] = {
        {"mp4 h264 aac", probe(Container::mp4, "h264", {track("aac")}), nullptr, {}, true, true},
        {"mkv h264 aac", probe(Container::mkv, "h264", {track("aac")}), nullptr, {}, false, true},
        {"ac3 only", probe(Container::mp4, "h264", {track("ac3")}), nullptr, {}, false, true},
        {"russian preferred", probe(Container::mp4, "h264", en_ru), nullptr, "ru-RU", false, true},
        {"english preferred", probe(Container::mp4, "h264", en_ru), nullptr, "en", true, true},
        {"video only", probe(Container::mp4, "h264"), nullptr, {}, false, true},
        {"default track is second",
         probe(Container::mp4, "h264", {track("mp3"), track("aac", {}, true)}),
         nullptr,
         {},
         true,
         true},
        {"default track not decoded",
         probe(Container::mp4, "h264", {track("mp3", {}, true), track("aac")}),
         nullptr,
         {},
         false,
         true},
        {"preferred track not decodable",
         probe(Container::mp4, "h264", {track("aac", "en", true), track("cook", "ru")}), nullptr,
         "ru", true, true},
        {"hevc, default profile",
         probe(Container::mp4, "hevc", {track("aac")}),
         nullptr,
         {},
         false,
         false},
        {"hevc mkv eac3, tv",
         probe(Container::mkv, "hevc", {track("eac3")}),
         &tv(),
         {},
         true,
         true},
        {"avi h264, tv", probe(Container::avi, "h264", {track("aac")}), &tv(), {}, false, true},
        {"undecodable audio only",
         probe(Container::mp4, "h264", {track("wmav2")}),
         nullptr,
         {},
         false,
         false},
        {"container other",
         probe(Container::other, "h264", {track("aac")}),
         nullptr,
         {},
         false,
         false},
        {"no video",
         probe(Container::mp4, std::nullopt, {track("aac")}),
         nullptr,
         {},
         false,
         false},
        {"not carried by hls",
         probe(Container::avi, "mpeg4", {track("aac")}),
         &old_box,
         {},
         true,
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plays_direct(c.probe, c.profile, c.lang), c.direct) << c.what;
        EXPECT_EQ(plays_remuxed(c.probe, c.profile), c.remux) << c.what;
        // No language is passed here, so the result may rest on a different track than c.direct
        // did. In the "russian preferred" row the remux is possible anyway, which keeps the
        // expected value true.
        EXPECT_EQ(plays_here(c.probe, c.profile), c.direct || c.remux) << c.what;
    }
}

TEST(Playability, AudioOrdinalAndRemuxChoice) {
    struct Case {
        const char* what;
        std::vector<AudioTrack> audio;
        std::optional<std::string> lang;
        std::size_t ordinal;
        std::optional<AudioChoice> choice;
    };
    // The two functions can disagree. In "no preference: first decodable default" the first
    // default is wmav2 at 0, which is the ordinal, while the remux passes over it to the AAC
    // default at 2. "preferred only undecodable" gives 0 and 1 for a similar reason. Among several
    // tracks in the preferred language the default one wins: of the Russian tracks 0 and 2, "rus"
    // picks 2. The flag in the choice is true for AAC, in either letter case, and false for ac3,
    // eac3 and flac.
    const Case cases[] = {
        {"ac3 only", {track("ac3")}, {}, 0, AudioChoice{0, false}},
        {"russian preferred",
         {track("aac", "eng", true), track("aac", "rus")},
         "ru-RU",
         1,
         AudioChoice{1, true}},
        {"default among the preferred",
         {track("aac", "ru"), track("aac", "en", true), track("eac3", "ru", true)},
         "rus",
         2,
         AudioChoice{2, false}},
        {"no preference: first decodable default",
         {track("wmav2", {}, true), track("ac3"), track("AAC", {}, true)},
         {},
         0,
         AudioChoice{2, true}},
        {"no match: default",
         {track("ac3"), track("aac", "fr", true)},
         "de",
         1,
         AudioChoice{1, true}},
        {"preferred only undecodable",
         {track("cook", "ru"), track("flac", "en")},
         "ru",
         0,
         AudioChoice{1, false}},
        {"und is no preference",
         {track("aac", "en"), track("ac3", {}, true)},
         "und",
         1,
         AudioChoice{1, false}},
        {"nothing decodable", {track("wmav2")}, {}, 0, std::nullopt},
        {"no audio", {}, "en", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        // Container and video are the same in each row, so only the audio list and the language
        // can change the outcome.
        const ProbeInfo p = probe(Container::mkv, "h264", c.audio);
        EXPECT_EQ(ui_audio_ordinal(p, DecoderProfile::default_profile(), c.lang), c.ordinal)
            << c.what;
        EXPECT_EQ(remux_audio_choice(p, c.lang), c.choice) << c.what;
    }
}

TEST(NormalizeLanguage, TrimsCutsFoldsAndMapsThreeLetterCodes) {
    struct Case {
        std::optional<std::string> in;
        std::optional<std::string> out;
    };
    // Cutting at "-" or "_" comes before the test for nothing: "UND-x" becomes "und" and counts as
    // absent, and "-ru" is cut to an empty text. Both the German "ger" and similar bibliographic
    // codes map to two letters, while an unknown word such as "Klingon" is kept in lower case.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" und ", std::nullopt},
        {"UND-x", std::nullopt},
        {"-ru", std::nullopt},
        {" ru-RU ", "ru"},
        {"ENG", "en"},
        {"pt_BR", "pt"},
        {"ger", "de"},
        {"fre", "fr"},
        {"chi", "zh"},
        {"cze", "cs"},
        {"gre", "el"},
        {"rum", "ro"},
        {"dut", "nl"},
        {"est", "et"},
        {"lav", "lv"},
        {"kaz", "kk"},
        {"Klingon", "klingon"},
        {"xx", "xx"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalize_language(c.in), c.out) << c.in.value_or("(absent)");
}

TEST(AudioLabel, CodecLanguageAndLayout) {
    struct Case {
        AudioTrack track;
        const char* label;
    };
    // Absent parts are left out together with their separator, as are "und" and a channel count of
    // 0. A count without a usual layout is written as is, so 4 gives "4ch" while 3 gives "2.1". A
    // language that has no short code keeps its own spelling here, "Klingon", although
    // normalize_language folds it.
    const Case cases[] = {
        {track("eac3", "eng", false, 6), "EAC3 · en · 5.1"},
        {track("ac3", "RUS", false, 6), "AC3 · ru · 5.1"},
        {track("aac", std::nullopt, false, 2), "AAC · 2.0"},
        {track("aac", "und", false, 1), "AAC · 1.0"},
        {track("aac", "fr", false, 3), "AAC · fr · 2.1"},
        {track("truehd", "Klingon", false, 8), "TRUEHD · Klingon · 7.1"},
        {track("dts", "jpn", false, 7), "DTS · ja · 6.1"},
        {track("flac", std::nullopt, false, 4), "FLAC · 4ch"},
        {track("opus", "ukr", false, 0), "OPUS · uk"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(audio_label(c.track), c.label);
}

TEST(ChaptersOf, KindFromTitleAsAWholeWord) {
    struct Case {
        std::optional<std::string> title;
        const char* kind;
    };
    // Digits and underscores count as part of a word, so "Intro2" and "intro_2" are plain
    // chapters, and "OP" is found in "Top / OP" but not inside "Top". Order matters twice: recap
    // is settled before intro in "Recap & Intro", and the phrases for opening titles must be tried
    // before the bare word "Титры", which alone means credits. A run of two spaces still matches
    // such a phrase, but no space at all does not. Case folding has to cover Cyrillic as well.
    const Case cases[] = {
        {"Opening Credits", "intro"},
        {"Top", "chapter"},
        {"Top / OP", "intro"},
        {"(OP)", "intro"},
        {"Intro2", "chapter"},
        {"intro_2", "chapter"},
        {"Recap & Intro", "recap"},
        {"Previously on", "recap"},
        {"Recapitulation", "chapter"},
        {"Ранее в сериале", "recap"},
        {"ЗАСТАВКА", "intro"},
        {"Вступление", "intro"},
        {"Титры", "credits"},
        {"Начальные титры", "intro"},
        {"ВСТУПИТЕЛЬНЫЕ ТИТРЫ", "intro"},
        {"Початкові титри", "intro"},
        {"Вступні  титри", "intro"},
        {"Финальные титры", "credits"},
        {"Титри", "credits"},
        {"Начальныетитры", "chapter"},
        {"Вступні", "chapter"},
        {"End Card", "credits"},
        {"Endcard", "credits"},
        {"ED", "credits"},
        {"Bed", "chapter"},
        {"Outro", "credits"},
        {"Chapter 12", "chapter"},
        {std::nullopt, "chapter"},
    };
    ProbeInfo p = probe(Container::mkv, "h264");
    // Row 3 becomes the chapter from 30 to 37, so a dropped or swapped marker shows up in the
    // times as well as in the kind.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        p.chapters.push_back(ProbeChapter{static_cast<std::int64_t>(i) * 10,
                                          static_cast<std::int64_t>(i) * 10 + 7, cases[i].title});
    const auto markers = chapters_of(p);
    // Stops the test on a wrong count, since the loop below indexes markers by row.
    ASSERT_EQ(markers.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& title = cases[i].title;
        EXPECT_EQ(markers[i].kind, cases[i].kind) << title.value_or("(absent)");
        EXPECT_EQ(markers[i].title, title);
        EXPECT_EQ(markers[i].start_sec, static_cast<std::int64_t>(i) * 10);
        EXPECT_EQ(markers[i].end_sec, static_cast<std::int64_t>(i) * 10 + 7);
    }
}

TEST(DescribeSource, QualityLabelFromContainerAndSize) {
    struct Case {
        Container container;
        bool video;
        std::optional<std::uint32_t> width;
        std::optional<std::uint32_t> height;
        const char* label;
    };
    // The label takes the larger of the height and nine sixteenths of the width. 1920 by 800 gives
    // 1080 from the width; 1440 by 1080 gives 810 from the width, so the height wins. The result
    // is rounded to the nearest line and not snapped to a standard size: 854 gives 480.375 and so
    // 480. With neither size known, or no video, only the container is left.
    const Case cases[] = {
        {Container::mkv, true, 1920, 1080, "1080p · MKV"},
        {Container::mkv, true, 1920, 800, "1080p · MKV"},   // scope: the width decides
        {Container::mp4, true, 1440, 1080, "1080p · MP4"},  // 4:3: the height decides
        {Container::mp4, true, std::nullopt, 720, "720p · MP4"},
        {Container::webm, true, 854, 480, "480p · WEBM"},
        {Container::mov, true, 1000, std::nullopt, "563p · MOV"},  // 562.5 rounds up
        {Container::mkv, true, std::nullopt, std::nullopt, "MKV"},
        {Container::ts, false, std::nullopt, std::nullopt, "TS"},
    };
    for (const Case& c : cases) {
        ProbeInfo p = probe(c.container, std::nullopt);
        if (c.video)
            p.video =
                VideoTrack{"h264", c.height, c.width, std::nullopt, std::nullopt, std::nullopt};
        EXPECT_EQ(describe_source(p).quality_label, c.label) << c.label;
    }

    ProbeInfo p = probe(Container::mkv, "h264",
                        {track("eac3", "eng", true, 6), track("aac", "rus", false, 2)});
    EXPECT_EQ(describe_source(p).audio_summary, "EAC3 · en · 5.1 / AAC · ru · 2.0");
    EXPECT_EQ(describe_source(probe(Container::mkv, "h264")).audio_summary, "");
}

TEST(DescribeSource, ShortLastChapterAtTheEndBecomesCredits) {
    struct Case {
        const char* what;
        std::optional<double> duration;
        std::int64_t start;
        std::int64_t end;
        std::string title;
        const char* kind;
    };
    // A last chapter with no kind of its own becomes credits when it lasts at most 180 s, ends
    // within 5 s of the end, and the file runs longer than 600 s. From 2520 to 2700 is exactly 180
    // and passes; 2519 makes 181 and fails. An end at 2695 leaves a gap of 5, at 2694 one of 6.
    // Without a duration the gap cannot be measured, so the chapter stays as it was.
    const Case cases[] = {
        {"last two minutes of 45", 2700.0, 2580, 2700, "Chapter 12", "credits"},
        {"ends 5 s before the end", 2700.0, 2580, 2695, "Chapter 12", "credits"},
        {"ends 6 s before the end", 2700.0, 2580, 2694, "Chapter 12", "chapter"},
        {"lasts 180 s", 2700.0, 2520, 2700, "Chapter 12", "credits"},
        {"lasts 181 s", 2700.0, 2519, 2700, "Chapter 12", "chapter"},
        {"ten minutes is not long", 600.0, 500, 600, "Chapter 3", "chapter"},
        {"no duration", std::nullopt, 2580, 2700, "Chapter 12", "chapter"},
        {"kind already read", 2700.0, 2580, 2700, "Recap", "recap"},
    };
    for (const Case& c : cases) {
        ProbeInfo p = probe(Container::mkv, "h264");
        p.duration_sec = c.duration;
        // The first chapter fills the time up to c.start, which shows that the rule leaves earlier
        // chapters alone.
        p.chapters = {ProbeChapter{0, c.start, "Chapter 1"}, ProbeChapter{c.start, c.end, c.title}};
        const auto chapters = describe_source(p).chapters;
        ASSERT_EQ(chapters.size(), 2u) << c.what;
        EXPECT_EQ(chapters[0].kind, "chapter") << c.what;
        EXPECT_EQ(chapters[1].kind, c.kind) << c.what;
    }
}

TEST(WhyNotPlaying, ReasonsInOrderWithDisplayNames) {
    struct Case {
        const char* what;
        ProbeInfo probe;
        std::vector<WhyNot> reasons;
    };
    // Container "other" or missing video gives "unreadable" alone, since nothing further can be
    // said. Otherwise the reasons come as container, video, audio. A file that a remux would make
    // playable has none, so AVI is not blamed when its h264 can be repackaged, but is when the
    // video fails too. One decodable track at any position clears the audio, as the AAC behind PCM
    // does; if none decodes, the first is named.
    const Case cases[] = {
        {"plays", probe(Container::mkv, "hevc", {track("eac3")}), {}},
        {"remux plays", probe(Container::avi, "h264", {track("truehd")}), {}},
        {"placeholder", unreadable_probe(), {{"unreadable", std::nullopt}}},
        {"container other",
         probe(Container::other, "h264", {track("aac")}),
         {{"unreadable", std::nullopt}}},
        {"no video",
         probe(Container::mkv, std::nullopt, {track("aac")}),
         {{"unreadable", std::nullopt}}},
        {"avi mpeg4 mp3",
         probe(Container::avi, "mpeg4", {track("mp3")}),
         {{"container", "AVI"}, {"video", "MPEG-4"}}},
        {"a later track decoded",
         probe(Container::mov, "mpeg2video", {track("pcm_s16le"), track("aac")}),
         {{"container", "MOV"}, {"video", "MPEG-2"}}},
        {"first track named",
         probe(Container::ts, "vc1", {track("cook"), track("wmav2")}),
         {{"container", "TS"}, {"video", "VC-1"}, {"audio", "COOK"}}},
        {"audio only", probe(Container::mkv, "h264", {track("wmav2")}), {{"audio", "WMA"}}},
        {"no audio track",
         probe(Container::mp4, "wmv3"),
         {{"video", "WMV"}, {"audio", std::nullopt}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(why_not_playing(c.probe, tv()), c.reasons) << c.what;
}

TEST(CodecDisplayName, KnownNamesElseUpperCase) {
    struct Case {
        const char* codec;
        const char* shown;
    };
    // Names are matched whole: "msmpeg4v3" contains "mpeg4" yet is simply put in upper case, and
    // "pcm_f32le" is not folded into "PCM" as the two integer forms are.
    const Case cases[] = {
        {"truehd", "TrueHD"},
        {"mpeg4", "MPEG-4"},
        {"mpeg2video", "MPEG-2"},
        {"mpeg1video", "MPEG-1"},
        {"vc1", "VC-1"},
        {"wmv3", "WMV"},
        {"wmv2", "WMV"},
        {"wmav2", "WMA"},
        {"pcm_s16le", "PCM"},
        {"pcm_s24le", "PCM"},
        {"pcm_f32le", "PCM_F32LE"},
        {"dts", "DTS"},
        {"msmpeg4v3", "MSMPEG4V3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codec_display_name(c.codec), c.shown) << c.codec;
}

TEST(NamesOf, NameAndFolderAboveSeasonFolders) {
    struct Case {
        const char* rel;
        FileNames names;
    };
    // The folder is the nearest one above the file that is not a season folder, with outer spaces
    // trimmed. "Show/S02" therefore gives "Show", but "S01E05" names an episode and is kept. A
    // season folder at the top has nothing above it, so no folder results. A trailing slash leaves
    // an empty file name.
    const Case cases[] = {
        {"film.mkv", {"film.mkv", std::nullopt}},
        {"Films/ Heat (1995) /heat.mkv", {"heat.mkv", "Heat (1995)"}},
        {"A/B/C/file.mkv", {"file.mkv", "C"}},
        {"Show/Season 1/ep.mkv", {"ep.mkv", "Show"}},
        {"Show/S02/ep.mkv", {"ep.mkv", "Show"}},
        {"Сериал/2 сезон/e01.mkv", {"e01.mkv", "Сериал"}},
        {"Season 1/ep.mkv", {"ep.mkv", std::nullopt}},
        {"Show/S01E05/file.mkv", {"file.mkv", "S01E05"}},
        {"dir/", {"", "dir"}},
        {"", {"", std::nullopt}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names_of(c.rel), c.names) << c.rel;
}

}  // namespace
}  // namespace velta::playability_test

/*
 * Feeds awkward file names, such as invalid UTF-8, control characters, very long parts and bare
 * tags, through read_path and then through the JSON writer and parser. No particular reading is
 * expected of them, apart from the tag-only name at the end.
 */
#include "matching/path_reading.hpp"
#include "matching/reading_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velta::hostile_names_test {
namespace {

// Whatever a name holds, reading it gives a reading whose JSON reads back.
TEST(HostileNames, EveryNameGivesAReading) {
    const std::string long_path = std::string(2000, 'a') + "/" + std::string(2000, 'b') + ".mkv";
    // The entry with an embedded zero byte passes its length, 7, explicitly; built from the
    // literal alone, the string would end after "a".
    const std::string cases[] = {
        "\xff\xfe\xfd.mkv",
        "Film\x01\x02\x7f\t\r\n.mkv",
        long_path,
        "[tmdbid-603].mkv",
        "{tmdb-1}.mkv",
        "1234.mkv",
        "2001.mkv",
        "S01E01.mkv",
        "[][]{}().mkv",
        ".mkv",
        "////.mkv",
        "Сезон 1/Серия 2.mkv",
        std::string("a\0b.mkv", 7),
        "\xe2\x80\xae\xd8\xa7.mkv",  // right-to-left override, Arabic
        "(((((((((((((((((((((((((((((((((((((((((((((((((.mkv",
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path.substr(0, 60));
        FileReading reading = read_path(path);
        auto text = to_json_text(reading);
        auto back = parse_file_reading(text);
        ASSERT_TRUE(back) << text.substr(0, 200);
        // Comparing the two texts shows that nothing written was lost or altered on the way back.
        EXPECT_EQ(to_json_text(*back), text);
    }
    EXPECT_EQ(read_path("[tmdbid-603].mkv").tmdb_id, 603u);
    EXPECT_TRUE(read_path("[tmdbid-603].mkv").reading.names.empty());
}

}  // namespace
}  // namespace velta::hostile_names_test

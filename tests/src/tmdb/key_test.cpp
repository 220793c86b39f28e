/*
 * Fixes how a TMDB key is recognised, stored and reported. parse_key_form decides whether a text
 * has the shape of a key, and the JSON functions turn a stored key into the text kept in the
 * secrets table and back. TmdbKey works on the tmdb_key row there: saving keeps the text as given,
 * and the shape is judged only when a usable key is asked for. The fixture's raw() and put_raw()
 * go around TmdbKey to see or plant the exact stored value.
 */
#include "tmdb/key.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_task.hpp"
#include "temp_dir.hpp"

namespace velta::tmdb::key_test {
namespace {

using test_io::run_task;
using Kind = KeyForm::Kind;

// White space around the text is trimmed before matching. An API key is exactly 32 hex digits in
// either case. A read token is three parts joined by dots, each of at least 10 characters, where
// '-' and '_' are accepted but '+' and inner spaces are not.
TEST(ParseKeyForm, Table) {
    const std::string hex32 = "0123456789abcdefABCDEF0123456789";
    struct Row {
        std::string text;
        std::optional<KeyForm> expected;
    };
    const std::vector<Row> rows = {
        {hex32, KeyForm{Kind::api_key, hex32}},
        {"  " + hex32 + "\t\n", KeyForm{Kind::api_key, hex32}},
        {"\u00a0" + hex32 + "\u3000", KeyForm{Kind::api_key, hex32}},  // Unicode white space
        {"0123456789abcdefABCDEF012345678g", std::nullopt},            // one letter past f
        {"0123456789abcdefABCDEF012345678", std::nullopt},             // 31 digits
        {"0123456789abcdefABCDEF01234567890", std::nullopt},           // 33 digits
        {"aaaaaaaaaa.bbbbbbbbbb.cccccccccc",
         KeyForm{Kind::read_token, "aaaaaaaaaa.bbbbbbbbbb.cccccccccc"}},
        {" eyJhbGciOi-J_IUzI1.eyJhdWQiOiJ.SflKxwRJSMeKKF2QT4fw ",
         KeyForm{Kind::read_token, "eyJhbGciOi-J_IUzI1.eyJhdWQiOiJ.SflKxwRJSMeKKF2QT4fw"}},
        {"aaaaaaaaa.bbbbbbbbbb.cccccccccc", std::nullopt},  // first part of 9
        {"aaaaaaaaaa.bbbbbbbbb.cccccccccc", std::nullopt},
        {"aaaaaaaaaa.bbbbbbbbbb.ccccccccc", std::nullopt},
        {"aaaaaaaaaa.bbbbbbbbbb", std::nullopt},                        // two parts
        {"aaaaaaaaaa.bbbbbbbbbb.cccccccccc.dddddddddd", std::nullopt},  // four parts
        {"aaaaaaaaaa.bbbbbbbbbb.cccccccccc.", std::nullopt},
        {"aaaaaaaaaa.bbbbbbbbbb.ccccc+cccc", std::nullopt},
        {"aaaaaaaaaa.bbbb bbbbbb.cccccccccc", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"hello", std::nullopt},
        // Hex-looking but 32 characters with a non-hex letter, and the three-part shape.
        {"abcdefabcd.abcdefabcd.abcdefabcz",
         KeyForm{Kind::read_token, "abcdefabcd.abcdefabcd.abcdefabcz"}},
        {"a" + std::string(2046, 'b') + ".bbbbbbbbbb.cccccccccc", std::nullopt},  // over 2048
    };
    for (const auto& row : rows)
        EXPECT_EQ(parse_key_form(row.text), row.expected) << "text: " << row.text.substr(0, 60);

    // Exactly 2048 characters in token shape is still a token.
    std::string longest = std::string(2026, 'a') + ".bbbbbbbbbb.cccccccccc";
    // 2026 letters, two dots and two parts of 10 make 2026 + 22 = 2048. The last table row has
    // 2047 + 22 = 2069 and is refused.
    ASSERT_EQ(longest.size(), 2048u);
    EXPECT_EQ(parse_key_form(longest), (KeyForm{Kind::read_token, longest}));
}

// Checks each pair in both directions. checkedAt is written even when there is no time, as null,
// while refused appears only when it is true.
TEST(StoredKeyJson, ExactTextsAndRoundTrips) {
    struct Row {
        StoredKey key;
        std::string json;
    };
    const std::vector<Row> rows = {
        {{"abc", std::nullopt, false}, R"({"key":"abc","checkedAt":null})"},
        {{"abc", 1767225600000, false}, R"({"key":"abc","checkedAt":1767225600000})"},
        {{"abc", 5, true}, R"({"key":"abc","checkedAt":5,"refused":true})"},
        {{"abc", std::nullopt, true}, R"({"key":"abc","checkedAt":null,"refused":true})"},
        {{" spaced \"key\" ", -1, false}, R"({"key":" spaced \"key\" ","checkedAt":-1})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(stored_key_json(row.key), row.json);
        EXPECT_EQ(parse_stored_key(row.json), row.key) << row.json;
    }
}

TEST(StoredKeyJson, ReadsLenientlyAndRejectsOtherShapes) {
    // Only key is required: a missing checkedAt reads as no time and a missing refused as false.
    // Field order and unknown fields do not matter.
    EXPECT_EQ(parse_stored_key(R"({"key":"k"})"), (StoredKey{"k", std::nullopt, false}));
    EXPECT_EQ(parse_stored_key(R"({"checkedAt":3,"key":"k","refused":false,"x":1})"),
              (StoredKey{"k", 3, false}));
    // The largest 64-bit value is read exactly. One more, ending in 808, is in the list below and
    // rejects the whole value instead of wrapping or being clamped.
    EXPECT_EQ(parse_stored_key(R"({"key":"k","checkedAt":9223372036854775807})"),
              (StoredKey{"k", INT64_MAX, false}));
    // One field of the wrong type is enough to give no key at all, even when the key text itself
    // is fine.
    for (const char* bad :
         {"", "null", "[]", "\"key\"", "{", R"({"key":5})", R"({"checkedAt":1})",
          R"({"key":"k","checkedAt":"1"})", R"({"key":"k","checkedAt":1.5})",
          R"({"key":"k","checkedAt":9223372036854775808})", R"({"key":"k","refused":"yes"})"})
        EXPECT_EQ(parse_stored_key(bad), std::nullopt) << bad;
}

// The status tells whether a key is set, not what it is, so the key text does not appear in this
// JSON.
TEST(KeyStatusJson, ExactTexts) {
    EXPECT_EQ(key_status_json({false, std::nullopt, false}), R"({"set":false,"checkedAt":null})");
    EXPECT_EQ(key_status_json({true, 42, false}), R"({"set":true,"checkedAt":42})");
    EXPECT_EQ(key_status_json({true, 42, true}), R"({"set":true,"checkedAt":42,"refused":true})");
}

class TmdbKeyTest : public ::testing::Test {
  protected:
    // Throws on failure because GoogleTest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    TmdbKeyTest() : dir_("velta-tmdb-key") {
        auto store = Store::open(dir_.path());
        if (!store)
            throw std::runtime_error(store.error().message);
        store_.emplace(std::move(*store));
    }

    TmdbKey key() const { return TmdbKey(*store_); }

    // Runs the task to its end and throws its error message, so a failed step ends the test there.
    // A void result has nothing to move out, hence the compile-time branch.
    template <class T>
    T ok(Task<Result<T>> task) {
        auto result = run_task(std::move(task));
        if (!result)
            throw std::runtime_error(result.error().message);
        if constexpr (!std::is_void_v<T>)
            return std::move(*result);
    }

    // The raw stored value, for checking what reaches the table.
    std::optional<std::string> raw() const {
        // The cast returns the stored bytes as text whatever type the column holds. No row gives
        // nullopt, which is how the tests tell a cleared key from a corrupt one.
        return store_->with_connection([](Db& db) {
            auto value =
                db.query_one<std::string>("SELECT CAST(value AS TEXT) FROM secrets WHERE name = ?1",
                                          std::string_view("tmdb_key"));
            if (!value)
                throw std::runtime_error(value.error().message);
            return *value;
        });
    }

    // Plants values that save() would not write. Replacing lets a loop plant one after another
    // under the same name.
    void put_raw(std::string_view value) const {
        store_->with_connection([&](Db& db) {
            auto done = db.run(
                "INSERT OR REPLACE INTO secrets (name, value) VALUES ('tmdb_key', ?1)", value);
            if (!done)
                throw std::runtime_error(done.error().message);
        });
    }

    test_fs::TempDir dir_;
    std::optional<Store> store_;
};

const std::string kApiKey = "0123456789abcdef0123456789abcdef";

TEST_F(TmdbKeyTest, LifecycleFromSaveToClear) {
    auto k = key();
    EXPECT_EQ(ok(k.read()), std::nullopt);
    EXPECT_EQ(ok(k.usable()), std::nullopt);
    EXPECT_EQ(ok(k.status()), (KeyStatus{false, std::nullopt, false}));
    ok(k.checked(100));  // nothing stored: nothing changes
    ok(k.refused());
    EXPECT_EQ(raw(), std::nullopt);

    ok(k.save(" " + kApiKey + " ", std::nullopt));
    // The spaces around the key are stored as given; the next line shows that usable() trims them.
    EXPECT_EQ(raw(), R"({"key":" )" + kApiKey + R"( ","checkedAt":null})");
    EXPECT_EQ(ok(k.usable()), (KeyForm{Kind::api_key, kApiKey}));
    EXPECT_EQ(ok(k.status()), (KeyStatus{true, std::nullopt, false}));

    ok(k.checked(100));
    ok(k.checked(200));  // only the first check is kept
    EXPECT_EQ(ok(k.read()), (StoredKey{" " + kApiKey + " ", 100, false}));

    ok(k.refused());
    EXPECT_EQ(raw(), R"({"key":" )" + kApiKey + R"( ","checkedAt":100,"refused":true})");
    // A refused key stays in the table and still counts as set, but is not offered for use.
    EXPECT_EQ(ok(k.usable()), std::nullopt);
    EXPECT_EQ(ok(k.status()), (KeyStatus{true, 100, true}));

    ok(k.save(kApiKey, 300));  // saving again clears the mark
    EXPECT_EQ(ok(k.read()), (StoredKey{kApiKey, 300, false}));
    EXPECT_EQ(ok(k.usable()), (KeyForm{Kind::api_key, kApiKey}));

    ok(k.clear());
    EXPECT_EQ(raw(), std::nullopt);
    EXPECT_EQ(ok(k.status()), (KeyStatus{false, std::nullopt, false}));
    ok(k.clear());  // clearing nothing is fine
}

// The single checked(7) both removes the mark and fills in the missing time.
TEST_F(TmdbKeyTest, CheckingARefusedKeyWithoutCheckTimeClearsTheMark) {
    auto k = key();
    ok(k.save(kApiKey, std::nullopt));
    ok(k.refused());
    ok(k.checked(7));
    EXPECT_EQ(ok(k.read()), (StoredKey{kApiKey, 7, false}));
}

// save() does not judge the shape, so status reports the key as set while usable() finds no key
// form in it.
TEST_F(TmdbKeyTest, MalformedKeyIsStoredButNotUsable) {
    auto k = key();
    ok(k.save("not a key", std::nullopt));
    EXPECT_EQ(ok(k.status()), (KeyStatus{true, std::nullopt, false}));
    EXPECT_EQ(ok(k.usable()), std::nullopt);
}

TEST_F(TmdbKeyTest, CorruptStoredValueIsNoKey) {
    auto k = key();
    // Text that is not JSON, JSON with a key of the wrong type, and bytes that are not UTF-8.
    for (const char* bad : {"not json", R"({"key":1})", "\xff\xfe"}) {
        put_raw(bad);
        EXPECT_EQ(ok(k.read()), std::nullopt) << bad;
        EXPECT_EQ(ok(k.usable()), std::nullopt);
        EXPECT_EQ(ok(k.status()), (KeyStatus{false, std::nullopt, false}));
        // Neither mark may rewrite a value that could not be read, as that would replace the row
        // with something made up.
        ok(k.checked(5));
        ok(k.refused());
        EXPECT_EQ(raw(), bad);  // left as it was
    }
}

TEST_F(TmdbKeyTest, SurvivesReopening) {
    ok(key().save(kApiKey, 11));
    // Closes the first store before the directory is opened again. From here on key() and raw()
    // must not be used, since both dereference store_.
    store_.reset();
    auto reopened = Store::open(dir_.path());
    ASSERT_TRUE(reopened) << reopened.error().message;
    EXPECT_EQ(ok(TmdbKey(*reopened).read()), (StoredKey{kApiKey, 11, false}));
}

}  // namespace
}  // namespace velta::tmdb::key_test

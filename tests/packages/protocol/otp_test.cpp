/*
 * Checks user codes, random tokens and SHA-256 digests. The generators take their random source as
 * an argument, so the tests pass a scripted one to get predictable results and a failing one to
 * see the error path. The script and its read position are shared by the whole file, so a test has
 * to load its own bytes before drawing.
 */
#include "source_protocol/otp.hpp"
#include "source_protocol/digest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace source_protocol::otp_test {
namespace {

// A scripted random source: hands out `script` in order, sixteen bytes a draw
// in practice, and fails once it runs out.
std::vector<unsigned char> script;
std::size_t script_pos = 0;

// Gives all the bytes asked for or none: a short script fails without moving the position. The
// subtraction cannot wrap, because the position only grows by amounts that were checked here and
// goes back to 0 with each new script.
bool scripted(std::span<unsigned char> out) {
    if (script.size() - script_pos < out.size())
        return false;
    std::copy_n(script.begin() + static_cast<std::ptrdiff_t>(script_pos), out.size(), out.begin());
    script_pos += out.size();
    return true;
}

void set_script(std::vector<unsigned char> bytes) {
    script = std::move(bytes);
    script_pos = 0;
}

bool failing(std::span<unsigned char>) {
    return false;
}

TEST(UserCode, DrawsWithoutBias) {
    // Bytes of 248 and more are skipped; the rest pick index byte % 31.
    set_script({248, 255, 0, 30, 31, 247, 249, 61, 62, 8, 97, 200, 1, 2, 3, 4});
    // 248 is 8 * 31, so the accepted bytes hit each of the 31 letters equally often; without the
    // skip, 248 to 255 would favour the first eight. Here 61 % 31 = 30 gives 9 and 97 % 31 = 4
    // gives E. The code is full at 97, yet the whole draw of 16 bytes is used up.
    EXPECT_EQ(generate_user_code(scripted), "A9A99AJE");
    EXPECT_EQ(script_pos, 16u);
}

TEST(UserCode, DrawsAgainWhenSixteenBytesAreNotEnough) {
    std::vector<unsigned char> bytes(16, 250);
    bytes[3] = 1;   // B
    bytes[15] = 2;  // C
    for (int b : {3, 4, 5, 6, 7, 9, 10, 11, 12, 13})
        bytes.push_back(static_cast<unsigned char>(b));
    // The second draw also asks for 16 bytes, and the scripted source would fail on the ten
    // supplied so far.
    bytes.resize(32, 0);
    set_script(bytes);
    EXPECT_EQ(generate_user_code(scripted), "BCDEFGHK");
    EXPECT_EQ(script_pos, 32u);
}

TEST(UserCode, RandomSourceFailureGivesNothing) {
    EXPECT_EQ(generate_user_code(failing), std::nullopt);
    // Failure after a first draw with too few usable bytes.
    std::vector<unsigned char> bytes(16, 252);
    bytes[0] = 0;
    set_script(bytes);
    // The one letter already found is dropped; a partial code is never returned.
    EXPECT_EQ(generate_user_code(scripted), std::nullopt);
}

TEST(UserCode, SecureDrawsUseTheAlphabetOnly) {
    for (int i = 0; i < 200; ++i) {
        const auto code = generate_user_code();
        ASSERT_TRUE(code.has_value());
        ASSERT_EQ(code->size(), 8u);
        for (char c : *code)
            ASSERT_NE(std::string_view("ABCDEFGHJKMNPQRSTUVWXYZ23456789").find(c),
                      std::string_view::npos)
                << *code;
    }
}

TEST(UserCode, FormatAndNormalize) {
    // The hyphen goes in after the fourth character, and only if more follow.
    const std::pair<const char*, const char*> formatted[] = {
        {"ABCDEFGH", "ABCD-EFGH"}, {"ABCD", "ABCD"}, {"ABCDE", "ABCD-E"}, {"", ""}, {"AB", "AB"}};
    for (const auto& [code, expected] : formatted)
        EXPECT_EQ(format_user_code(code), expected) << code;

    const std::pair<const char*, const char*> normalized[] = {
        {"abcd efgh", "ABCDEFGH"}, {"ABCD-EFGH", "ABCDEFGH"}, {"abcdefgh", "ABCDEFGH"},
        {" a2-b3\t", "A2B3"},      {"\xc3\xa9z\xff", "Z"},    {"", ""},
    };
    for (const auto& [text, expected] : normalized)
        EXPECT_EQ(normalize_user_code(text), expected) << text;
}

TEST(TokenBytes, Base64UrlWithoutPadding) {
    // The first three bytes split into four 6-bit groups of 62, each written as "-". The last byte
    // gives 63 and 48, "_" and "w", with no "=" after them.
    set_script({0xfb, 0xef, 0xbe, 0xff});
    EXPECT_EQ(generate_token_bytes(4, scripted), "----_w");
    std::vector<unsigned char> counting(32);
    for (std::size_t i = 0; i < counting.size(); ++i)
        counting[i] = static_cast<unsigned char>(i);
    set_script(counting);
    EXPECT_EQ(generate_token_bytes(32, scripted), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    // The previous draw used up the script, so it has to be loaded again.
    set_script(counting);
    EXPECT_EQ(generate_token_bytes(9, scripted), "AAECAwQFBgcI");
    EXPECT_EQ(generate_token_bytes(32, failing), std::nullopt);

    const auto a = generate_token_bytes(32);
    const auto b = generate_token_bytes(32);
    ASSERT_TRUE(a && b);
    // Ten groups of three bytes make 40 characters and the two bytes left over make 3 more.
    EXPECT_EQ(a->size(), 43u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(generate_token_bytes(9)->size(), 12u);
}

TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The explicit length keeps the zero byte and what follows it; a view built from the bare
    // literal would stop after "/m".
    EXPECT_EQ(sha256_hex(std::string_view("/m\0a.mkv", 8)).substr(0, 16), "6a626a5408479b29");
}

}  // namespace
}  // namespace source_protocol::otp_test

/*
 * Exercises the reading of a JSON request body: first acceptance of the whole text, then access to
 * single fields. Parsing yields a variant, either a JsonBody or a finished http::Response carrying
 * the refusal status. The field getters answer nullopt for null, absent and wrongly typed values
 * alike, and refusal() is what separates a bad field from one that was merely left out.
 */
#include "json_body.hpp"

#include <gtest/gtest.h>

namespace velta::json_body_test {
namespace {

http::Request with_body(std::string body) {
    http::Request req;
    req.method = "POST";
    req.body = std::move(body);
    return req;
}

// Text that is not complete JSON gives 400, while well-formed JSON with an array or a string at
// the top gives 422. The empty body passes when the caller marks it optional and gives 400
// otherwise.
TEST(JsonBody, RefusesWhatIsNotAJsonObject) {
    struct Case {
        const char* body;
        bool optional;
        unsigned status;  // 0: accepted
    };
    const Case cases[] = {
        {"", true, 0},
        {"", false, 400},
        {"{\"label\":\"TV\"}", false, 0},
        {"{\"label\":", false, 400},
        {"not json", false, 400},
        {"[1,2]", false, 422},
        {"\"text\"", false, 422},
        {"{\"a\":\"[[[[\"}", false, 0},  // brackets inside strings do not count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto parsed = JsonBody::parse(with_body(c.body), c.optional);
        if (c.status == 0) {
            EXPECT_TRUE(std::holds_alternative<JsonBody>(parsed));
        } else {
            ASSERT_TRUE(std::holds_alternative<http::Response>(parsed));
            EXPECT_EQ(std::get<http::Response>(parsed).status, c.status);
        }
    }
    // Deep nesting is refused before the parser sees it; raw input never echoes back.
    auto deep = JsonBody::parse(with_body(std::string(100000, '[') + "\x01secret"));
    ASSERT_TRUE(std::holds_alternative<http::Response>(deep));
    const auto& refused = std::get<http::Response>(deep);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(std::get<std::string>(refused.body).find("secret"), std::string::npos);
}

TEST(JsonBody, FieldsOfTheWrongTypeAreRefusedWith422) {
    auto parsed = JsonBody::parse(with_body(
        R"({"label":"Kitchen TV","n":5,"flag":true,"nothing":null,"big":18446744073709551615})"));
    auto& body = std::get<JsonBody>(parsed);
    EXPECT_EQ(body.string("label"), "Kitchen TV");
    EXPECT_EQ(body.integer("n"), 5);
    EXPECT_EQ(body.boolean("flag"), true);
    EXPECT_EQ(body.string("nothing"), std::nullopt);
    EXPECT_EQ(body.string("absent"), std::nullopt);
    EXPECT_FALSE(body.refusal());

    // Both reads fail: n holds a number, and big is 2^64-1, which integer() does not accept. The
    // refusal names n, so a later failure does not replace the first.
    EXPECT_EQ(body.string("n"), std::nullopt);
    EXPECT_EQ(body.integer("big"), std::nullopt);
    auto refusal = body.refusal();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 422u);
    EXPECT_EQ(std::get<std::string>(refusal->body),
              "Failed to deserialize the JSON body: n: expected a string");

    // A fresh body is needed here because the one above already holds a refusal.
    auto missing = std::get<JsonBody>(JsonBody::parse(with_body("{}")));
    EXPECT_EQ(missing.required_string("path"), std::nullopt);
    EXPECT_EQ(std::get<std::string>(missing.refusal()->body),
              "Failed to deserialize the JSON body: missing field `path`");
}

}  // namespace
}  // namespace velta::json_body_test

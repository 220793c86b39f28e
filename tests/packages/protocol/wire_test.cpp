#include "source_protocol/wire.hpp"

#include <gtest/gtest.h>

namespace source_protocol {
namespace {

TEST(Wire, OptionalMembersAreLeftOutAndOrderIsKept) {
    HealthResponse bare;
    bare.service = "velta-home";
    bare.version = "0.1.0";
    bare.contract = "1.0.0";
    bare.reach = "home";
    EXPECT_EQ(bare.to_json(),
              R"({"service":"velta-home","version":"0.1.0","contract":"1.0.0","reach":"home"})");
    HealthResponse all = bare;
    all.fetches = false;
    all.seeks = true;
    all.sid = true;
    all.label = "Living room";
    all.kind = "library";
    all.library = true;
    all.diagnostics = false;
    all.note = "n";
    all.icon = "i";
    EXPECT_EQ(all.to_json(),
              R"({"service":"velta-home","version":"0.1.0","contract":"1.0.0","reach":"home",)"
              R"("fetches":false,"seeks":true,"sid":true,"label":"Living room","kind":"library",)"
              R"("library":true,"diagnostics":false,"note":"n","icon":"i"})");
}

TEST(Wire, ErrorBodies) {
    EXPECT_EQ(ErrorBody::code("not_found").to_json(), R"({"error":"not_found"})");
    EXPECT_EQ(ErrorBody::bad_field("offset").to_json(),
              R"({"error":"bad_request","field":"offset"})");
    // Text that is not UTF-8 is replaced, never thrown on.
    EXPECT_EQ(ErrorBody::bad_field("a\xff").to_json(),
              "{\"error\":\"bad_request\",\"field\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace source_protocol

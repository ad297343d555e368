// The check that decides whether a stored "json" document goes out as JSON: anything the views
// insert unchanged must leave the answer parseable, so everything short of one strict JSON value
// is refused.
#include "obj_view.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ObjView, OnlyOneStrictJsonValueIsJson) {
    struct Case {
        std::string text;
        int want;
    };
    const Case cases[] = {
        {R"({"a":[1,-2.5e+3,true,false,null,"x\"\u00e9\n"],"b":{}})", 1},
        {" [] \n", 1},
        {"0", 1},
        {R"("text")", 1},
        {"", 0},
        {" ", 0},
        {R"({"a":1} trailing)", 0},
        {R"({"a":1}{})", 0},
        {"{a:1}", 0},
        {R"({"a":tru})", 0},
        {R"({"a":nulls})", 0},
        {"[1,]", 0},
        {"[,1]", 0},
        {R"({"a":1,})", 0},
        {R"({"a"})", 0},
        {R"({"a":})", 0},
        {"[01]", 0},
        {"[1.]", 0},
        {"[.5]", 0},
        {"[1e]", 0},
        {"[-]", 0},
        {"[\"a\nb\"]", 0},
        {R"(["\x"])", 0},
        {R"(["\u12G4"])", 0},
        {R"(["abc)", 0},
        {"[[[", 0},
        {"]", 0},
        {"[1]]", 0},
        {std::string("[1]\0", 4), 0},
        {std::string(100000, '[') + std::string(100000, ']'), 1},
        {std::string(100000, '[') + std::string(99999, ']'), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(c.want, obj_view_is_json(c.text.data(), int64_t(c.text.size())));
        // A document cut short is refused wherever it is cut.
        const char last = c.text.empty() ? '\0' : c.text.back();
        if (c.want == 1 && c.text.size() < 100 && (last == ']' || last == '}' || last == '"')) {
            for (size_t n = 1; n < c.text.size(); n++) {
                EXPECT_EQ(0, obj_view_is_json(c.text.data(), int64_t(n))) << n;
            }
        }
    }
}

}  // namespace

// The checks that decide how a stored document goes out: anything the views insert unchanged must
// leave the answer parseable, so everything short of one strict JSON value is refused, and every
// answer must be UTF-8, so other bytes go out as Base64.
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
        // An answer goes out as a text frame, which must be UTF-8 throughout.
        {"{\"title\":\"a\xff-\"}", 0},
        {"{\"title\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}", 1},
        {"[\"\xed\xa0\x80\"]", 0},  // a surrogate
        {"[\"\xc0\xaf\"]", 0},      // overlong
        {"[\"\xc3\"]", 0},          // cut short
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

// The members of a document by its extension: a document whose bytes are not UTF-8 goes out as
// Base64 in every format, so that the answer stays one text frame a browser accepts.
TEST(ObjView, DocumentsThatAreNotUtf8GoOutAsBase64) {
    struct Case {
        const char *name;
        std::string content;
        std::string want;
    };
    const Case cases[] = {
        {"@prop.json", R"({"t":"\u00e9"})", R"("format":"json","data":{"t":"\u00e9"})"},
        {"@prop.json", "{\"t\":\"a\xff-\"}", R"("format":"base64","data":"eyJ0IjoiYf8tIn0=")"},
        {"a.txt", "caf\xc3\xa9", "\"format\":\"text\",\"data\":\"caf\xc3\xa9\""},
        {"a.txt", "a\xff-", R"("format":"base64","data":"Yf8t")"},
        {"a.md", "\xed\xa0\x80", R"("format":"base64","data":"7aCA")"},
        {"a.txt", "", R"("format":"text","data":null)"},
        {"@content", "a\xff-", R"("format":"base64","data":"Yf8t")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.content);
        jstr w{};
        obj_view_doc_members(&w, c.name, c.content.data(), int64_t(c.content.size()));
        EXPECT_EQ(c.want, std::string(w.buf != nullptr ? w.buf : "", size_t(w.len)));
        jstr_free(&w);
    }
}

}  // namespace

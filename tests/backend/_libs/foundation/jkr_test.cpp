#include "jkr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "json_doc.h"

namespace {

using Doc = test::JsonDoc;

// One table: a header under "keys" and rows under "rows".
class Table : public testing::Test {
   protected:
    void open(const std::string &text) {
        doc_ = std::make_unique<Doc>(text);
        ASSERT_NE(nullptr, doc_->root());
        jkr_init(&r_, (*doc_)["keys"], (*doc_)["rows"]);
    }
    json_token *row(int i) const { return json_tok((*doc_)["rows"], std::to_string(i).c_str()); }

    std::unique_ptr<Doc> doc_;
    jkr_reader r_;
};

std::string text_or(const char *s) {
    return s ? s : "(null)";
}

TEST_F(Table, ReadsEachRowByColumnName) {
    open(R"({"keys":["id","name","val"],"rows":[[1,"a",2.5],[2,{},"7"],[5],[null,null,"x"]]})");
    struct Want {
        int64_t id;
        std::string name;
        double val;
    };
    const Want want[] = {{1, "a", 2.5}, {2, "-", 7}, {5, "-", -1}, {0, "(null)", -1}};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].id, jkr_int(&r_, row(i), "id", -1));
        EXPECT_EQ(want[i].name, text_or(jkr_str(&r_, row(i), "name", "-")));
        EXPECT_EQ(want[i].val, jkr_dbl(&r_, row(i), "val", -1));
    }
    EXPECT_EQ((*doc_)["rows"], r_.user);
}

TEST_F(Table, LaterRowsReadTheColumnsLearnedByPosition) {
    open(R"({"keys":["a","b","c"],"rows":[[1,2,3],[4,5,6],[7,8,9]]})");
    // The first row fixes: read 0 is "c", read 1 is "x" (absent), read 2 is "a".
    EXPECT_EQ(3, jkr_int(&r_, row(0), "c", -1));
    EXPECT_EQ(-1, jkr_int(&r_, row(0), "x", -1));
    EXPECT_EQ(1, jkr_int(&r_, row(0), "a", -1));
    // Later names are not compared again: each read position keeps its column.
    EXPECT_EQ(6, jkr_int(&r_, row(1), "a", -1));
    EXPECT_EQ(-1, jkr_int(&r_, row(1), "b", -1));
    EXPECT_EQ(4, jkr_int(&r_, row(1), "zzz", -1));
    EXPECT_EQ(9, jkr_int(&r_, row(2), "c", -1));
    // After a reset the next row read learns again.
    jkr_reset(&r_);
    EXPECT_EQ(8, jkr_int(&r_, row(2), "b", -1));
    EXPECT_EQ(5, jkr_int(&r_, row(1), "c", -1));
}

TEST_F(Table, ConvertsCellsForgivingly) {
    open(R"({"keys":["v"],"rows":[[7],["12"],["-3"],[true],[false],[null],["abc"],[[1]],[{"k":1}],
        [{}],["0x1F"],[" 5"]]})");
    struct Want {
        int64_t i;
        uint64_t u;
        double d;
        std::string s;
    };
    const Want want[] = {
        {7, 7, 7, "7"},       {12, 12, 12, "12"},   {-3, UINT64_MAX - 2, -3, "-3"},
        {1, 1, 1, "true"},    {0, 0, 0, "false"},   {0, 0, 0, "(null)"},
        {-1, 9, -1.5, "abc"},  // a string that is no number gives the default
        {-1, 9, -1.5, "["},    // a container too; its text in place is not JSON
        {-1, 9, -1.5, "{"},   {-1, 9, -1.5, "def"},  // an empty object is no value
        {31, 0, 31, "0x1F"},  {-1, 9, -1.5, " 5"},   // a blank first is no number for the table
    };
    for (int i = 0; i < 12; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(want[i].i, jkr_int(&r_, row(i), "v", -1));
        EXPECT_EQ(want[i].u, jkr_uint(&r_, row(i), "v", 9));
        EXPECT_EQ(want[i].d, jkr_dbl(&r_, row(i), "v", -1.5));
        EXPECT_EQ(want[i].s, text_or(jkr_str(&r_, row(i), "v", "def")).substr(0, want[i].s.size()));
        json_token *t = jkr_tok(&r_, row(i), "v");
        EXPECT_EQ(i == 9, t == nullptr);
    }
}

TEST_F(Table, OddHeadersAndRowsGiveDefaults) {
    open(R"({"keys":{"a":1},"rows":[[1]]})");
    EXPECT_EQ(-1, jkr_int(&r_, row(0), "a", -1));
    EXPECT_EQ(0, r_.header_count);

    open(R"({"keys":["a",null,"b",3],"rows":[[1,2,3,4],"row",[5:6,7,8]]})");
    EXPECT_EQ(-1, jkr_int(&r_, row(0), "null", -1));  // a null name matches nothing
    EXPECT_EQ(4, jkr_int(&r_, row(0), "3", -1));      // names are compared as texts
    EXPECT_EQ(-1, jkr_int(&r_, row(0), nullptr, -1));
    EXPECT_EQ(-1, jkr_int(&r_, row(1), "", -1));  // a row that is no array has no cells
    EXPECT_EQ(-1, jkr_int(&r_, row(1), "", -1));
    // The null name still holds position 1; 6 hangs below 5 and is no element.
    jkr_reset(&r_);
    EXPECT_EQ(8, jkr_int(&r_, row(2), "b", -1));
    EXPECT_EQ(5, jkr_int(&r_, row(2), "a", -1));
    EXPECT_EQ(-1, jkr_int(&r_, row(2), "3", -1));  // beyond the short row
    // A null row gives the default and leaves the reader as it was.
    EXPECT_EQ(-2, jkr_int(&r_, nullptr, "a", -2));
    EXPECT_EQ(3, r_.read_index);
    EXPECT_EQ(row(2), r_.row);
}

TEST_F(Table, StaysWithinItsFixedTables) {
    // 300 names and a row of 300 values: names from position 255 on, values from 256 on and
    // reads of a row beyond 252 are ignored.
    std::string keys = "[", cells = "[";
    for (int i = 0; i < 300; i++) {
        keys += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
        cells += (i ? "," : "") + std::to_string(i);
    }
    open(R"({"keys":)" + keys + R"(],"rows":[)" + cells + "]," + cells + "]]}");
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        const json_token *rw = row(pass);
        EXPECT_EQ(254, jkr_int(&r_, rw, "c254", -1));
        EXPECT_EQ(-1, jkr_int(&r_, rw, "c255", -1));
        for (int i = 2; i < 252; i++) jkr_int(&r_, rw, "c0", -1);
        EXPECT_EQ(-1, jkr_int(&r_, rw, "c1", -1));  // read 253
        EXPECT_EQ(nullptr, jkr_tok(&r_, rw, "c1"));
    }
}

}  // namespace

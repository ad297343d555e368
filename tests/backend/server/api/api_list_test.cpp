// The list parameters of every method of the registry, over real links: an administrator calls
// each with its other parameters and a list that repeats one element. At its bound the list is
// answered, with what the one element gets where repeats are dropped, and within the element's
// share per element where the answer keeps a position for each; one element more, and a list as
// long as a message may be, are refused with 5045. Every answer comes before the fixture's
// generous deadline.
#include "api_list.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "api_fixture.h"
#include "deadline.h"
#include "errors.h"
#include "json_doc.h"
#include "loopback.h"
#include "ns_http.h"
#include "project_schema.h"
#include "var.h"
#include "vars_fixture.h"

namespace {

using apitest::err;
using varstest::node;
using varstest::q;
using varstest::var;

constexpr const char *kNodeA = "/projects/p.project/nodes/a.node";

// How the test calls a method: the members before its list (each followed by a comma) and the
// element the list repeats.
struct Use {
    const char *method, *key;
    std::string others, element;
};

const Use kUses[] = {
    {"fdb_list", "docs", R"("path":"/projects/p.project/nodes",)", q("@prop.json")},
    {"fdb_load", "docs", R"("path":")" + std::string(kNodeA) + "\",", q("@prop.json")},
    {"fdb_paths", "ext", R"("path":"/projects/p.project",)", q("node")},
    {"fdb_paths", "type", R"("path":"/projects/p.project",)", q("node")},
    {"fdb_bundle", "ext", R"("path":"/projects/p.project",)", q("node")},
    // Outside the projects: refused once the list is read, before any job starts.
    {"fdb_export", "paths", "", q("/users/root.user")},
    {"node_list", "prefixes", "", q("P1_N1")},
    {"node_prefixes", "paths", "", q(kNodeA)},
    {"var_list", "list", "", q("P1_N1_t1")},
    {"trends_read", "vars", "", R"(["P1_N1_t1",0,1])"},
    {"trends_log", "vars", "", R"(["P1_N1_t1",0,1])"},
    {"trends_slice", "vars", "", R"(["P1_N1_t1",0,1])"},
    {"journal", "filter", "", R"(["project","LIKE",["p"]])"},
    {"ddos_forget", "ip", "", q("192.0.2.1")},
    {"ddos_block", "ip", "", q("192.0.2.1")},
    {"ddos_unblock", "ip", "", q("192.0.2.1")},
};

const Use *use_of(const api_list_row &row) {
    for (const Use &u : kUses)
        if (std::string(u.method) == row.method && std::string(u.key) == row.key) return &u;
    return nullptr;
}

const api_list_row &row_at(size_t i) {
    size_t count = 0;
    return api_list_params(&count)[i];
}

size_t row_count() {
    size_t count = 0;
    api_list_params(&count);
    return count;
}

// The params of a call whose list repeats the element n times.
std::string params(const Use &use, size_t n) {
    std::string out = "{" + use.others + "\"" + use.key + "\":[";
    out.reserve(out.size() + n * (use.element.size() + 1) + 2);
    for (size_t i = 0; i < n; i++) {
        if (i != 0) out += ',';
        out += use.element;
    }
    return out + "]}";
}

// As many repeats as fill a message of the largest size a link takes.
size_t at_message_bound(const Use &use) {
    constexpr size_t kEnvelope = 1024;  // the request around the params, and the other members
    return (size_t(ns_http_param_ws_max_message_size) - kEnvelope - use.others.size()) /
           (use.element.size() + 1);
}

class ApiListTest : public apitest::ApiTest, public ::testing::WithParamInterface<size_t> {
   protected:
    const char *schema() const override { return test::kProjectSchema; }
    bool with_projects() const override { return true; }
    void lay_out(usertest::Data &data) override {
        data.write("projects/p.project/@prop.json", R"({"id":1})");
        data.write("projects/p.project/nodes/a.node/@prop.json", R"({"id":1})");
        data.write("projects/p.project/nodes/b.node/@prop.json", R"({"id":2})");
        varstest::write_vars(
            data.file(""),
            {node("P1_N1", kNodeA), node("P1_N2", "/projects/p.project/nodes/b.node")},
            {var("P1_N1_t1", 0, 0), var("P1_N1_t2", 0, 1), var("P1_N2_p1", 1, 2)});
    }
    void SetUp() override {
        ApiTest::SetUp();
        var_init();
        // A link of the test's own over a real unix socket, bound to root's session as a browser's
        // is: the largest messages go out as the test writes them, without a stand-in between.
        const std::string sock = path("raw.sock");
        ns_rpc_bnry_unix_listen(sock.c_str(), jrnltest::on_incoming, nullptr);
        jrnltest::last_incoming = nullptr;
        raw_ = test::unix_client(sock, SOCK_NONBLOCK);
        ASSERT_LE(0, raw_);
        ASSERT_TRUE(wait([] {
            return jrnltest::last_incoming != nullptr &&
                   (jrnltest::last_incoming->flags & NS_RPC_F_CONNECTED) != 0;
        }));
        const std::string token = call("user_login", R"({"login":"root","password":"root-pass1"})");
        ASSERT_EQ(0u, token.rfind(",\"result\":\"", 0)) << token;
        ASSERT_EQ(apitest::OK,
                  call("user_tokin", R"({"login":"root","token":)" + token.substr(10) + "}"));
    }
    void TearDown() override {
        if (raw_ >= 0) close(raw_);
        var_free();
        ApiTest::TearDown();
    }

    // The result or error member of the answer, as ",\"result\":..." or ",\"error\":...";
    // "(none)" when no answer came before the deadline.
    std::string call(const char *method, const std::string &params) {
        const std::string text = rpctest::request("q", method, params);
        const uint32_t n = uint32_t(text.size());
        std::string out = {'B', 'N', 'R', 'Y', char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        out += text;
        std::string in;
        size_t sent = 0;
        for (const test::Deadline deadline; !deadline.passed();) {
            if (sent < out.size()) {
                const ssize_t k = ::send(raw_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (k > 0) sent += size_t(k);
            }
            ns_poll();
            char buf[1 << 16];
            for (ssize_t k; (k = read(raw_, buf, sizeof buf)) > 0;) in.append(buf, size_t(k));
            // A frame: "BNRY", then its length in 4 bytes, most significant first (the top bit
            // marks a frame without payload).
            while (in.size() >= 8) {
                const auto *h = reinterpret_cast<const uint8_t *>(in.data() + 4);
                const uint32_t w =
                    uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
                const size_t whole = 8 + ((w & 0x80000000) != 0 ? 0 : w);
                if (in.size() < whole) break;
                const std::string message = in.substr(8, whole - 8);
                in.erase(0, whole);
                if (message.find(R"("id":"q")") != std::string::npos) return member(message);
            }
        }
        return "(none)";
    }

    static std::string member(const std::string &message) {
        const test::JsonDoc doc(message);
        for (const char *key : {"result", "error"})
            if (const json_token *t = doc[key])
                return ",\"" + std::string(key) + "\":" + rpctest::text_of(t);
        return message;
    }

    int raw_ = -1;
};

TEST_P(ApiListTest, RepeatsCostNoMoreThanTheBound) {
    const api_list_row &row = row_at(GetParam());
    const Use *use = use_of(row);
    ASSERT_NE(nullptr, use) << "no call of " << row.method << " with " << row.key;
    const size_t bound = size_t(api_list_limit(&row));
    const std::string refused = err(SERVER_ERROR_INVALID_FORMAT);

    const std::string one = call(row.method, params(*use, 1));
    ASSERT_NE(refused, one);
    ASSERT_TRUE(one.rfind(",\"result\"", 0) == 0 || one.rfind(",\"error\"", 0) == 0) << one;
    const std::string full = call(row.method, params(*use, bound));
    if (row.positions) {
        EXPECT_NE(refused, full);
        EXPECT_LE(full.size(), one.size() * bound);
    } else {
        EXPECT_EQ(one, full);
    }
    EXPECT_EQ(refused, call(row.method, params(*use, bound + 1)));
    EXPECT_EQ(refused, call(row.method, params(*use, at_message_bound(*use))));
    // A message past the layer's token bound is refused before the method runs, as a list past
    // its bound is.
    const uint32_t saved = ns_rpc_param_max_tokens;
    ns_rpc_param_max_tokens = uint32_t(bound);
    EXPECT_EQ(refused, call(row.method, params(*use, bound + 1)));
    ns_rpc_param_max_tokens = saved;
}

INSTANTIATE_TEST_SUITE_P(EveryListParameter, ApiListTest, ::testing::Range(size_t(0), row_count()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             const api_list_row &row = row_at(info.param);
                             return std::string(row.method) + "_" + row.key;
                         });

// The test's calls stand for every row, and every row of the table is a list its method reads.
TEST(ApiList, EveryRowHasItsCall) {
    for (size_t i = 0; i < row_count(); i++)
        EXPECT_NE(nullptr, use_of(row_at(i))) << row_at(i).method << " " << row_at(i).key;
    EXPECT_EQ(std::size(kUses), row_count());
}

// A handler that reads a list without a row is a fault of ours: the call fails with an internal
// error, reading nothing, in every build (an assertion would end a Debug server).
TEST(ApiList, AListWithoutARowIsAnInternalError) {
    test::JsonDoc params(R"({"docs":["a","b"],"x":["a"]})");
    ns_rpc_req req{};
    char method[] = "fdb_list";
    req.method = method;
    req.params = const_cast<json_token *>(params.root());
    std::vector<const json_token *> items;
    EXPECT_EQ(0, api_list_param(&req, "docs", &items));
    EXPECT_EQ(2u, items.size());
    EXPECT_EQ(NS_RPC_ERROR_INTERNAL, api_list_param(&req, "x", &items));
    EXPECT_TRUE(items.empty());
    char other[] = "system_time";
    req.method = other;
    EXPECT_EQ(NS_RPC_ERROR_INTERNAL, api_list_param(&req, "docs", &items));
    EXPECT_TRUE(items.empty());
}

}  // namespace

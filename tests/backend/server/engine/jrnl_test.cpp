// The journal and notification records as the db service receives them over a real link, the
// request start times behind "evttime", the sibling link entries, and the template parser.
#include "jrnl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api.h"
#include "errors.h"
#include "jrnl_fixture.h"
#include "json.h"
#include "user.h"

namespace {

using jrnltest::JournalTest;
using jrnltest::now_ms;
using rpctest::request;

const std::string T = std::to_string(1700000000000);

// The members of the record, their order and their forms: the caller's (unknown keys skipped
// with their values, texts escaped, a missing text null, a number given to "value" as a double),
// then ip, executor, context, event, regtime, evttime and dt.
TEST_F(JournalTest, RecordMembersInOrder) {
    now_ms = 1700000000000;
    jrnl(nullptr, JRNL_SET_TIME, "value", 2.5, nullptr);
    jrnl(nullptr, JRNL_VAR_SET, "project", "p\"1\n", "bogus", "x", "error", 5023, "unknown", 7,
         "evttime", int64_t(1000), "data", nullptr, "ip", "10.0.0.1", "executor", "bob", "value", 3,
         nullptr);
    jrnl(nullptr, JRNL_ALARM_EVENT + 1, "data", "{\"a\":1}", "error", "text for a number", "tags",
         4);
    EXPECT_EQ(journal_updated, 1);
    const std::string dt = std::to_string(1700000000000 - 1000);
    EXPECT_EQ(stored(),
              (std::vector<std::string>{
                  "journal_write {\"value\":2.5,\"context\":1,\"event\":1005,\"regtime\":" + T +
                      ",\"evttime\":" + T + ",\"dt\":0}",
                  "journal_write {\"project\":\"p\\\"1\\n\",\"error\":5023,\"data\":null,"
                  "\"value\":3,\"ip\":\"10.0.0.1\",\"executor\":\"bob\",\"context\":5,"
                  "\"event\":5001,\"regtime\":" +
                      T + ",\"evttime\":1000,\"dt\":" + dt + "}",
                  "journal_write {\"data\":\"{\\\"a\\\":1}\",\"context\":6,\"event\":6001,"
                  "\"regtime\":" +
                      T + ",\"evttime\":" + T + ",\"dt\":0}",
              }));
}

// Whatever a caller journals, no credential reaches the entry: in a text that is JSON the value
// of every member named as a credential becomes "***" at any depth; any other text, and JSON
// without a credential, is kept as it came. A text of a token's shape is no credential by its
// shape alone (the tokens of live sessions: ApiGw.ExecParamsAreJournalledAsSentButForCredentials).
TEST_F(JournalTest, CredentialsInItsTextsAreHidden) {
    const std::string digest(64, 'a');
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"plain quor_apikey=k-0123456789abcdef", ""},
        {R"( { "a" : [1, "x"] } )", ""},
        {R"({"quor_apikey":"k-0123456789abcdef","password":"pw","x":1})",
         R"({"quor_apikey":"***","password":"***","x":1})"},
        {R"([{"nested":{"User_Pwd":{"deep":1},"my/apikey":7,"cur_pass":"pw"}},"t"])",
         R"([{"nested":{"User_Pwd":"***","my/apikey":"***","cur_pass":"***"}},"t"])"},
        {R"({"session":")" + digest + R"(","passenger":"shown","list":[")" + digest + "\"]}", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        jrnl(nullptr, JRNL_GATEWAY_EXEC, "data", c.in.c_str(), "description", c.in.c_str());
        const std::vector<std::string> got = stored();
        ASSERT_EQ(1u, got.size());
        const std::string record = got[0].substr(got[0].find(' ') + 1);
        json_token *root = json_safe(record.c_str(), int32_t(record.size()));
        const std::string want = c.want.empty() ? c.in : c.want;
        EXPECT_EQ(want, json_str_def(root, "data", "-"));
        EXPECT_EQ(want, json_str_def(root, "description", "-"));
        json_free(root);
    }
}

// Without a link to the db service nothing is written and the browsers are told nothing.
TEST_F(JournalTest, NothingWithoutADbLink) {
    entry_.link = nullptr;
    jrnl(nullptr, JRNL_REBOOT, nullptr);
    ntf_create("bob", 1, "hi", nullptr, 0);
    EXPECT_EQ(journal_updated, 0);
    entry_.link = db_link_;
    EXPECT_TRUE(stored().empty());
}

// An entry written for a request half a second after it arrived is dated with its arrival; once
// answered the request's start is forgotten, and a peer without a user gets no executor and a
// unix peer no address.
TEST_F(JournalTest, EntryDatedWithTheRequestsArrival) {
    static ns_rpc_req *held = nullptr;
    ns_rpc_api_request(
        "probe", [](ns_rpc_req *r) { held = r; }, nullptr, nullptr, nullptr);
    ns_rpc_on_api_request = api_cb_ns_rpc_api_request;
    ns_rpc_on_api_response = api_cb_ns_rpc_api_response;
    ns_rpc_connection *peer = client();
    ASSERT_NE(peer, nullptr);
    now_ms = 1700000000000;
    held = nullptr;
    EXPECT_EQ("[]", exchange(peer, {request("r1", "probe", "[1]")}));
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(jrnl_requests.count, 1u);
    now_ms += 500;
    jrnl(held, JRNL_OBJECT_WRITE, "project", "/projects/a", "error", 0, nullptr);
    ns_rpc_response_true(held);
    EXPECT_EQ(jrnl_requests.count, 0u);
    const std::string late = std::to_string(1700000000500);
    EXPECT_EQ(stored(), (std::vector<std::string>{
                            "journal_write {\"project\":\"/projects/a\",\"error\":0,\"context\":3,"
                            "\"event\":3001,\"regtime\":" +
                            late + ",\"evttime\":" + T + ",\"dt\":500}"}));
}

// The request's start is kept under "<link id>/<request id>"; a second request of the same key
// replaces the first, and freeing an unknown one does nothing.
TEST_F(JournalTest, StartTimesByLinkAndRequestId) {
    ns_rpc_connection rpc{};
    rpc.id = 42;
    ns_rpc_req req{};
    req.rpc = &rpc;
    req.id = const_cast<char *>("7");
    req.id_len = 1;
    now_ms = 1000;
    jrnl_init_request(&req);
    now_ms = 2000;
    jrnl_init_request(&req);
    ASSERT_NE(text_map_get(&jrnl_requests, "42/7"), nullptr);
    EXPECT_EQ(static_cast<jrnl_request *>(text_map_get(&jrnl_requests, "42/7"))->start, 2000);
    EXPECT_EQ(jrnl_requests.count, 1u);
    req.id = const_cast<char *>("8");
    jrnl_free_request(&req);
    EXPECT_EQ(jrnl_requests.count, 1u);
    req.id = const_cast<char *>("7");
    jrnl_free_request(&req);
    EXPECT_EQ(jrnl_requests.count, 0u);
}

// The db link's first connect journals how the last run ended, every connect and disconnect of a
// sibling its address (the loopback for a unix socket) and name.
TEST_F(JournalTest, SiblingLinkEntries) {
    now_ms = 1700000000000;
    service_run_after_crash = 1;
    cb_service_connect(&entry_);
    cb_service_connect(&entry_);
    cb_service_disconnect(&entry_);
    service_run_after_crash = 0;
    const std::string tail = ",\"regtime\":" + T + ",\"evttime\":" + T + ",\"dt\":0}";
    EXPECT_EQ(stored(), (std::vector<std::string>{
                            "journal_write {\"error\":5028,\"context\":1,\"event\":1001" + tail,
                            "journal_write {\"object\":\"db\",\"ip\":\"127.0.0.1\",\"context\":1,"
                            "\"event\":1002" +
                                tail,
                            "journal_write {\"object\":\"db\",\"ip\":\"127.0.0.1\",\"context\":1,"
                            "\"event\":1002" +
                                tail,
                            "journal_write {\"object\":\"db\",\"ip\":\"127.0.0.1\",\"context\":1,"
                            "\"event\":1003" +
                                tail,
                        }));
}

// A notification is stored with its token masked and its text escaped; a blocked user's is
// neither stored nor pushed, and a missing user gets none.
TEST_F(JournalTest, NotificationsSkipBlockedUsers) {
    now_ms = 1700000000999;
    const std::string token(64, 'a');
    user_record bob{};
    bob.login = const_cast<char *>("bob");
    ntf_send_regular_notification(&bob, 1, "log-in \"ok\"",
                                  (token.substr(0, 58) + "bcdef9").c_str());
    bob.flags = USER_F_BLOCKED;
    ntf_send_regular_notification(&bob, 0, "refused", nullptr);
    ntf_send_regular_notification(nullptr, 0, "nobody", nullptr);
    ntf_create("eve", 0, nullptr, nullptr, 1);
    EXPECT_EQ(stored(), (std::vector<std::string>{
                            "notification_write {\"created\":1700000000,\"watched\":0,\"type\":1,"
                            "\"user\":\"bob\",\"notification\":\"log-in \\\"ok\\\"\","
                            "\"tok\":\"aaaaaa...bcdef9\"}",
                            "notification_write {\"created\":1700000000,\"watched\":1,\"type\":0,"
                            "\"user\":\"eve\",\"notification\":null,\"tok\":null}",
                        }));
}

// ---- Templates ----

std::string dump(const ntf_template *t) {
    if (t == nullptr) return "<none>";
    std::string out;
    const auto *sections = reinterpret_cast<const ntf_section *>(t->sections.data);
    for (int32_t i = 0; i < t->sections.count; i++) {
        out += "[";
        const auto *h = reinterpret_cast<const ntf_header *>(sections[i].headers.data);
        for (int32_t j = 0; j < sections[i].headers.count; j++)
            out += std::string("(") + h[j].key + (h[j].value ? "=" + std::string(h[j].value) : "") +
                   ")";
        out += "|";
        if (sections[i].has_body) out += std::string("body:") + (sections[i].body.buf ?: "");
        out += "]";
    }
    return out;
}

TEST(NtfTemplate, ParsesSectionsOfHeadersAndBody) {
    struct Case {
        const char *text;
        const char *parsed;
    };
    const Case cases[] = {
        {nullptr, "<none>"},
        {"", ""},
        {"#subject:Hi\n#to:ops\nBody 1\nBody 2", "[(subject=Hi)(to=ops)|body:Body 1\nBody 2]"},
        {"#subject:Hi\n#to:ops\nBody 1\nBody 2\n#next:2\nmore\n",
         "[(subject=Hi)(to=ops)|body:Body 1\nBody 2][(next=2)|body:more]"},
        {"#flag", "[(flag)|]"},
        {"# key : a:b \r", "[( key = a:b \r)|]"},
        {"#:\n#", "[(=)()|]"},
        {"plain\n\n#h\n", "[|body:plain\n][(h)|]"},
        {"one\n#x:1", "[|body:one][(x=1)|]"},
        {"\nafter", "[|body:after]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "null");
        ntf_template *t = ntf_parse_template(c.text);
        EXPECT_EQ(dump(t), c.parsed);
        ntf_free_template(t);
    }
}

}  // namespace

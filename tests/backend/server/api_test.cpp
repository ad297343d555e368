// The server's API front door over real links from the stand-in sibling: the registry's order,
// the required-parameter check, the access predicates over the user flags, log-in by API key,
// and the log-out when a link closes.
#include "api.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_internal.h"
#include "errors.h"
#include "jrnl_fixture.h"

namespace {

using jrnltest::JournalTest;
using rpctest::request;

std::function<void(ns_rpc_req *)> probe_body;
void probe(ns_rpc_req *r) {
    probe_body(r);
}

class ApiTest : public JournalTest {
   protected:
    void SetUp() override {
        JournalTest::SetUp();
        errors_init();
        api_init();
        ns_rpc_api_request("probe", probe, nullptr, nullptr, nullptr);
    }
    // The answer's member after the id: ",\"result\":..." or ",\"error\":...".
    std::string ask(ns_rpc_connection *peer, const std::string &params,
                    const char *method = "probe") {
        const std::string got = exchange(peer, {request("q", method, params)});
        const std::string head = "[{\"jsonrpc\":\"2.0\",\"id\":\"q\"";
        if (got.compare(0, head.size(), head) != 0) return got;
        return got.substr(head.size(), got.size() - head.size() - 2);
    }
};

const char *const ERR_PARAMS = ",\"error\":{\"code\":2456,\"message\":\"NS_RPC_ERROR_PARAMS\"}";

// Every method row and event row stands once, in one order; only the live ones are registered,
// in that order, between "api" and "subscribe"/"unsubscribe".
TEST_F(ApiTest, RegistryFollowsTheTables) {
    size_t n_methods = 0, n_events = 0;
    const api_method_row *m = api_methods(&n_methods);
    const api_event_row *e = api_events(&n_events);
    EXPECT_EQ(n_methods, 105u);
    EXPECT_EQ(n_events, 14u);
    std::vector<std::string> names;
    for (size_t i = 0; i < n_methods; i++) names.push_back(m[i].name);
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(names.front(), "system_ready");
    EXPECT_EQ(names[51], "user_login");
    EXPECT_EQ(names[103], "schedule_list");

    std::vector<std::string> live{"api"};
    for (size_t i = 0; i < n_methods; i++)
        if (m[i].handler != nullptr) live.push_back(m[i].name);
    live.push_back("subscribe");
    live.push_back("unsubscribe");
    live.push_back("probe");
    std::vector<std::string> registered;
    for (int32_t i = 0; i < api_request_count; i++) registered.push_back(api_request_array[i].name);
    EXPECT_EQ(registered, live);
    std::string events;
    for (size_t i = 0; i < n_events; i++)
        if (e[i].served) events += std::string(events.empty() ? "" : ",") + e[i].event;
    EXPECT_STREQ(api_subscription_events, events.c_str());
}

// "schedule_list" answers an empty list; "test" answers nobody but an administrator.
TEST_F(ApiTest, OwnMethods) {
    ns_rpc_connection *peer = client();
    EXPECT_EQ(ask(peer, "", "schedule_list"), ",\"result\":[]");
    EXPECT_EQ(ask(peer, "{}", "test"),
              ",\"error\":{\"code\":5010,\"message\":\"SERVER_ERROR_ADMIN_ACCESS_REQUIRED\"}");
}

TEST_F(ApiTest, RequiredParameters) {
    struct Case {
        const char *names;
        const char *params;  // "" for a request without params
        bool passes;
    };
    const Case cases[] = {
        {"path", "{\"path\":null}", true},
        {"path", "{}", false},
        {"path", "", false},
        {"path", "null", false},
        {"path", "[\"path\"]", false},
        {"path,dest", "{\"dest\":1,\"path\":\"/a\"}", true},
        {"path,dest", "{\"path\":\"/a\"}", false},
        {"path", "{\"x\":{\"path\":1}}", false},
        {"params", "[]", true},
        {"params", "0", true},
        {"params", "", false},
    };
    ns_rpc_connection *peer = client();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.names) + " " + c.params);
        probe_body = [&](ns_rpc_req *r) {
            if (api_required(r, c.names)) ns_rpc_response_true(r);
        };
        EXPECT_EQ(ask(peer, c.params), c.passes ? ",\"result\":true" : ERR_PARAMS);
    }
}

}  // namespace

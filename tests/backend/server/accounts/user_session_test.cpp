// Sessions and presence over a real JSON-RPC link with the stand-in sibling: entering and leaving
// sessions, the pushes with their login filters, the presence pass with a driven clock, closing,
// logging out and the flood guard's authorized addresses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "file_gate.h"
#include "json.h"
#include "ns.h"
#include "ns_ddos.h"
#include "ns_http.h"
#include "ns_rpc_fixture.h"
#include "user.h"
#include "user_fixture.h"

namespace {

using namespace rpctest;
using namespace usertest;

void on_subscribe(ns_rpc_subscription *s) {
    user_set_subscription_login(s, json_str(s->options, "login"));
}

// What the handler of the test's browser link saw; the link's own user slot holds its session.
Link *browser = nullptr;

// The connection glue's part for a browser link: a closing link leaves its bound session.
int on_link(ns_rpc_connection *rpc, int ev, void *data, void *) {
    if ((ev == NS_RPC_EV_DISCONNECTED || ev == NS_RPC_EV_DELETED) && rpc->user != nullptr) {
        if (session_record *s = user_session_of_connection(rpc)) user_tokout(s->login, s->token);
        user_unbind_session(rpc);
    }
    return on_event(rpc, ev, data, browser);
}

class Sessions : public RpcTest {
   protected:
    void SetUp() override {
        RpcTest::SetUp();
        param_offline_interval = 30;
        param_logout_interval = 600;
        // A pass writes everything here, however slow the machine.
        user_pass_write_ms = 60000;
        data_ = std::make_unique<Data>();
        param_default_admin_password = "adminpass1";
        data_->start();
        make_user("ann", "secret12");
        make_user("bob", "secret12");
        ns_rpc_api_subscription("session_update", on_subscribe, nullptr, nullptr);
        ns_rpc_api_subscription("user_update", on_subscribe, nullptr, nullptr);
        Incoming &in = peer_link({});
        ASSERT_NE(nullptr, in.rpc);
        rpc_ = in.rpc;
        link_ = &in.link;
        browser = link_;
        rpc_->handler = on_link;
        rpc_->user = nullptr;
    }
    void TearDown() override {
        RpcTest::TearDown();
        data_.reset();
        user_pass_write_ms = 20;
    }

    // The pushes the sibling received since the last look, counted by "<event>:<id>".
    std::map<std::string, int> pushes() {
        std::map<std::string, int> n;
        const std::string text = inbox(rpc_);
        json_token *all = json_safe(text.c_str(), int32_t(text.size()));
        for (int32_t i = 0; all != nullptr && i < all->size; i++) {
            const json_token *p = json_tok(all, (std::to_string(i) + "/params").c_str());
            const char *id = json_str(p, "id");
            n[std::string(json_str(p, "event")) + ":" + (id != nullptr ? id : "-")]++;
            last_data_ = text_of(json_tok(p, "data"));
        }
        json_free(all);
        return n;
    }
    void subscribe(const char *event, const char *id, const char *options) {
        exchange(rpc_,
                 {request(std::string("s") + id, "subscribe",
                          std::string("{\"event\":\"") + event + "\",\"id\":\"" + id + "\"" +
                              (options ? std::string(",\"options\":") + options : "") + "}")});
    }
    void at(uint64_t t) {
        clock_now = t;
        presence_pass();
    }

    std::unique_ptr<Data> data_;
    ns_rpc_connection *rpc_ = nullptr;
    Link *link_ = nullptr;
    std::string last_data_;
};

TEST_F(Sessions, EnteringAndLeavingCountConnectionsAndPushToTheRightSubscribers) {
    subscribe("session_update", "all", nullptr);
    subscribe("session_update", "ann", "{\"login\":\"ann\"}");
    subscribe("session_update", "bob", "{\"login\":\"bob\"}");
    subscribe("user_update", "ann", "{\"login\":\"ann\"}");
    const std::string tok = login("ann", "secret12");
    const char *t = tok.c_str();
    const uint64_t t0 = clock_now;

    clock_now = t0 + 5;
    ASSERT_EQ(0, user_tokin("ann", t, "10.0.0.7"));
    ASSERT_EQ(0, user_tokin("ann", t, "10.0.0.8"));
    session_record *s = user_session("ann", t);
    EXPECT_EQ(2u, s->connections);
    EXPECT_TRUE(s->flags & USER_SESSION_F_ONLINE);
    EXPECT_STREQ("10.0.0.7", s->ip);  // the first connection's address
    EXPECT_EQ(t0 + 5, user("ann")->last_connected);
    EXPECT_STREQ("10.0.0.7", user("ann")->last_ip);
    EXPECT_STREQ("Firefox", user("ann")->last_browser);
    // The user is saved, and "user_update" pushed, by the presence pass.
    presence_pass();
    EXPECT_EQ((std::map<std::string, int>{
                  {"session_update:all", 2}, {"session_update:ann", 2}, {"user_update:ann", 1}}),
              pushes());

    clock_now = t0 + 9;
    ASSERT_EQ(0, user_tokout("ann", t));
    EXPECT_EQ(t0 + 5, user_session("ann", t)->connected);
    EXPECT_EQ((std::map<std::string, int>{{"session_update:all", 1}, {"session_update:ann", 1}}),
              pushes());
    const std::string masked = user_gettok(t);
    EXPECT_EQ("{\"login\":\"ann\",\"tok\":\"" + masked +
                  "\",\"ip\":\"10.0.0.7\",\"browser\":\"Firefox\",\"remember\":false,"
                  "\"active\":1700000005,\"connected\":1700000005,\"disconnected\":0,"
                  "\"connections\":1}",
              last_data_);
    ASSERT_EQ(0, user_tokout("ann", t));
    s = user_session("ann", t);
    EXPECT_EQ(0u, s->connected);
    EXPECT_EQ(t0 + 9, s->disconnected);
    EXPECT_EQ(t0 + 9, user("ann")->last_disconnected);
    presence_pass();
    EXPECT_EQ(
        "{\"active\":1700000005,\"disconnected\":1700000009,\"ip\":\"10.0.0.7\","
        "\"browser\":\"Firefox\"}",
        data_->read("users/ann.user/sessions/" + tok + ".session"));

    const std::string bad(63, 'a');
    EXPECT_EQ(SERVER_ERROR_INVALID_TOKEN, user_tokin("ann", bad.c_str(), "10.0.0.7"));
    EXPECT_EQ(SERVER_ERROR_SESSION_NOT_FOUND, user_tokin("bob", t, "10.0.0.7"));
    EXPECT_EQ(SERVER_ERROR_SESSION_NOT_FOUND, user_tokout("bob", t));
    // A token longer than 64 characters counts by its first 64.
    EXPECT_EQ(0, user_tokin("ann", (tok + "zz").c_str(), "10.0.0.7"));
}

TEST_F(Sessions, PresenceGoesOfflineAtTheIntervalAndRecountsActiveSessions) {
    const std::string tok = login("ann", "secret12", 1);
    const char *t = tok.c_str();
    const uint64_t t0 = clock_now;
    ASSERT_EQ(0, user_tokin("ann", t, "10.0.0.7"));
    at(t0 + 1);
    EXPECT_EQ(1, user("ann")->active_sessions);
    clock_now = t0 + 2;
    ASSERT_EQ(0, user_tokout("ann", t));
    at(t0 + 2 + 29);
    EXPECT_TRUE(user_session("ann", t)->flags & USER_SESSION_F_ONLINE);
    EXPECT_EQ(0, user("ann")->active_sessions);
    // Entering again within the interval keeps it online; leaving restarts the interval.
    clock_now = t0 + 40;
    ASSERT_EQ(0, user_tokin("ann", t, "10.0.0.7"));
    ASSERT_EQ(0, user_tokout("ann", t));
    at(t0 + 40 + 29);
    EXPECT_TRUE(user_session("ann", t)->flags & USER_SESSION_F_ONLINE);
    at(t0 + 40 + 30);
    EXPECT_FALSE(user_session("ann", t)->flags & USER_SESSION_F_ONLINE);
    // A remembered session stays for days.
    at(t0 + 5 * 86400);
    EXPECT_NE(nullptr, user_session("ann", t));
    // The pass runs once per second, however often it is called.
    ASSERT_EQ(0, user_tokin("ann", t, "10.0.0.7"));
    presence_pass();
    EXPECT_EQ(0, user("ann")->active_sessions);
    at(t0 + 5 * 86400 + 1);
    EXPECT_EQ(1, user("ann")->active_sessions);
}

TEST_F(Sessions, IdleSessionsExpireAndTheirConnectionsClose) {
    const std::string tok = login("ann", "secret12");
    const char *t = tok.c_str();
    const uint64_t t0 = clock_now;
    // A pass before the browser enters finds the fresh session.
    at(t0 + 1);
    ASSERT_NE(nullptr, user_session("ann", t));
    clock_now = t0 + 5;
    ASSERT_EQ(0, user_tokin("ann", t, "10.0.0.7"));
    user_bind_session(rpc_, user_session("ann", t));
    EXPECT_EQ(user("ann"), user_of_connection(rpc_));
    at(t0 + 5 + 609);
    ASSERT_NE(nullptr, user_session("ann", t));
    at(t0 + 5 + 610);
    EXPECT_EQ(nullptr, user_session("ann", t));
    EXPECT_FALSE(data_->exists("users/ann.user/sessions/" + tok + ".session"));
    EXPECT_EQ(nullptr, user_of_connection(rpc_));
    for (const test::Deadline deadline;
         link_->count(NS_RPC_EV_DISCONNECTED) == 0 && !deadline.passed();)
        pass();
    EXPECT_EQ(1, link_->count(NS_RPC_EV_DISCONNECTED));
}

// A log-in leaves the session's active time at 0: one that nobody enters ends at the first pass
// 10 seconds after the log-in (the browser's entry right after it must not meet a pass that ended
// the session), not a whole log-out interval later. The interval counts from the first entry; a
// remembered session waits for nobody.
TEST_F(Sessions, ASessionNobodyEntersEndsTenSecondsAfterItsLogIn) {
    const uint64_t t0 = clock_now;
    const std::string unused = login("ann", "secret12");
    const std::string kept = login("ann", "secret12", 1);
    const std::string entered = login("ann", "secret12");
    EXPECT_EQ(0u, user_session("ann", unused.c_str())->active);
    at(t0 + 9);
    ASSERT_EQ(0, user_tokin("ann", entered.c_str(), "10.0.0.7"));
    for (const std::string &tok : {unused, kept, entered})
        EXPECT_NE(nullptr, user_session("ann", tok.c_str()));
    at(t0 + 10);
    EXPECT_EQ(nullptr, user_session("ann", unused.c_str()));
    EXPECT_FALSE(data_->exists("users/ann.user/sessions/" + unused + ".session"));
    EXPECT_EQ(SERVER_ERROR_SESSION_NOT_FOUND, user_tokin("ann", unused.c_str(), "10.0.0.7"));
    at(t0 + 9 + 609);
    EXPECT_NE(nullptr, user_session("ann", entered.c_str()));
    at(t0 + 9 + 610);
    EXPECT_EQ(nullptr, user_session("ann", entered.c_str()));
    EXPECT_NE(nullptr, user_session("ann", kept.c_str()));
}

TEST_F(Sessions, LogoutUnbindsAndKeepsTheConnectionOpen) {
    const std::string tok = login("ann", "secret12");
    const std::string other = login("ann", "secret12");
    ASSERT_EQ(0, user_tokin("ann", tok.c_str(), "10.0.0.7"));
    user_bind_session(rpc_, user_session("ann", tok.c_str()));
    user_unbind("ann", other.c_str());  // another session's: stays bound
    EXPECT_NE(nullptr, rpc_->user);
    EXPECT_EQ(0, user_logout("ann", tok.c_str()));
    EXPECT_EQ(nullptr, rpc_->user);
    EXPECT_EQ(nullptr, user_session("ann", tok.c_str()));
    pass();
    EXPECT_TRUE(rpc_->flags & NS_RPC_F_CONNECTED);
    EXPECT_EQ(SERVER_ERROR_SESSION_NOT_FOUND, user_logout("ann", tok.c_str()));

    // Closing every session but one closes the links bound to the others.
    const std::string third = login("ann", "secret12");
    ASSERT_EQ(0, user_tokin("ann", third.c_str(), "10.0.0.7"));
    user_bind_session(rpc_, user_session("ann", third.c_str()));
    EXPECT_EQ(0, user_close_sessions("ann", other.c_str()));
    EXPECT_NE(nullptr, user_session("ann", other.c_str()));
    EXPECT_EQ(nullptr, user_session("ann", third.c_str()));
    EXPECT_EQ(SERVER_ERROR_SESSION_NOT_FOUND, user_close_session("ann", third.c_str()));
    for (const test::Deadline deadline;
         link_->count(NS_RPC_EV_DISCONNECTED) == 0 && !deadline.passed();)
        pass();
    EXPECT_EQ(1, link_->count(NS_RPC_EV_DISCONNECTED));
}

TEST_F(Sessions, BlockedUsersNeverEnterAndAnonymousNeverAuthorizes) {
    const std::string tok = login("bob", "secret12");
    ASSERT_EQ(0, user_block("bob"));
    EXPECT_EQ(SERVER_ERROR_USER_BLOCKED, user_tokin("bob", tok.c_str(), "10.0.0.9"));
    EXPECT_EQ(0u, user_session("bob", tok.c_str())->connections);

    make_user("anonymous", "anonymous", USER_F_ANONYMOUS);
    const std::string anon = login("anonymous", "anonymous");
    ASSERT_EQ(0, user_tokin("anonymous", anon.c_str(), "10.0.0.10"));
    const std::string ann = login("ann", "secret12");
    ASSERT_EQ(0, user_tokin("ann", ann.c_str(), "10.0.0.11"));
    std::map<std::string, bool> authorized;
    uint32_t n = 0;
    ns_ddos_ip **list = ns_ddos_get_list(&n);
    for (uint32_t i = 0; i < n; i++) authorized[list[i]->ip] = list[i]->authorized_since != 0;
    EXPECT_FALSE(authorized["10.0.0.9"]);
    EXPECT_FALSE(authorized["10.0.0.10"]);
    EXPECT_TRUE(authorized["10.0.0.11"]);
}

TEST_F(Sessions, ActivityIsRecordedOnTheUserAndInMemoryOnTheSession) {
    const std::string tok = login("ann", "secret12");
    ASSERT_EQ(0, user_tokin("ann", tok.c_str(), "10.0.0.7"));
    clock_now += 100;
    EXPECT_EQ(0, user_active("ann", tok.c_str()));
    EXPECT_EQ(clock_now, user("ann")->last_active);
    EXPECT_EQ(clock_now, user_session("ann", tok.c_str())->active);
    EXPECT_EQ(std::string::npos,
              data_->read("users/ann.user/sessions/" + tok + ".session").find("1700000100"));
    EXPECT_EQ(0, user_active("nobody", tok.c_str()));
}

TEST_F(Sessions, HttpRequestsFindTheirUserByCookies) {
    const std::string tok = login("ann", "secret12");
    struct Case {
        std::string cookie;
        bool found;
    };
    const Case cases[] = {
        {"theme=dark; login=ann; token=" + tok, true},
        {"token=" + tok + "; login=an%6E", true},  // values are URL-decoded
        {"login=ann", false},
        {"token=" + tok, false},
        {"login=bob; token=" + tok, false},
        {"login=ann; token=" + std::string(64, '0'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cookie);
        http_request req{};
        kv_init(&req.headers, 1);
        kv_push(&req.headers, "Cookie", c.cookie.c_str(), 0);
        EXPECT_EQ(c.found ? user("ann") : nullptr, user_get_from_http_request(&req));
        free(req.cookie_copy);
        kv_free(&req.headers);
    }
}

// The file library's steps while it lives, counted by name through its seam: each write takes
// "rename", each sync "sync" (a file's data) or "sync folder".
class Steps {
   public:
    Steps() {
        seen().clear();
        file_on_step = [](const char *step) {
            seen()[step]++;
            return 0;
        };
    }
    ~Steps() { file_on_step = nullptr; }
    Steps(const Steps &) = delete;
    Steps &operator=(const Steps &) = delete;
    // The counts since the last take, of the steps named.
    std::map<std::string, int> take() {
        std::map<std::string, int> n;
        for (const char *step : {"rename", "sync", "sync folder"})
            if (seen().count(step)) n[step] = seen()[step];
        seen().clear();
        return n;
    }

   private:
    static std::map<std::string, int> &seen() {
        static std::map<std::string, int> counts;
        return counts;
    }
};

// Entries, leaves and activity write nothing; the pass writes each changed session once (without
// a sync) and the account once (synced: it holds the password), however often they changed.
TEST_F(Sessions, APassWritesEachChangedSessionOnce) {
    const std::string a = login("ann", "secret12"), b = login("ann", "secret12"),
                      c = login("ann", "secret12");
    at(clock_now + 1);
    Steps steps;
    for (const std::string &t : {a, b}) {
        for (int i = 0; i < 3; i++) ASSERT_EQ(0, user_tokin("ann", t.c_str(), "10.0.0.7"));
        ASSERT_EQ(0, user_tokout("ann", t.c_str()));
        ASSERT_EQ(0, user_active("ann", t.c_str()));
    }
    EXPECT_EQ((std::map<std::string, int>{}), steps.take());
    at(clock_now + 1);
    EXPECT_EQ((std::map<std::string, int>{{"rename", 3}, {"sync", 1}, {"sync folder", 1}}),
              steps.take());
    EXPECT_NE(std::string::npos,
              data_->read("users/ann.user/sessions/" + a + ".session").find("\"10.0.0.7\""));
    EXPECT_EQ(std::string::npos,
              data_->read("users/ann.user/sessions/" + c + ".session").find("\"10.0.0.7\""));
    EXPECT_EQ(2, user("ann")->active_sessions);
    EXPECT_NE(std::string::npos,
              data_->read("users/ann.user/@prop.json").find("\"active_sessions\":2"));
    at(clock_now + 1);
    EXPECT_EQ((std::map<std::string, int>{}), steps.take());
}

// What a pass has no time left to write goes on in the next periodic passes, one write at least
// each, so that a storm never holds the loop for all of its writes at once.
TEST_F(Sessions, WritesLeftByAPassGoOnInTheNextOnes) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 3; i++) tokens.push_back(login("ann", "secret12"));
    at(clock_now + 1);
    for (const std::string &t : tokens) ASSERT_EQ(0, user_tokin("ann", t.c_str(), "10.0.0.7"));
    user_pass_write_ms = 0;
    Steps steps;
    std::vector<int> writes;
    at(clock_now + 1);
    for (int i = 0; i < 5; i++) {
        writes.push_back(steps.take()["rename"]);
        presence_pass();
    }
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1, 0}), writes);
    for (const std::string &t : tokens)
        EXPECT_NE(std::string::npos,
                  data_->read("users/ann.user/sessions/" + t + ".session").find("\"10.0.0.7\""));
}

// The presence pass hands its writes to the database's writer thread: the pass is over while the
// disk still holds the old account, and the write lands after it. A write the disk refuses is
// marked again, and the next pass writes it anew.
TEST_F(Sessions, ThePresencePassLeavesTheDiskToTheWriterThread) {
    const std::string t = login("ann", "secret12");
    ASSERT_EQ(0, user_tokin("ann", t.c_str(), "10.0.0.7"));
    const auto counted = [this] {
        return data_->read("users/ann.user/@prop.json").find("\"active_sessions\":1") !=
               std::string::npos;
    };
    {
        test::FileGate gate;
        clock_now++;
        user_routine();
        EXPECT_EQ(1, user("ann")->active_sessions);
        EXPECT_FALSE(counted());
        gate.open();
        fdb_settle(&fdb, "/");
        EXPECT_FALSE(gate.timed_out());
    }
    EXPECT_TRUE(counted());
    ASSERT_EQ(0, user_tokout("ann", t.c_str()));
    {
        test::FileGate gate;
        gate.fail_at("rename");
        gate.open();
        at(clock_now + 1);
    }
    EXPECT_TRUE(counted());
    at(clock_now + 1);
    EXPECT_EQ(0, user("ann")->active_sessions);
    EXPECT_FALSE(counted());
}

// A storm of log-ins and entries on one account costs the same few syncs a pass as one log-in:
// one sync of the sessions folder for all the new sessions, and the account's one synced save;
// so do the log-outs. The records are whole after a restart.
TEST_F(Sessions, ALogInStormCostsOneSyncOfItsSessionsAPass) {
    for (const int storm : {1, 40}) {
        SCOPED_TRACE(storm);
        at(clock_now + 1);
        Steps steps;
        std::vector<std::string> tokens;
        for (int i = 0; i < storm; i++) {
            tokens.push_back(login("bob", "secret12"));
            ASSERT_EQ(0, user_tokin("bob", tokens.back().c_str(), "10.0.0.9"));
        }
        // Each new session is written once, and nothing waits for the disk.
        EXPECT_EQ((std::map<std::string, int>{{"rename", storm}}), steps.take());
        at(clock_now + 1);
        EXPECT_EQ(
            (std::map<std::string, int>{{"rename", storm + 1}, {"sync", 1}, {"sync folder", 2}}),
            steps.take());
        for (const std::string &t : tokens) ASSERT_EQ(0, user_logout("bob", t.c_str()));
        EXPECT_EQ((std::map<std::string, int>{}), steps.take());
        at(clock_now + 1);
        EXPECT_EQ((std::map<std::string, int>{{"rename", 1}, {"sync", 1}, {"sync folder", 2}}),
                  steps.take());
    }
    std::vector<std::string> tokens;
    for (int i = 0; i < 5; i++) {
        tokens.push_back(login("bob", "secret12", 1));
        ASSERT_EQ(0, user_tokin("bob", tokens.back().c_str(), "10.0.0.9"));
    }
    at(clock_now + 1);
    ASSERT_EQ(0, user_tokout("bob", tokens[0].c_str()));
    // An orderly stop writes what the next pass would have.
    user_free();
    obj_free();
    data_->start();
    for (const std::string &t : tokens) {
        SCOPED_TRACE(t);
        const std::string text = data_->read("users/bob.user/sessions/" + t + ".session");
        json_token *doc = json_safe(text.c_str(), int32_t(text.size()));
        ASSERT_TRUE(json_is_object(doc));
        EXPECT_STREQ("10.0.0.9", json_str(doc, "ip"));
        EXPECT_TRUE(json_param_bool(doc, "remember"));
        EXPECT_EQ(t == tokens[0] ? 0 : 1, json_int(doc, "disconnected") == 0);
        json_free(doc);
    }
    const user_record *u = user("bob");
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(clock_now, u->last_disconnected);
    EXPECT_STREQ("Firefox", u->last_browser);
    EXPECT_NE(nullptr, u->passhash);
}

// The session files left in an account's sessions folder.
int session_files(const Data &data, const char *login) {
    int n = 0;
    for (const auto &e : std::filesystem::directory_iterator(
             data.file(std::string("users/") + login + ".user/sessions")))
        n += e.path().extension() == ".session" ? 1 : 0;
    return n;
}

// Sessions expiring together are closed at the pace of the passes, one at least each: with no
// time to spare, one a pass. Those not closed yet are refused as the closed ones are: no entry,
// no activity that would revive them, no user behind their cookies or their bound link.
TEST_F(Sessions, ExpiredSessionsCloseOneCapAPassAndAreRefusedMeanwhile) {
    const uint64_t t0 = clock_now;
    std::vector<std::string> tokens;
    for (int i = 0; i < 4; i++) tokens.push_back(login("ann", "secret12"));
    const std::string kept = login("ann", "secret12", 1);
    ASSERT_EQ(0, user_tokin("ann", tokens[0].c_str(), "10.0.0.7"));
    user_bind_session(rpc_, user_session("ann", tokens[0].c_str()));
    at(t0 + 1);
    user_pass_write_ms = 0;
    std::vector<int> left;
    at(t0 + 611);
    for (int pass = 0; pass < 5; pass++) {
        left.push_back(session_files(*data_, "ann"));
        for (const std::string &tok : tokens) {
            const char *t = tok.c_str();
            if (user_session("ann", t) == nullptr) continue;
            SCOPED_TRACE(tok);
            EXPECT_EQ(SERVER_ERROR_SESSION_NOT_FOUND, user_tokin("ann", t, "10.0.0.7"));
            EXPECT_EQ(0, user_active("ann", t));
            EXPECT_EQ(nullptr, user_get_user_by_session("ann", t));
        }
        if (user_session("ann", tokens[0].c_str()) != nullptr) {
            EXPECT_EQ(nullptr, user_of_connection(rpc_));
        }
        presence_pass();
    }
    EXPECT_EQ((std::vector<int>{4, 3, 2, 1, 1}), left);
    EXPECT_NE(nullptr, user_session("ann", kept.c_str()));
}

// A session listed as expired by one pass is looked at again before its close: one that is no
// longer expired by then (the log-out interval was raised meanwhile) stays and can be entered.
TEST_F(Sessions, AListedSessionThatNoLongerExpiresStays) {
    const uint64_t t0 = clock_now;
    std::vector<std::string> tokens;
    for (int i = 0; i < 4; i++) {
        tokens.push_back(login("ann", "secret12"));
        ASSERT_EQ(0, user_tokin("ann", tokens.back().c_str(), "10.0.0.7"));
    }
    at(t0 + 1);
    user_pass_write_ms = 0;
    at(t0 + 611);
    ASSERT_EQ(3, session_files(*data_, "ann"));
    param_logout_interval = 6000;
    for (int pass = 0; pass < 4; pass++) presence_pass();
    EXPECT_EQ(3, session_files(*data_, "ann"));
    int entered = 0;
    for (const std::string &tok : tokens)
        if (user_session("ann", tok.c_str()) != nullptr)
            entered += user_tokin("ann", tok.c_str(), "10.0.0.7") == 0 ? 1 : 0;
    EXPECT_EQ(3, entered);
}

// A rename moves the sessions, whose records then read their documents again: what the pass has
// not written yet goes before.
TEST_F(Sessions, ARenameKeepsThePresenceNotYetWritten) {
    const std::string tok = login("ann", "secret12");
    at(clock_now + 1);
    ASSERT_EQ(0, user_tokin("ann", tok.c_str(), "10.0.0.7"));
    ASSERT_EQ(0, user_rename("ann", "carol"));
    const session_record *s = user_session("carol", tok.c_str());
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("10.0.0.7", s->ip);
    EXPECT_EQ(clock_now, s->connected);
    EXPECT_STREQ("10.0.0.7", user("carol")->last_ip);
}

TEST(SessionsAtStart, StaleConnectionStateIsClearedAndCountsCorrected) {
    Data data;
    const std::string tok(64, 'c');
    data.write("users/ann.user/@prop.json", "{\"active_sessions\":3}");
    data.write("users/ann.user/sessions/" + tok + ".session",
               "{\"remember\":true,\"active\":5,\"connected\":7,\"ip\":\"1.2.3.4\"}");
    data.start();
    session_record *s = user_session("ann", tok.c_str());
    EXPECT_EQ(0u, s->connected);
    EXPECT_FALSE(s->flags & USER_SESSION_F_ONLINE);
    // The one pass writes both files, however slow the machine.
    user_pass_write_ms = 60000;
    presence_pass();
    user_pass_write_ms = 20;
    EXPECT_EQ("{\"remember\":true,\"active\":5,\"ip\":\"1.2.3.4\"}",
              data.read("users/ann.user/sessions/" + tok + ".session"));
    EXPECT_EQ(0, user("ann")->active_sessions);
    EXPECT_EQ("{}", data.read("users/ann.user/@prop.json"));
}

// Sessions that expired while the server was down are left to the passes: the start neither
// closes nor writes them, and the passes close them one cap's worth at a time.
TEST(SessionsAtStart, ExpiredSessionsAreLeftToThePasses) {
    Data data;
    std::map<std::string, std::string> files;
    for (const char c : {'a', 'b', 'c'})
        files["users/ann.user/sessions/" + std::string(64, c) + ".session"] =
            std::string("{\"active\":5,") + (c == 'a' ? "\"connected\":7," : "") +
            "\"ip\":\"1.2.3.4\"}";
    data.write("users/ann.user/@prop.json", "{}");
    for (const auto &[name, bytes] : files) data.write(name, bytes);
    data.start();
    for (const auto &[name, bytes] : files) EXPECT_EQ(bytes, data.read(name)) << name;
    user_pass_write_ms = 0;
    std::vector<int> left;
    for (int pass = 0; pass < 4; pass++) {
        presence_pass();
        left.push_back(session_files(data, "ann"));
    }
    user_pass_write_ms = 20;
    EXPECT_EQ((std::vector<int>{2, 1, 0, 0}), left);
}

// An administrator who sets the wall clock back or ahead moves neither how long a session has
// been idle nor how long ago its last connection ended: both still count from the moments they
// began, whatever the stored times now read against the corrected clock. A session read from its
// document after a restart knows only the wall clock: one whose last activity the clock was set
// back past counts as active at the read, never as active in the future.
TEST_F(Sessions, ClockCorrectionsMoveNeitherIdlenessNorTheOfflineDelay) {
    for (const int64_t correction : {-5, -60, 120, 700}) {
        SCOPED_TRACE(correction);
        clock_correction = 0;
        const uint64_t t0 = clock_now;
        const std::string live = login("ann", "secret12");
        const std::string left = login("bob", "secret12");
        ASSERT_EQ(0, user_tokin("ann", live.c_str(), "10.0.0.7"));
        ASSERT_EQ(0, user_tokin("bob", left.c_str(), "10.0.0.8"));
        ASSERT_EQ(0, user_tokout("bob", left.c_str()));
        clock_correction = correction;
        at(t0 + 1);
        ASSERT_NE(nullptr, user_session("ann", live.c_str()));
        ASSERT_NE(nullptr, user_session("bob", left.c_str()));
        EXPECT_EQ(1u, user_session("ann", live.c_str())->connections);
        EXPECT_TRUE(user_session("bob", left.c_str())->flags & USER_SESSION_F_ONLINE);
        EXPECT_EQ(1, user("ann")->active_sessions);
        at(t0 + 29);
        EXPECT_TRUE(user_session("bob", left.c_str())->flags & USER_SESSION_F_ONLINE);
        at(t0 + 30);
        EXPECT_FALSE(user_session("bob", left.c_str())->flags & USER_SESSION_F_ONLINE);
        at(t0 + 609);
        EXPECT_NE(nullptr, user_session("ann", live.c_str()));
        EXPECT_NE(nullptr, user_session("bob", left.c_str()));
        at(t0 + 610);
        EXPECT_EQ(nullptr, user_session("ann", live.c_str()));
        EXPECT_EQ(nullptr, user_session("bob", left.c_str()));
    }

    clock_correction = 0;
    const std::string stored = login("bob", "secret12");
    ASSERT_EQ(0, user_tokin("bob", stored.c_str(), "10.0.0.8"));
    ASSERT_EQ(0, user_tokout("bob", stored.c_str()));
    at(clock_now + 1);
    clock_correction = -300;
    user_free();
    obj_free();
    data_->start();
    const uint64_t read = clock_now;
    ASSERT_NE(nullptr, user_session("bob", stored.c_str()));
    at(read + 609);
    EXPECT_NE(nullptr, user_session("bob", stored.c_str()));
    at(read + 610);
    EXPECT_EQ(nullptr, user_session("bob", stored.c_str()));
}

}  // namespace

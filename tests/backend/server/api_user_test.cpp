// The user and session methods over real links: peers started from the stand-in sibling call them
// as browsers do, on a temporary data directory with accounts made through the user module, and
// the same stand-in, as the db service, receives the journal entries and notifications.
#include "api_user.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "api_fixture.h"
#include "api_table.h"
#include "errors.h"
#include "jrnl_fixture.h"
#include "user.h"
#include "user_fixture.h"

namespace {

using jrnltest::err;
using rpctest::request;

using apitest::api_lines;
using apitest::OK;

class ApiUserTest : public apitest::ApiTest {};

// Log-in answers the token and journals the attempt with the browser as an escaped JSON text;
// both outcomes tell the user's browsers, the success with the token masked; the token never
// shows in full in the API log. The connection is bound only by "user_tokin", and "user_logout"
// deletes the session and leaves the connection unbound.
TEST_F(ApiUserTest, LoginTokinLogout) {
    ns_rpc_connection *peer = client();
    EXPECT_EQ(err(SERVER_ERROR_LOGIN_OR_PASSWORD),
              answer(peer, "user_login", "{\"login\":\"bob\",\"password\":\"nope\"}"));
    EXPECT_EQ(err(NS_RPC_ERROR_PARAMS), answer(peer, "user_login", "{\"password\":\"x\"}"));
    // A NUL would cut the text short: the password before it, the login "bob".
    EXPECT_EQ(
        err(SERVER_ERROR_INVALID_FORMAT),
        answer(peer, "user_login", "{\"login\":\"bob\",\"password\":\"bob-pass1\\u0000junk\"}"));
    EXPECT_EQ(err(SERVER_ERROR_INVALID_NAME),
              answer(peer, "user_login", "{\"login\":\"bob\\u0000x\",\"password\":\"bob-pass1\"}"));
    const std::string token = log_in(peer, "bob", "Fire\\\"fox");
    ASSERT_EQ(64u, token.size());
    const std::string masked = token.substr(0, 6) + "..." + token.substr(58);
    EXPECT_EQ(journal({2001}),
              (std::vector<std::string>{
                  "2001 {\"error\":5004,\"data\":\"{\\\"browser\\\":\\\"Unknown\\\"}\","
                  "\"executor\":\"bob\"}",
                  "ntf {\"created\":1700000000,\"watched\":0,\"type\":0,\"user\":\"bob\","
                  "\"notification\":\"ntf_error_login\",\"tok\":null}",
                  "2001 {\"error\":0,\"data\":\"{\\\"browser\\\":\\\"Fire\\\\\\\"fox\\\"}\","
                  "\"executor\":\"bob\"}",
                  "ntf {\"created\":1700000000,\"watched\":0,\"type\":1,\"user\":\"bob\","
                  "\"notification\":\"ntf_success_login\",\"tok\":\"" +
                      masked + "\"}",
              }));
    bool masked_seen = false;
    for (const std::string &line : api_lines) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        masked_seen = masked_seen || line.find(masked) != std::string::npos;
    }
    EXPECT_TRUE(masked_seen);

    EXPECT_EQ(err(SERVER_ERROR_ACCESS_DENIED), answer(peer, "user_get"));
    EXPECT_EQ(err(SERVER_ERROR_SESSION_NOT_FOUND),
              answer(peer, "user_tokin",
                     "{\"login\":\"bob\",\"token\":\"" + std::string(64, 'a') + "\"}"));
    EXPECT_EQ(err(SERVER_ERROR_ACCESS_DENIED), answer(peer, "user_get"));
    EXPECT_EQ(OK, answer(peer, "user_tokin", "{\"login\":\"bob\",\"token\":\"" + token + "\"}"));
    EXPECT_EQ(1u, user_session("bob", token.c_str())->connections);
    EXPECT_NE(answer(peer, "user_get").find("\"login\":\"bob\""), std::string::npos);
    EXPECT_EQ(OK, answer(peer, "user_active"));

    EXPECT_EQ(OK, answer(peer, "user_logout"));
    EXPECT_EQ(nullptr, user_session("bob", token.c_str()));
    EXPECT_EQ(err(SERVER_ERROR_ACCESS_DENIED), answer(peer, "user_get"));
    EXPECT_EQ(journal({2002}),
              (std::vector<std::string>{"2002 {\"error\":0,\"data\":\"{\\\"browser\\\":"
                                        "\\\"Fire\\\\\\\"fox\\\"}\",\"executor\":\"bob\"}"}));
}

// A link enters one session at a time: entering another leaves the first, whose count of live
// connections drops back.
TEST_F(ApiUserTest, TokinMovesTheLinkBetweenSessions) {
    std::string first;
    ns_rpc_connection *peer = session_of("bob", &first);
    const std::string second = log_in(peer, "root");
    EXPECT_EQ(OK, answer(peer, "user_tokin", "{\"login\":\"root\",\"token\":\"" + second + "\"}"));
    EXPECT_EQ(0u, user_session("bob", first.c_str())->connections);
    EXPECT_EQ(1u, user_session("root", second.c_str())->connections);
    EXPECT_NE(answer(peer, "user_get").find("\"login\":\"root\""), std::string::npos);
}

// Who may run the administration methods: an administrator; an administrator marked readonly is
// refused the changes; anyone else is refused everything, without a journal entry.
TEST_F(ApiUserTest, AdministrationRights) {
    struct Case {
        const char *method;
        const char *params;
        std::string reader, bob;  // the answers to a readonly administrator and a plain user
    };
    const std::string admin = err(SERVER_ERROR_ADMIN_ACCESS_REQUIRED);
    const std::string readonly = err(SERVER_ERROR_READONLY_ACCESS);
    const Case cases[] = {
        {"user_create", "{\"login\":\"x\",\"password\":\"x-pass12\"}", readonly, admin},
        {"user_save", "{\"cur_login\":\"root\",\"new_login\":\"r\"}", readonly, admin},
        {"user_block", "{\"login\":\"root\"}", readonly, admin},
        {"user_unblock", "{\"login\":\"root\"}", readonly, admin},
        {"user_resetpass", "{\"login\":\"root\",\"password\":\"x-pass12\"}", readonly, admin},
        {"user_delete", "{\"login\":\"root\"}", readonly, admin},
        {"user_get", "{\"login\":\"root\"}", "", admin},
        {"user_sessions", "{\"login\":\"root\"}", "", admin},
        {"user_close_session", "{\"login\":\"bob\",\"tok\":\"x\"}",
         err(SERVER_ERROR_OBJECT_NOT_FOUND), admin},
    };
    ns_rpc_connection *reader = session_of("reader");
    ns_rpc_connection *bob = session_of("bob");
    ns_rpc_connection *nobody = client();
    EXPECT_EQ(admin, answer(bob, "user_list"));
    EXPECT_EQ(admin, answer(nobody, "user_list"));
    journal({});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.method);
        if (!c.reader.empty()) {
            EXPECT_EQ(c.reader, answer(reader, c.method, c.params));
        }
        EXPECT_EQ(c.bob, answer(bob, c.method, c.params));
    }
    EXPECT_EQ(journal({2005, 2006, 2007, 2009, 2010, 2012, 2013}),
              (std::vector<std::string>{"2005 {\"object\":\"bob\",\"error\":5025,"
                                        "\"executor\":\"reader\"}"}));
    EXPECT_TRUE(user_exists("root"));
    EXPECT_FALSE(user_exists("x"));
}

// An administrator's account work and its journal: the refusals that need no record are
// journalled like results; a block closes the user's sessions, a rename moves them out of the
// way of the account that moves.
TEST_F(ApiUserTest, AccountManagement) {
    ns_rpc_connection *root = session_of("root");
    std::string bob_token;
    session_of("bob", &bob_token);
    journal({});
    struct Case {
        const char *method;
        std::string params;
        int code;
    };
    const Case cases[] = {
        {"user_create", "{\"login\":\"anonymous\",\"password\":\"x-pass12\"}", 5026},
        {"user_create", "{\"login\":\"a/b\",\"password\":\"x-pass12\"}", 5027},
        {"user_create", "{\"login\":\"bob\",\"password\":\"x-pass12\"}", 5011},
        {"user_create", "{\"login\":\"carol\",\"password\":\"short\"}", 5040},
        {"user_create",
         "{\"login\":\"dave\",\"password\":\"dave-pass1\",\"name\":\"D\\\"ave\",\"readonly\":true,"
         "\"kiosk_mode\":1,\"apikey\":null}",
         0},
        {"user_block", "{\"login\":\"root\"}", 5014},
        {"user_block", "{\"login\":\"ghost\"}", 5020},
        {"user_block", "{\"login\":\"bob\"}", 0},
        {"user_block", "{\"login\":\"bob\"}", 5015},
        {"user_unblock", "{\"login\":\"bob\"}", 0},
        {"user_unblock", "{\"login\":\"bob\"}", 5016},
        {"user_resetpass", "{\"login\":\"anonymous\",\"password\":\"x-pass12\"}", 5026},
        {"user_resetpass", "{\"login\":\"dave\",\"password\":\"dave-pass2\",\"changepass\":1}", 0},
        {"user_save", "{\"cur_login\":\"dave\",\"new_login\":\"bob\"}", 5011},
        {"user_save", "{\"cur_login\":\"ghost\",\"new_login\":\"ghost\"}", 5020},
        {"user_save", "{\"cur_login\":\"anonymous\",\"new_login\":\"a\"}", 5026},
        {"user_save", "{\"cur_login\":\"dave\",\"new_login\":\"anonymous\"}", 5026},
        {"user_save", "{\"cur_login\":\"dave\",\"new_login\":\"x/y\",\"admin\":true}", 5027},
        // Names the database refuses are refused before any field is written, and so are texts
        // that a NUL would cut short or that pass the size settings (these, as parameter
        // checks, write no journal entry).
        {"user_save", "{\"cur_login\":\"dave\",\"new_login\":\".d\",\"admin\":true}", 5027},
        {"user_save", "{\"cur_login\":\"dave\",\"new_login\":\"d\\u0000x\",\"admin\":true}", 5027},
        {"user_create", "{\"login\":\"x\\u0000y\",\"password\":\"x-pass12\"}", 5027},
        {"user_create", "{\"login\":\"x\\ty\",\"password\":\"x-pass12\"}", 5027},
        {"user_create", "{\"login\":\"carl\",\"password\":\"x-pass12\",\"name\":\"C\\n\"}", 5027},
        {"user_create", "{\"login\":\"carl\",\"password\":\"x-pass12\\u0000junk\"}", 5045},
        {"user_create",
         "{\"login\":\"carl\",\"password\":\"x-pass12\",\"info\":\"" + std::string(1025, 'i') +
             "\"}",
         5045},
        {"user_block", "{\"login\":\"bob\\u0000x\"}", 5027},
        {"user_save", "{\"cur_login\":\"dave\",\"new_login\":\"eve\",\"blocked\":true}", 0},
        {"user_save", "{\"cur_login\":\"eve\",\"new_login\":\"eve\",\"info\":\"i\"}", 0},
        {"user_delete", "{\"login\":\"root\"}", 5013},
        {"user_delete", "{\"login\":\"anonymous\"}", 5026},
        {"user_delete", "{\"login\":\"eve\"}", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params.substr(0, 100));
        EXPECT_EQ(c.code == 0 ? OK : err(c.code), answer(root, c.method, c.params));
        if (c.params.find("\"dave\",\"password\":\"dave-pass1\"") != std::string::npos) {
            const user_record *d = user("dave");
            ASSERT_NE(nullptr, d);
            EXPECT_STREQ("D\"ave", d->name);
            EXPECT_EQ(USER_F_READONLY | USER_F_KIOSK_MODE, d->flags);
            char token[USER_TOKEN_SIZE];
            EXPECT_EQ(0, user_login("dave", "dave-pass1", 0, "", "", token));
        }
        // A refused rename leaves the record as it was.
        if (c.params.find("\"admin\":true") != std::string::npos) {
            EXPECT_EQ(0, user("dave")->flags & USER_F_ADMIN);
        }
        if (c.params.find("\"eve\",\"info\"") != std::string::npos) {
            const user_record *e = user("eve");
            ASSERT_NE(nullptr, e);
            EXPECT_EQ(0, e->flags);  // every flag taken from the call
            EXPECT_EQ(nullptr, e->name);
            EXPECT_STREQ("i", e->info);
        }
    }
    // The block closed bob's session.
    EXPECT_EQ(nullptr, user_session("bob", bob_token.c_str()));
    EXPECT_FALSE(user_exists("carol") && user("carol")->passhash != nullptr);
    EXPECT_FALSE(user_exists("dave"));
    EXPECT_FALSE(user_exists("eve"));
    for (const char *none : {"x", "carl", "d"}) EXPECT_FALSE(user_exists(none)) << none;
    EXPECT_EQ(0, user("bob")->flags & USER_F_BLOCKED);

    const std::string by = ",\"executor\":\"root\"}";
    EXPECT_EQ(journal({2006, 2007, 2009, 2010, 2012, 2013}),
              (std::vector<std::string>{
                  "2006 {\"object\":\"anonymous\",\"error\":5026" + by,
                  "2006 {\"object\":\"a/b\",\"error\":5027" + by,
                  "2006 {\"object\":\"bob\",\"error\":5011" + by,
                  "2006 {\"object\":\"carol\",\"error\":5040" + by,
                  "2006 {\"object\":\"dave\",\"error\":0" + by,
                  "2012 {\"object\":\"root\",\"error\":5014" + by,
                  "2012 {\"object\":\"ghost\",\"error\":5020" + by,
                  "2012 {\"object\":\"bob\",\"error\":0" + by,
                  "2012 {\"object\":\"bob\",\"error\":5015" + by,
                  "2013 {\"object\":\"bob\",\"error\":0" + by,
                  "2013 {\"object\":\"bob\",\"error\":5016" + by,
                  "2010 {\"object\":\"anonymous\",\"error\":5026" + by,
                  "2010 {\"object\":\"dave\",\"error\":0" + by,
                  "2007 {\"object\":\"bob\",\"error\":5011" + by,
                  "2007 {\"object\":\"ghost\",\"error\":5020" + by,
                  "2007 {\"object\":\"a\",\"error\":5026" + by,
                  "2007 {\"object\":\"anonymous\",\"error\":5026" + by,
                  "2007 {\"object\":\"x/y\",\"error\":5027" + by,
                  "2007 {\"object\":\".d\",\"error\":5027" + by,
                  "2007 {\"object\":\"eve\",\"error\":0" + by,
                  // The block by a save: no request context, the caller's session's own values.
                  "2012 {\"object\":\"eve\",\"error\":0" + by,
                  // A save without "blocked" unblocks.
                  "2007 {\"object\":\"eve\",\"error\":0" + by,
                  "2013 {\"object\":\"eve\",\"error\":0" + by,
                  "2009 {\"object\":\"root\",\"error\":5013" + by,
                  "2009 {\"object\":\"anonymous\",\"error\":5026" + by,
                  "2009 {\"object\":\"eve\",\"error\":0" + by,
              }));
}

// An administrator who renames the own account stays logged in under the new login, with the
// same session, on every link of it (a second tab too); leaving counts both out again.
TEST_F(ApiUserTest, RenamingOneselfKeepsTheLinks) {
    std::string token;
    ns_rpc_connection *root = session_of("root", &token);
    ns_rpc_connection *tab = client();
    EXPECT_EQ(OK, answer(tab, "user_tokin", "{\"login\":\"root\",\"token\":\"" + token + "\"}"));
    EXPECT_EQ(OK, answer(root, "user_save",
                         "{\"cur_login\":\"root\",\"new_login\":\"boss\",\"admin\":true}"));
    EXPECT_FALSE(user_exists("root"));
    session_record *s = user_session("boss", token.c_str());
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(2u, s->connections);
    for (ns_rpc_connection *peer : {root, tab}) {
        EXPECT_NE(answer(peer, "user_get").find("\"login\":\"boss\""), std::string::npos);
        EXPECT_EQ(OK, answer(peer, "user_active"));
    }
    EXPECT_EQ(OK, answer(tab, "user_logout"));
}

// The current password is asked unless the account must change it; a null one is refused, not
// taken for "not asked". A change closes the user's other sessions only.
TEST_F(ApiUserTest, ChangePassword) {
    std::string token, other;
    ns_rpc_connection *bob = session_of("bob", &token);
    session_of("bob", &other);
    journal({});
    struct Case {
        const char *params;
        int code;
    };
    const Case cases[] = {
        {"{\"new_password\":\"new-pass-1\"}", NS_RPC_ERROR_PARAMS},
        {"{\"cur_password\":null,\"new_password\":\"new-pass-1\"}", 5012},
        {"{\"cur_password\":\"wrong\",\"new_password\":\"new-pass-1\"}", 5012},
        {"{\"cur_password\":\"bob-pass1\",\"new_password\":\"short\"}", 5040},
        {"{\"cur_password\":\"bob-pass1\",\"new_password\":\"bob-pass1\"}", 5019},
        {"{\"cur_password\":\"bob-pass1\",\"new_password\":\"new-pass-1\"}", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(c.code == 0 ? OK : err(c.code), answer(bob, "user_changepass", c.params));
    }
    EXPECT_NE(nullptr, user_session("bob", token.c_str()));
    EXPECT_EQ(nullptr, user_session("bob", other.c_str()));
    EXPECT_EQ(journal({2011}), (std::vector<std::string>{
                                   "2011 {\"error\":5012,\"executor\":\"bob\"}",
                                   "2011 {\"error\":5012,\"executor\":\"bob\"}",
                                   "2011 {\"error\":5040,\"executor\":\"bob\"}",
                                   "2011 {\"error\":5019,\"executor\":\"bob\"}",
                                   "2011 {\"error\":0,\"executor\":\"bob\"}",
                               }));

    // Flagged to change it: the current password is not asked, a null one included.
    user_record *u = user("bob");
    u->flags = uint16_t(u->flags | USER_F_CHANGEPASS);
    ASSERT_EQ(0, user_save_user(u->obj));
    EXPECT_EQ(OK, answer(bob, "user_changepass",
                         "{\"cur_password\":null,\"new_password\":\"new-pass-2\"}"));
    EXPECT_EQ(0, user("bob")->flags & USER_F_CHANGEPASS);
}

// The session list of oneself or, for an administrator, of another user; closing one by its
// masked token.
TEST_F(ApiUserTest, SessionsListedAndClosed) {
    std::string token;
    ns_rpc_connection *bob = session_of("bob", &token);
    ns_rpc_connection *root = session_of("root");
    journal({});
    const std::string masked = token.substr(0, 6) + "..." + token.substr(58);
    const std::string own = answer(bob, "user_sessions");
    EXPECT_EQ(0u, own.find(",\"result\":[{\"login\":\"bob\",\"tok\":\"" + masked + "\""));
    EXPECT_EQ(own, answer(bob, "user_sessions", "{\"login\":\"bob\"}"));
    EXPECT_EQ(own, answer(root, "user_sessions", "{\"login\":\"bob\"}"));
    EXPECT_EQ(err(SERVER_ERROR_ADMIN_ACCESS_REQUIRED),
              answer(bob, "user_sessions", "{\"login\":\"root\"}"));
    EXPECT_EQ(err(SERVER_ERROR_USER_NOT_FOUND),
              answer(root, "user_sessions", "{\"login\":\"ghost\"}"));
    EXPECT_EQ(",\"result\":[]", answer(root, "user_sessions", "{\"login\":\"reader\"}"));

    EXPECT_EQ(err(SERVER_ERROR_OBJECT_NOT_FOUND),
              answer(root, "user_close_session", "{\"login\":\"bob\",\"tok\":\"abc...def\"}"));
    EXPECT_EQ(err(SERVER_ERROR_USER_NOT_FOUND),
              answer(root, "user_close_session", "{\"login\":\"ghost\",\"tok\":\"x\"}"));
    EXPECT_EQ(OK,
              answer(root, "user_close_session", "{\"login\":\"bob\",\"tok\":\"" + masked + "\"}"));
    EXPECT_EQ(nullptr, user_session("bob", token.c_str()));
    EXPECT_EQ(journal({2005}),
              (std::vector<std::string>{
                  "2005 {\"object\":\"bob\",\"error\":5025,\"executor\":\"root\"}",
                  "2005 {\"object\":\"ghost\",\"error\":5020,\"executor\":\"root\"}",
                  "2005 {\"object\":\"bob\",\"error\":0,\"executor\":\"root\"}",
              }));
}

// The own profile: the texts a user may set, absent ones cleared, the channels from the call, the
// rest kept.
TEST_F(ApiUserTest, SaveProfile) {
    user_record *u = user("bob");
    u->department = strdup("ops");
    u->info = strdup("kept");
    u->flags = uint16_t(u->flags | USER_F_RECEIVE_SMS | USER_F_KIOSK_MODE);
    u->name = strdup("Bob");
    ASSERT_EQ(0, user_save_user(u->obj));
    ns_rpc_connection *bob = session_of("bob");
    journal({});
    EXPECT_EQ(err(NS_RPC_ERROR_PARAMS), answer(bob, "user_save_profile", "{\"phone\":\"1\"}"));
    EXPECT_EQ(OK, answer(bob, "user_save_profile",
                         "{\"login\":\"root\",\"phone\":\"1\",\"receive_email\":true}"));
    u = user("bob");
    EXPECT_STREQ("1", u->phone);
    EXPECT_EQ(nullptr, u->name);
    EXPECT_STREQ("ops", u->department);
    EXPECT_STREQ("kept", u->info);
    EXPECT_EQ(USER_F_RECEIVE_EMAIL | USER_F_KIOSK_MODE, u->flags);
    EXPECT_EQ(nullptr, user("root")->phone);
    EXPECT_EQ(journal({2008}),
              (std::vector<std::string>{"2008 {\"error\":0,\"executor\":\"bob\"}"}));
}

// Notification reads go to the db service with the caller's login and the filters given, and its
// answer (or error) is the caller's.
TEST_F(ApiUserTest, NotificationsForwardedToDb) {
    EXPECT_EQ("true", answered(db_link_, "script",
                               "{\"method\":\"notification_read\",\"result\":[{\"n\":1}]}")
                          ->result);
    ns_rpc_connection *bob = session_of("bob");
    journal({});
    EXPECT_EQ(",\"result\":[{\"n\":1}]",
              answer(bob, "user_notifications", "{\"watched\":false,\"from\":5000000000}"));
    EXPECT_EQ(",\"result\":[{\"n\":1}]", answer(bob, "user_notifications", "{}"));
    EXPECT_EQ(",\"error\":{\"code\":-32601,\"message\":\"Method not found\"}",
              answer(bob, "user_notifications_watched"));
    EXPECT_EQ(journal({}),
              (std::vector<std::string>{
                  "notification_read {\"user\":\"bob\",\"watched\":0,\"from\":5000000000}",
                  "notification_read {\"user\":\"bob\"}",
                  "notification_watch {\"user\":\"bob\"}",
              }));
}

// Who may watch accounts and sessions: oneself, or any login for an administrator; the
// notification count starts with the db service's answer.
TEST_F(ApiUserTest, Subscriptions) {
    const auto subscribe = [&](ns_rpc_connection *peer, const char *event, const char *options) {
        return exchange(peer, {request("s", "subscribe",
                                       std::string("{\"event\":\"") + event +
                                           "\",\"id\":\"1\",\"options\":" + options + "}")});
    };
    const auto closed = [](const std::string &got) {
        return got.find("\"close\":true,\"error\":{\"code\":5003") != std::string::npos;
    };
    ns_rpc_connection *nobody = client();
    ns_rpc_connection *bob = session_of("bob");
    ns_rpc_connection *root = session_of("root");
    for (const char *event : {"user_update", "session_update"}) {
        SCOPED_TRACE(event);
        EXPECT_TRUE(closed(subscribe(nobody, event, "{\"login\":\"bob\"}")));
        EXPECT_TRUE(closed(subscribe(bob, event, "{}")));
        EXPECT_TRUE(closed(subscribe(bob, event, "{\"login\":\"root\"}")));
        EXPECT_FALSE(closed(subscribe(bob, event, "{\"login\":\"bob\"}")));
        EXPECT_FALSE(closed(subscribe(root, event, "{}")));
    }
    // bob's own change reaches bob and the administrator watching everybody.
    EXPECT_NE(exchange(bob, {request("a", "user_active")}).find("\"event\":\"user_update\""),
              std::string::npos);
    EXPECT_NE(inbox(root).find("\"event\":\"user_update\""), std::string::npos);

    EXPECT_EQ(
        "true",
        answered(db_link_, "script", "{\"method\":\"notification_count\",\"result\":7}")->result);
    journal({});
    EXPECT_TRUE(closed(subscribe(nobody, "user_notifications", "{}")));
    std::string seen = subscribe(bob, "user_notifications", "{}");
    EXPECT_FALSE(closed(seen));
    EXPECT_TRUE(wait([&] {
        seen += inbox(bob);
        return seen.find("\"event\":\"user_notifications\",\"id\":\"1\",\"data\":7") !=
               std::string::npos;
    }));
    const std::vector<std::string> asked = journal({});
    ASSERT_EQ(1u, asked.size());
    EXPECT_EQ(0u, asked[0].find("notification_count {\"user\":\"bob\",\"tok\":\""));
}

}  // namespace

// A standing watch is judged again whenever its link's user, or that user's rights, change: a
// watch the rule would now refuse is closed with the rule's code and gets nothing more, while
// one the rule still admits stays.
TEST_F(ApiUserTest, WatchesFollowTheUser) {
    usertest::make_user("boss", "boss-pass1", USER_F_ADMIN);
    const auto watch = [&](ns_rpc_connection *peer, const char *event, const char *options) {
        const std::string got =
            exchange(peer, {request("s", "subscribe",
                                    std::string("{\"event\":\"") + event +
                                        "\",\"id\":\"1\",\"options\":" + options + "}")});
        EXPECT_EQ(got.find("\"close\":true"), std::string::npos) << event << got;
    };
    const auto closing = [](const char *event) {
        return std::string("\"event\":\"") + event +
               "\",\"id\":\"1\",\"close\":true,\"error\":{\"code\":5003";
    };
    // boss acts; eye, boss's other link, watches everybody.
    ns_rpc_connection *boss = session_of("boss");
    ns_rpc_connection *eye = session_of("boss");
    ns_rpc_connection *bob = session_of("bob");
    for (ns_rpc_connection *peer : {eye, bob}) {
        const char *options = peer == eye ? "{}" : "{\"login\":\"bob\"}";
        watch(peer, "user_update", options);
        watch(peer, "session_update", options);
    }

    struct change {
        const char *name;
        const char *options;  // what the administrator "adm" watches
        bool self;            // adm's own link makes the change, else boss's
        const char *method;
        const char *params;
        bool closed;
    };
    const change kChanges[] = {
        {"logout", "{}", true, "user_logout", "", true},
        {"demoted", "{}", false, "user_save", "{\"cur_login\":\"adm\",\"new_login\":\"adm\"}",
         true},
        {"demoted, watching itself", "{\"login\":\"adm\"}", false, "user_save",
         "{\"cur_login\":\"adm\",\"new_login\":\"adm\"}", false},
        {"still an administrator", "{}", false, "user_save",
         "{\"cur_login\":\"adm\",\"new_login\":\"adm\",\"admin\":true}", false},
    };
    for (const change &c : kChanges) {
        SCOPED_TRACE(c.name);
        usertest::make_user("adm", "adm-pass1", USER_F_ADMIN);
        ns_rpc_connection *adm = session_of("adm");
        watch(adm, "user_update", c.options);
        watch(adm, "session_update", c.options);
        // The closes go out before the answer, on the same link.
        const std::string reply = exchange(c.self ? adm : boss, {request("q", c.method, c.params)});
        EXPECT_NE(std::string::npos, reply.find("\"id\":\"q\",\"result\":true")) << reply;
        std::string got = c.self ? reply : "";
        if (c.closed) {
            EXPECT_TRUE(wait([&] {
                got += inbox(adm);
                return got.find(closing("user_update")) != std::string::npos &&
                       got.find(closing("session_update")) != std::string::npos;
            })) << got;
        }

        // A new session of adm pushes both events of adm: eye, an administrator watching
        // everybody, gets them; adm only while its watches stand.
        session_of("adm");
        std::string seen;
        EXPECT_TRUE(wait([&] {
            seen += inbox(eye);
            return seen.find(
                       "\"event\":\"session_update\",\"id\":\"1\",\"data\":{\"login\":"
                       "\"adm\"") != std::string::npos;
        }));
        got += inbox(adm);
        for (const char *event : {"user_update", "session_update"}) {
            const size_t closed_at = got.find(closing(event));
            const size_t last =
                got.rfind(std::string("\"event\":\"") + event + "\",\"id\":\"1\",\"data\"");
            const bool pushed_since =
                last != std::string::npos && (closed_at == std::string::npos || last > closed_at);
            EXPECT_EQ(!c.closed, pushed_since) << event << got;
            EXPECT_EQ(c.closed, closed_at != std::string::npos) << event << got;
        }
        // Deleting the account closes adm's links.
        EXPECT_EQ(OK, answer(boss, "user_delete", "{\"login\":\"adm\"}"));
    }

    // bob, watching himself all along, still hears of his own changes.
    EXPECT_NE(exchange(bob, {request("a", "user_active")}).find("\"event\":\"user_update\""),
              std::string::npos);
}

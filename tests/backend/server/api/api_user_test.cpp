// The user and session methods over real links: peers started from the stand-in sibling call them
// as browsers do, on a temporary data directory with accounts made through the user module, and
// the same stand-in, as the db service, receives the journal entries and notifications.
#include "api_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "api_fixture.h"
#include "api_table.h"
#include "errors.h"
#include "jrnl_fixture.h"
#include "str.h"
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
        // Of two members refused, the login's refusal is the answer wherever it stands.
        {"user_create", "{\"password\":\"x-pass12\\u0000junk\",\"login\":\"x\\u0000y\"}", 5027},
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

// Every profile text the three methods that write one take: a NUL would cut the text short, so
// it is refused (5045) as an over-long text is, and a name, like a login, holds no control
// character at all (5027); other control characters stay in the free texts, whole. A refusal
// leaves the account as it was.
TEST_F(ApiUserTest, ProfileTextsHoldNoNul) {
    ns_rpc_connection *root = session_of("root");
    ns_rpc_connection *bob = session_of("bob");
    struct Method {
        ns_rpc_connection *peer;
        const char *name;
        const char *head;             // the members before the text
        const char *login;            // the account written
        std::set<std::string> takes;  // the texts it writes; the others are only checked
    };
    const std::set<std::string> every = [] {
        std::set<std::string> keys;
        for (int i = 0; i < USER_PROFILE_TEXTS_COUNT; i++)
            keys.insert(user_doc_texts[USER_PROFILE_TEXTS_FIRST + i].key);
        return keys;
    }();
    const Method kMethods[] = {
        {bob,
         "user_save_profile",
         "\"login\":\"bob\"",
         "bob",
         {"home_page", "home_project", "home_url", "icon", "name", "language", "phone", "email"}},
        {root, "user_save", "\"cur_login\":\"carl\",\"new_login\":\"carl\"", "carl", every},
        {root, "user_create", "\"login\":\"carl\",\"password\":\"carl-pass1\"", "carl", every},
    };
    struct Value {
        const char *json;    // as the client writes it
        const char *stored;  // as it is kept
        int code, name_code;
    };
    const Value kValues[] = {
        {"a\\u0000b", nullptr, SERVER_ERROR_INVALID_FORMAT, SERVER_ERROR_INVALID_NAME},
        {"\\u0000", nullptr, SERVER_ERROR_INVALID_FORMAT, SERVER_ERROR_INVALID_NAME},
        {"a\\tb\\u001fc", "a\tb\037c", 0, SERVER_ERROR_INVALID_NAME},
        {"a b", "a b", 0, 0},
    };
    for (const Method &m : kMethods) {
        for (int i = 0; i < USER_PROFILE_TEXTS_COUNT; i++) {
            const user_text_key &t = user_doc_texts[USER_PROFILE_TEXTS_FIRST + i];
            for (const Value &v : kValues) {
                SCOPED_TRACE(std::string(m.name) + " " + t.key + " " + v.json);
                const bool create = strcmp(m.name, "user_create") == 0;
                if (create && user_exists("carl")) {
                    ASSERT_EQ(0, user_delete("carl"));
                }
                if (!create && !user_exists(m.login)) usertest::make_user(m.login, "carl-pass1");
                const int want = strcmp(t.key, "name") == 0 ? v.name_code : v.code;
                const user_record *was = user(m.login);
                const std::string before = was != nullptr ? str_val(was->*t.field) : "";
                const std::string params =
                    std::string("{") + m.head + ",\"" + t.key + "\":\"" + v.json + "\"}";
                EXPECT_EQ(want == 0 ? OK : err(want), answer(m.peer, m.name, params));
                const user_record *u = user(m.login);
                if (want != 0) {
                    // Nothing was written: no account made, no text cut short.
                    if (create) {
                        EXPECT_FALSE(user_exists("carl"));
                    } else {
                        ASSERT_NE(nullptr, u);
                        EXPECT_EQ(before, str_val(u->*t.field));
                    }
                } else if (m.takes.count(t.key) != 0) {
                    ASSERT_NE(nullptr, u);
                    EXPECT_STREQ(v.stored, u->*t.field);
                }
            }
        }
    }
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
    // bob's own change reaches bob and the administrator watching everybody, once the presence
    // pass saved it.
    exchange(bob, {request("a", "user_active")});
    user_save_presence();
    EXPECT_NE(inbox(bob).find("\"event\":\"user_update\""), std::string::npos);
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

// What a link received of the watches under the id "1", in order: "<event> <login>" for data,
// named by the login it opens with, and "<event> closed <code>" for a close.
std::vector<std::string> watch_log(const std::string &got) {
    const std::string event = "\"event\":\"";
    const std::string data = "\",\"id\":\"1\",\"data\":{\"login\":\"";
    const std::string close = "\",\"id\":\"1\",\"close\":true,\"error\":{\"code\":";
    std::vector<std::string> out;
    for (size_t at = got.find(event); at != std::string::npos; at = got.find(event, at + 1)) {
        const size_t name = at + event.size();
        const size_t end = got.find('"', name);
        const std::string head = got.substr(name, end - name) + " ";
        if (got.compare(end, data.size(), data) == 0) {
            const size_t login = end + data.size();
            out.push_back(head + got.substr(login, got.find('"', login) - login));
        } else if (got.compare(end, close.size(), close) == 0) {
            const size_t code = end + close.size();
            out.push_back(head + "closed " +
                          got.substr(code, got.find_first_not_of("0123456789", code) - code));
        }
    }
    return out;
}

// Both watches were closed (5003) last and, between the news of adm, who watched, and the closes,
// only news of the link's next user came.
void expect_closed_last(const std::vector<std::string> &log, const std::string &next,
                        const std::string &text) {
    ASSERT_GE(log.size(), 3u) << text;
    const auto closes = log.end() - 2;
    EXPECT_EQ((std::set<std::string>{closes[0], closes[1]}),
              (std::set<std::string>{"user_update closed 5003", "session_update closed 5003"}))
        << text;
    const auto last_adm = std::find_if(std::make_reverse_iterator(closes), log.rend(),
                                       [](const std::string &e) { return e.ends_with(" adm"); });
    ASSERT_NE(log.rend(), last_adm) << text;
    for (auto e = last_adm.base(); e != closes; ++e) EXPECT_TRUE(e->ends_with(" " + next)) << text;
}

}  // namespace

// A standing watch is judged again whenever its link's user, or that user's rights, change: a
// watch the rule would now refuse is closed with the rule's code right after the change, before
// anything of another user can reach it, while one the rule still admits stays. Where the change
// ends the link's session, the link closes once the closes went out.
TEST_F(ApiUserTest, WatchesFollowTheUser) {
    usertest::make_user("boss", "boss-pass1", USER_F_ADMIN);
    const auto watch = [&](ns_rpc_connection *peer, const char *event, const char *options) {
        const std::string got =
            exchange(peer, {request("s", "subscribe",
                                    std::string("{\"event\":\"") + event +
                                        "\",\"id\":\"1\",\"options\":" + options + "}")});
        EXPECT_EQ(got.find("\"close\":true"), std::string::npos) << event << got;
    };
    user_record *b = user("bob");
    b->apikey = strdup("bob-api-key-0123456789");
    ASSERT_EQ(0, user_save_user(b->obj));
    // boss acts; eye, boss's other link, watches everybody.
    ns_rpc_connection *boss = session_of("boss");
    ns_rpc_connection *eye = session_of("boss");
    ns_rpc_connection *bob = session_of("bob");
    for (ns_rpc_connection *peer : {eye, bob}) {
        const char *options = peer == eye ? "{}" : "{\"login\":\"bob\"}";
        watch(peer, "user_update", options);
        watch(peer, "session_update", options);
    }

    enum actor { ADM, BOSS, PRESENCE_PASS };
    struct change {
        const char *name;
        const char *options;  // what the administrator "adm" watches
        actor by;             // whose link makes the change, or the presence pass
        const char *method;
        std::string params;  // "TOK": the masked token of adm's session; "BOB": a new one of bob
        bool closed;
        bool link_ends;  // the change ends adm's session, and with it adm's link
        // The link's user after the change, whose own news may reach it before the closes.
        const char *next = "adm";
    };
    const std::string adm = "\"cur_login\":\"adm\",\"new_login\":\"adm\"";
    const change kChanges[] = {
        {"logout", "{}", ADM, "user_logout", "", true, false},
        {"entered bob's session", "{}", ADM, "user_tokin", "{\"login\":\"bob\",\"token\":\"BOB\"}",
         true, false, "bob"},
        {"logged in by bob's API key", "{}", ADM, "user_active",
         "{\"quor_apikey\":\"bob-api-key-0123456789\"}", true, false, "bob"},
        {"demoted", "{}", BOSS, "user_save", "{" + adm + "}", true, false},
        {"demoted, watching itself", "{\"login\":\"adm\"}", BOSS, "user_save", "{" + adm + "}",
         false, false},
        {"still an administrator", "{}", BOSS, "user_save", "{" + adm + ",\"admin\":true}", false,
         false},
        {"blocked", "{}", BOSS, "user_block", "{\"login\":\"adm\"}", true, true},
        {"blocked by a save", "{}", BOSS, "user_save",
         "{" + adm + ",\"admin\":true,\"blocked\":true}", true, true},
        {"deleted", "{}", BOSS, "user_delete", "{\"login\":\"adm\"}", true, true},
        {"session closed from another link", "{}", BOSS, "user_close_session",
         "{\"login\":\"adm\",\"tok\":\"TOK\"}", true, true},
        {"password reset", "{}", BOSS, "user_resetpass",
         "{\"login\":\"adm\",\"password\":\"adm-pass2\"}", true, true},
        {"session expired", "{}", PRESENCE_PASS, nullptr, "", true, true},
    };
    for (const change &c : kChanges) {
        SCOPED_TRACE(c.name);
        usertest::make_user("adm", "adm-pass1", USER_F_ADMIN);
        std::string token;
        ns_rpc_connection *link = session_of("adm", &token, {"--print"});
        test::Sibling &printed = clients_.back();
        const uint32_t link_id = link->id;
        watch(link, "user_update", c.options);
        watch(link, "session_update", c.options);

        std::string got;
        if (c.by == PRESENCE_PASS) {
            // Everyone else was active since, except the sessions of other users that expire in
            // the same pass: bob's of the rows before, and one each of eight more users, so that
            // the pass meets some of them after adm.
            for (const char *u : {"carl", "dora", "emil", "fred", "gina", "hugo", "ida", "jan"}) {
                usertest::make_user(u, "any-pass-1");
                usertest::login(u, "any-pass-1");
            }
            // Active before they expire: an expired session is refused, activity included.
            usertest::clock_now += param_logout_interval;
            for (ns_rpc_connection *peer : {boss, eye, bob}) {
                EXPECT_NE(std::string::npos, exchange(peer, {request("a", "user_active")})
                                                 .find("\"id\":\"a\",\"result\":true"));
            }
            usertest::clock_now += 10;
            // A pass closes as many of them as its time allows, on a busy machine one: passes
            // until adm's has closed.
            ASSERT_TRUE(wait([&] {
                usertest::presence_pass();
                return ns_rpc_get_connection(link_id) == nullptr;
            }));
        } else {
            std::string params = c.params;
            if (const size_t at = params.find("TOK"); at != std::string::npos)
                params.replace(at, 3, token.substr(0, 6) + "..." + token.substr(58));
            if (const size_t at = params.find("BOB"); at != std::string::npos)
                params.replace(at, 3, usertest::login("bob", "bob-pass1"));
            // The closes go out before the answer, on the same link.
            const std::string reply =
                exchange(c.by == ADM ? link : boss, {request("q", c.method, params)});
            EXPECT_NE(std::string::npos, reply.find("\"id\":\"q\",\"result\":true")) << reply;
            if (c.by == ADM) got = reply;
        }
        if (c.link_ends) {
            // All the link received before its end, as the stand-in printed it.
            EXPECT_TRUE(wait([&] { return ns_rpc_get_connection(link_id) == nullptr; }));
            while (const std::optional<std::string> line = printed.line()) got += *line;
        } else {
            got += inbox(link);
        }
        // The closes came with the change itself, not with a later one.
        EXPECT_EQ(c.closed, got.find("\"close\":true") != std::string::npos) << got;

        // New sessions push both events: bob's, and adm's while adm may still log in. eye, an
        // administrator watching everybody, gets them; adm only while its watches stand.
        session_of("bob");
        if (!c.link_ends) session_of("adm");
        std::string seen;
        EXPECT_TRUE(wait([&] {
            seen += inbox(eye);
            return seen.find(
                       "\"event\":\"session_update\",\"id\":\"1\",\"data\":{\"login\":"
                       "\"bob\"") != std::string::npos;
        }));
        if (!c.link_ends) got += inbox(link);

        const std::vector<std::string> log = watch_log(got);
        std::string text;
        for (const std::string &entry : log) text += entry + "; ";
        if (c.closed) {
            expect_closed_last(log, c.next, text);
        } else {
            for (const char *event : {"user_update", "session_update"})
                EXPECT_NE(text.find(std::string(event) + " adm"), std::string::npos) << text;
            EXPECT_EQ(text.find("closed"), std::string::npos) << text;
        }
        if (user_exists("adm")) {
            EXPECT_EQ(OK, answer(boss, "user_delete", "{\"login\":\"adm\"}"));
        }
    }

    // bob, watching himself all along, still hears of his own changes, once the presence pass
    // saved them.
    exchange(bob, {request("a", "user_active")});
    user_save_presence();
    EXPECT_NE(inbox(bob).find("\"event\":\"user_update\""), std::string::npos);
}

// Two pages on one session: when one of them logs out, the session ends for both, and the watches
// of each are judged again and closed at once, whichever link the session met first; neither
// page hears of anyone afterwards.
TEST_F(ApiUserTest, ASessionsEndClosesTheWatchesOfEveryPageOnIt) {
    usertest::make_user("adm", "adm-pass1", USER_F_ADMIN);
    std::string token;
    ns_rpc_connection *first = session_of("adm", &token);
    ns_rpc_connection *second = client();
    ASSERT_EQ(OK, answer(second, "user_tokin", "{\"login\":\"adm\",\"token\":\"" + token + "\"}"));
    for (ns_rpc_connection *page : {first, second}) {
        for (const char *event : {"user_update", "session_update"}) {
            const std::string got = exchange(
                page, {request("s", "subscribe",
                               std::string("{\"event\":\"") + event + "\",\"id\":\"1\"}")});
            EXPECT_EQ(got.find("\"close\":true"), std::string::npos) << event << got;
        }
    }
    for (ns_rpc_connection *leaving : {first, second}) {
        SCOPED_TRACE(leaving == first ? "the first page logs out" : "the second page logs out");
        std::string got[2];
        got[0] = exchange(leaving, {request("q", "user_logout")});
        EXPECT_NE(std::string::npos, got[0].find("\"id\":\"q\",\"result\":true")) << got[0];
        ns_rpc_connection *other = leaving == first ? second : first;
        got[1] = inbox(other);
        session_of("bob");
        for (int i = 0; i < 2; i++) {
            got[i] += inbox(i == 0 ? leaving : other);
            const std::vector<std::string> log = watch_log(got[i]);
            std::string text;
            for (const std::string &entry : log) text += entry + "; ";
            // News of adm's own session may come before the closes; nothing comes after them.
            ASSERT_GE(log.size(), 2u) << text;
            EXPECT_EQ(
                (std::set<std::string>(log.end() - 2, log.end())),
                (std::set<std::string>{"user_update closed 5003", "session_update closed 5003"}))
                << (i == 0 ? "the page that logged out: " : "the other page: ") << text;
        }
        if (leaving == first) {
            // Both pages back on a new session of adm, watching again.
            ASSERT_EQ(64u, (token = log_in(first, "adm")).size());
            for (ns_rpc_connection *page : {first, second}) {
                ASSERT_EQ(OK, answer(page, "user_tokin",
                                     "{\"login\":\"adm\",\"token\":\"" + token + "\"}"));
                for (const char *event : {"user_update", "session_update"})
                    exchange(page,
                             {request("s", "subscribe",
                                      std::string("{\"event\":\"") + event + "\",\"id\":\"1\"}")});
                inbox(page);
            }
        }
    }
}

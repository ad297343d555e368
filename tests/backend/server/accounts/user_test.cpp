// Accounts through the object layer on a real data directory: password hashes against Python's
// hmac, the user and session documents, log-in, password rules, API-key sessions, blocking,
// renaming and deleting, and the accounts made at start.
#include "user.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "deadline.h"
#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "fsize_limit.h"
#include "json.h"
#include "log_lines.h"
#include "logger.h"
#include "sha256.h"
#include "testutil.h"
#include "user_fixture.h"

namespace {

using namespace usertest;

std::string python_hmac(const std::string &key, const std::string &msg) {
    const auto [status, out] =
        test::run({"/usr/bin/python3", "-c",
                   "import hmac, hashlib, os, sys\n"
                   "k, m = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])\n"
                   "sys.stdout.write(hmac.new(k, m, hashlib.sha256).hexdigest())",
                   key, msg});
    EXPECT_EQ(0, status) << out;
    return out;
}

TEST(UserHash, MatchesPythonHmacForATableOfSaltsAndPasswords) {
    const std::string salt64(64, 'f');
    struct Case {
        std::string salt, password;
    };
    const Case cases[] = {
        {"", ""},
        {"", "secret12"},
        {salt64, "secret12"},
        {"0123456789abcdef", ""},
        {"a", std::string(200, 'p')},  // a message longer than a block
        {"salt", "p\xc3\xa4ss w\"rd\\"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.salt + " / " + c.password);
        char out[USER_TOKEN_SIZE];
        ASSERT_EQ(0, user_passhash(out, c.salt.c_str(), c.password.c_str()));
        EXPECT_EQ(python_hmac(c.salt, c.password), out);
    }
    char out[USER_TOKEN_SIZE] = "x";
    EXPECT_EQ(SERVER_ERROR_OPERATION_FAILED, user_passhash(out, (salt64 + "0").c_str(), "pw"));
    EXPECT_STREQ("", out);
}

TEST(UserTokens, FormAndMask) {
    const std::string t64 = std::string(32, 'a') + std::string(32, 'b');
    struct Case {
        const char *token;
        int check;
        const char *masked;
    };
    const std::string t63 = t64.substr(1), t65 = t64 + "c";
    const Case cases[] = {
        {t64.c_str(), 0, "aaaaaa...bbbbbb"},
        {t63.c_str(), SERVER_ERROR_INVALID_TOKEN, nullptr},
        {t65.c_str(), SERVER_ERROR_INVALID_TOKEN, nullptr},
        {"", SERVER_ERROR_INVALID_TOKEN, nullptr},
        {nullptr, SERVER_ERROR_INVALID_TOKEN, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.token != nullptr ? c.token : "(null)");
        EXPECT_EQ(c.check, user_check_token(c.token));
        EXPECT_EQ(test::text_or_null(c.masked), test::text_or_null(user_gettok(c.token)));
    }
    EXPECT_EQ(SERVER_ERROR_INVALID_APIKEY, user_check_apikey("0123456789abcde"));
    EXPECT_EQ(0, user_check_apikey("0123456789abcdef"));
    EXPECT_EQ(SERVER_ERROR_INVALID_APIKEY, user_check_apikey(nullptr));
}

class Users : public ::testing::Test {
   protected:
    Data data_;
};

TEST_F(Users, DocumentKeepsItsKeyOrderAndReadsBack) {
    data_.write("users/bob.user/sessions/.keep", "");
    data_.write("users/bob.user/@prop.json",
                "{\"admin\":1,\"name\":\"Bob \\\"B\\\"\",\"kiosk_mode\":true,\"readonly\":0,"
                "\"last_active\":\"0x10\",\"active_sessions\":70000,\"email\":\"\","
                "\"phone\":null,\"blocked\":false}");
    data_.start();
    user_record *u = user("bob");
    ASSERT_NE(nullptr, u);
    EXPECT_STREQ("bob", u->login);
    EXPECT_EQ(USER_F_ADMIN | USER_F_KIOSK_MODE, u->flags);
    EXPECT_EQ(16u, u->last_active);
    EXPECT_EQ(uint16_t(70000), u->active_sessions);  // kept in its field's width
    EXPECT_STREQ("", u->email);
    EXPECT_EQ(nullptr, u->phone);
    u->flags |= USER_F_RECEIVE_SMS | USER_F_CHANGEPASS;
    free(u->last_ip);
    u->last_ip = strdup("1.2.3.4\n");
    u->last_connected = 5;
    ASSERT_EQ(0, obj_save(u->obj));
    EXPECT_EQ(
        "{\"name\":\"Bob "
        "\\\"B\\\"\",\"email\":\"\",\"last_ip\":\"1.2.3.4\\n\",\"receive_sms\":true,"
        "\"kiosk_mode\":true,\"changepass\":true,\"admin\":true,\"last_active\":16,"
        "\"last_connected\":5,\"active_sessions\":4464}",
        data_.read("users/bob.user/@prop.json"));
    u = user("bob");
    EXPECT_STREQ("1.2.3.4\n", u->last_ip);
    EXPECT_EQ(USER_F_ADMIN | USER_F_KIOSK_MODE | USER_F_RECEIVE_SMS | USER_F_CHANGEPASS, u->flags);
}

TEST_F(Users, LoginCasesAndTheSessionItMakes) {
    data_.start();
    make_user("ann", "secret12");
    make_user("blk", "secret12", USER_F_BLOCKED);
    ASSERT_EQ(0, user_create("nopass"));
    struct Case {
        const char *login, *password;
        int want;
    };
    const Case cases[] = {
        {"nobody", "secret12", SERVER_ERROR_LOGIN_OR_PASSWORD},
        {"ann", "wrong", SERVER_ERROR_LOGIN_OR_PASSWORD},
        {"ann", "", SERVER_ERROR_LOGIN_OR_PASSWORD},
        {"ann", nullptr, SERVER_ERROR_LOGIN_OR_PASSWORD},
        {"blk", "secret12", SERVER_ERROR_USER_BLOCKED},
        {"nopass", "", SERVER_ERROR_LOGIN_OR_PASSWORD},  // no hash: no given password passes
        {"nopass", nullptr, 0},
        {"ann", "secret12", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.login) + " / " + (c.password ? c.password : "(null)"));
        char token[USER_TOKEN_SIZE] = "junk";
        EXPECT_EQ(c.want, user_login(c.login, c.password, 1, "1.1.1.1", "Br\"owser", token));
        if (c.want != 0) {
            EXPECT_STREQ("", token);
            continue;
        }
        ASSERT_EQ(64u, strlen(token));
        EXPECT_EQ(strspn(token, "0123456789abcdef"), 64u);
        session_record *s = user_session(c.login, token);
        ASSERT_NE(nullptr, s);
        EXPECT_STREQ(c.login, s->login);
        EXPECT_EQ(0u, s->connections);
        // Never entered: no active time yet.
        EXPECT_EQ(0u, s->active);
        EXPECT_EQ(
            "{\"remember\":true,\"browser\":\"Br\\\"owser\"}",
            data_.read(std::string("users/") + c.login + ".user/sessions/" + token + ".session"));
    }
    // Two log-ins never share a token.
    EXPECT_NE(login("ann", "secret12"), login("ann", "secret12"));
}

TEST_F(Users, LoginNeedsTheSessionsFolderAndRoomInIt) {
    data_.write("users/nofolder.user/@prop.json", "{}");
    // 65534 sessions laid out before the start: one more still fits, the next does not.
    data_.write("users/full.user/@prop.json", "{}");
    data_.write("users/full.user/sessions/x.session", "{}");
    for (int i = 1; i < 65534; i++) {
        const std::string name = data_.file("users/full.user/sessions/" + std::to_string(i));
        ASSERT_EQ(0, file_create(name.c_str()));
    }
    data_.start();
    ASSERT_EQ(0, obj_delete("/users/nofolder.user/sessions"));
    char token[USER_TOKEN_SIZE];
    EXPECT_EQ(SERVER_ERROR_OBJECT_NOT_FOUND,
              user_login("nofolder", nullptr, 0, nullptr, nullptr, token));
    EXPECT_EQ(0, user_login("full", nullptr, 0, nullptr, nullptr, token));
    EXPECT_EQ(SERVER_ERROR_TOO_MANY_SESSIONS,
              user_login("full", nullptr, 0, nullptr, nullptr, token));
    EXPECT_STREQ("", token);
}

TEST_F(Users, ASessionThatCannotBeWrittenIsReportedAndLeftNowhere) {
    data_.start();
    make_user("ann", "secret12");
    user_record *u = user("ann");
    u->apikey = strdup("0123456789abcdef-key");
    ASSERT_EQ(0, obj_save(u->obj));
    char token[USER_TOKEN_SIZE];
    int code = 0;
    {
        test::FileSizeLimit limit(16);
        EXPECT_EQ(SERVER_ERROR_OPERATION_FAILED,
                  user_login("ann", "secret12", 1, nullptr, "Firefox", token));
        EXPECT_EQ(nullptr, user_apikey_session("0123456789abcdef-key", &code));
    }
    EXPECT_STREQ("", token);
    EXPECT_EQ(SERVER_ERROR_OPERATION_FAILED, code);
    EXPECT_EQ(0, fdb_children_count(fdb_get_obj(&fdb, user_get_sessions_path("ann"))));
}

TEST_F(Users, PasswordRules) {
    data_.start();
    make_user("ann", "secret12");
    const std::string salt = user("ann")->passsalt;
    EXPECT_EQ(64u, salt.size());
    struct Case {
        const char *old_password, *new_password;
        uint32_t min_size;
        int want;
    };
    const Case cases[] = {
        {"wrong", "another1", 8, SERVER_ERROR_CONFIRM_PASSWORD},
        {nullptr, "short12", 8, SERVER_ERROR_PASSWORD_TOO_SHORT},
        {"secret12", "secret12", 8, SERVER_ERROR_SAME_PASSWORD},
        {nullptr, nullptr, 8, SERVER_ERROR_OPERATION_FAILED},
        {"secret12", "another1", 8, 0},
        {nullptr, "x", 0, 0},  // no old password given: not asked
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.new_password ? c.new_password : "(null)"));
        param_password_min_size = c.min_size;
        EXPECT_EQ(c.want, user_change_password("ann", c.old_password, c.new_password, 0));
        EXPECT_EQ(salt, user("ann")->passsalt);  // the salt never changes
    }
    EXPECT_EQ(SERVER_ERROR_USER_NOT_FOUND, user_change_password("bob", nullptr, "abcdefgh", 0));
    EXPECT_EQ(SERVER_ERROR_USER_NOT_FOUND, user_reset_password("bob", "abcdefgh", 0));
    // With changepass set a wrong old password is not looked at, and the flag follows the call.
    param_password_min_size = 8;
    ASSERT_EQ(0, user_reset_password("ann", "abcdefgh", 1));
    EXPECT_TRUE(user("ann")->flags & USER_F_CHANGEPASS);
    EXPECT_EQ(0, user_change_password("ann", "wrong", "zyxwvuts", 0));
    EXPECT_FALSE(user("ann")->flags & USER_F_CHANGEPASS);
    login("ann", "zyxwvuts");
    // A damaged salt is refused and nothing is stored.
    user_record *u = user("ann");
    const std::string hash = u->passhash;
    free(u->passsalt);
    u->passsalt = strdup(std::string(65, 'a').c_str());
    EXPECT_EQ(SERVER_ERROR_OPERATION_FAILED, user_reset_password("ann", "newpass12", 0));
    EXPECT_EQ(hash, user("ann")->passhash);
    char token[USER_TOKEN_SIZE];
    EXPECT_EQ(SERVER_ERROR_LOGIN_OR_PASSWORD,
              user_login("ann", "zyxwvuts", 0, nullptr, nullptr, token));
}

TEST_F(Users, ApiKeySessionIsOneRememberedSessionPerKey) {
    data_.start();
    make_user("ann", "secret12");
    make_user("blk", "secret12", USER_F_BLOCKED);
    const char *key = "0123456789abcdef-key";
    for (const char *login : {"ann", "blk"}) {
        user_record *u = user(login);
        u->apikey = strdup(std::string(key).append(login).c_str());
        ASSERT_EQ(0, obj_save(u->obj));
    }
    const std::string ann_key = std::string(key) + "ann";
    int code = -1;
    session_record *s = user_apikey_session(ann_key.c_str(), &code);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0, code);
    EXPECT_STREQ(sha256_hash(ann_key.c_str(), -1), s->token);
    EXPECT_TRUE(s->flags & USER_SESSION_F_REMEMBER);
    EXPECT_STREQ(ann_key.c_str(), s->apikey);
    const std::string token = s->token;
    EXPECT_EQ(s, user_apikey_session(ann_key.c_str()));
    EXPECT_EQ(1, fdb_children_count(fdb_get_obj(&fdb, user_get_sessions_path("ann"))));
    EXPECT_EQ("{\"remember\":true,\"apikey\":\"" + ann_key + "\"}",
              data_.read("users/ann.user/sessions/" + token + ".session"));

    EXPECT_EQ(nullptr, user_apikey_session("no such key at all", &code));
    EXPECT_EQ(SERVER_ERROR_APIKEY_NOT_FOUND, code);
    EXPECT_EQ(nullptr, user_apikey_session((std::string(key) + "blk").c_str(), &code));
    EXPECT_EQ(SERVER_ERROR_USER_BLOCKED, code);
    EXPECT_EQ(0, fdb_children_count(fdb_get_obj(&fdb, user_get_sessions_path("blk"))));
}

TEST_F(Users, BlockAndUnblockCodes) {
    data_.start();
    make_user("ann", "secret12");
    EXPECT_EQ(SERVER_ERROR_USER_NOT_FOUND, user_block("bob"));
    EXPECT_EQ(SERVER_ERROR_USER_NOT_FOUND, user_unblock("bob"));
    EXPECT_EQ(SERVER_ERROR_USER_ALREADY_UNBLOCKED, user_unblock("ann"));
    EXPECT_EQ(0, user_block("ann"));
    EXPECT_EQ(SERVER_ERROR_USER_ALREADY_BLOCKED, user_block("ann"));
    EXPECT_NE(std::string::npos, data_.read("users/ann.user/@prop.json").find("\"blocked\":true"));
    EXPECT_EQ(0, user_unblock("ann"));
    EXPECT_FALSE(user("ann")->flags & USER_F_BLOCKED);
}

// A path that would pass the bound of a path is none: a cut one would name another object.
TEST(UserPaths, APathPastTheBoundIsNone) {
    const std::string head = "/users/", tail = ".user";
    for (const size_t len : {size_t(FDB_PATH_MAX - 2), size_t(FDB_PATH_MAX - 1),
                             size_t(FDB_PATH_MAX), size_t(FDB_PATH_MAX + 5)}) {
        SCOPED_TRACE(len);
        const std::string login(len - head.size() - tail.size(), 'a');
        const char *path = user_get_user_path(login.c_str());
        if (len < size_t(FDB_PATH_MAX)) {
            ASSERT_NE(nullptr, path);
            EXPECT_EQ(head + login + tail, path);
        } else {
            EXPECT_EQ(nullptr, path);
        }
    }
    EXPECT_STREQ("/users/ann.user/sessions/t0.session", user_get_session_path("ann", "t0"));
}

TEST_F(Users, CreateRenameAndDeleteCarryTheSessions) {
    data_.start();
    make_user("ann", "secret12");
    make_user("bob", "secret12");
    EXPECT_EQ(SERVER_ERROR_USER_EXISTS, user_create("ann"));
    // A login or token names one path component, never a way to another object.
    EXPECT_EQ(SERVER_ERROR_INVALID_NAME, user_create("ann.user/sessions/x"));
    EXPECT_EQ(nullptr, user_get_session_path("ann.user/sessions/t", "t"));
    EXPECT_EQ(nullptr, user_session("ann", "../../bob"));
    const std::string t1 = login("ann", "secret12"), t2 = login("ann", "secret12");
    EXPECT_EQ(FDB_ERROR_OBJ_EXISTS, user_rename("ann", "bob"));
    EXPECT_NE(nullptr, user_session("ann", t1.c_str()));

    ASSERT_EQ(0, user_rename("ann", "carl"));
    EXPECT_FALSE(user_exists("ann"));
    EXPECT_STREQ("carl", user("carl")->login);
    for (const auto &t : {t1, t2}) {
        session_record *s = user_session("carl", t.c_str());
        ASSERT_NE(nullptr, s);
        EXPECT_STREQ("carl", s->login);
        EXPECT_EQ(user("carl"), user_get_user_by_session("carl", t.c_str()));
        EXPECT_EQ(user("carl"), user_of_session(user_get_session_path("carl", t.c_str())));
    }
    EXPECT_STREQ(t2.c_str(), user_gettoken("carl", user_gettok(t2.c_str())));
    EXPECT_EQ(nullptr, user_gettoken("carl", "aaaaaa...bbbbbb"));

    EXPECT_EQ(0, user_delete_session("carl", t1.c_str()));
    EXPECT_EQ(SERVER_ERROR_SESSION_NOT_FOUND, user_delete_session("carl", t1.c_str()));
    EXPECT_EQ(0, user_delete("carl"));
    EXPECT_FALSE(data_.exists("users/carl.user"));
    EXPECT_EQ(nullptr, user_session("carl", t2.c_str()));
}

// A token names one component below the sessions folder: one holding a "/" names no object,
// not even a session file that lies deeper in the folder, and deletes nothing.
TEST_F(Users, ATokenWithASlashNamesNoOtherSession) {
    data_.write("users/ann.user/sessions/deep/t.session", "{}");
    data_.start();
    const char *deep = "/users/ann.user/sessions/deep/t.session";
    ASSERT_NE(nullptr, obj(deep));
    ASSERT_STREQ("session", obj(deep)->type);
    EXPECT_EQ(nullptr, user_get_session_path("ann", "deep/t"));
    EXPECT_EQ(nullptr, user_session("ann", "deep/t"));
    EXPECT_EQ(nullptr, user_get_user_by_session("ann", "deep/t"));
    EXPECT_EQ(SERVER_ERROR_SESSION_NOT_FOUND, user_delete_session("ann", "deep/t"));
    EXPECT_EQ(SERVER_ERROR_SESSION_NOT_FOUND, user_close_session("ann", "deep/t"));
    EXPECT_TRUE(data_.exists("users/ann.user/sessions/deep/t.session"));
    EXPECT_TRUE(obj_exists(deep));
}

TEST_F(Users, UserJsonMembersInOrder) {
    data_.write("projects/p1/@prop.json", "{}");
    data_.write("projects/p2/@prop.json", "{\"invisible\":true}");
    data_.start();
    make_user("ann", "secret12", USER_F_ADMIN | USER_F_EDITOR_ACCESS);
    user_record *u = user("ann");
    u->name = strdup("A\tB");
    jstr w = {};
    user_get_json(u, &w);
    EXPECT_EQ(std::string("{\"login\":\"ann\",\"apikey\":null,\"home_page\":null,"
                          "\"home_project\":null,\"home_url\":null,\"icon\":null,"
                          "\"anonymous\":false,\"changepass\":false,\"blocked\":false,"
                          "\"readonly\":false,\"admin\":true,\"name\":\"A\\tB\",\"language\":null,"
                          "\"department\":null,\"position\":null,\"info\":null,\"phone\":null,"
                          "\"email\":null,\"receive_email\":false,\"receive_telegram\":false,"
                          "\"receive_sms\":false,\"kiosk_mode\":false,\"editor_access\":true,"
                          "\"active_sessions\":0,\"last_ip\":null,\"last_browser\":null,"
                          "\"last_active\":0,\"last_connected\":0,\"last_disconnected\":0,"
                          "\"projects\":[\"p1\"],\"groups\":[]}"),
              w.buf);
    jstr_free(&w);
}

TEST_F(Users, ABlockedAccountAnswersBlockedOnlyToItsPassword) {
    data_.start();
    make_user("ann", "secret12", USER_F_BLOCKED);
    char token[USER_TOKEN_SIZE];
    EXPECT_EQ(SERVER_ERROR_LOGIN_OR_PASSWORD,
              user_login("ann", "wrong-one", 0, nullptr, nullptr, token));
    EXPECT_EQ(SERVER_ERROR_LOGIN_OR_PASSWORD, user_login("ann", "", 0, nullptr, nullptr, token));
    EXPECT_EQ(SERVER_ERROR_USER_BLOCKED, user_login("ann", "secret12", 0, nullptr, nullptr, token));
}

// A save that fails (here the file size limit stops the write, as a full disk would) leaves the
// account as the document still has it, in memory too; so does a creation that fails.
TEST_F(Users, AFailedSaveChangesNothingInMemory) {
    data_.start();
    make_user("ann", "secret12");
    const std::string token = login("ann", "secret12");
    user_record *u = user("ann");
    {
        test::FileSizeLimit limit(16);
        u->flags |= USER_F_ADMIN | USER_F_READONLY;
        u->name = strdup("Ann");
        EXPECT_EQ(EFBIG, user_save_user(u->obj));
        EXPECT_EQ(EFBIG, user_block("ann"));
        EXPECT_EQ(EFBIG, user_change_password("ann", nullptr, "another12", 0));
        // An entry writes nothing itself; the presence pass's write fails instead.
        EXPECT_EQ(0, user_tokin("ann", token.c_str(), "10.0.0.2"));
        user_save_presence();
        EXPECT_EQ(EFBIG, user_create_account("bob", "secret12", nullptr));
    }
    u = user("ann");
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(0, u->flags);
    EXPECT_EQ(nullptr, u->name);
    login("ann", "secret12");
    const session_record *s = user_session("ann", token.c_str());
    ASSERT_NE(nullptr, s);
    // The entry stands; what its failed write held is read again from the document.
    EXPECT_EQ(1u, s->connections);
    EXPECT_EQ(nullptr, s->ip);
    EXPECT_EQ(0, s->flags & USER_SESSION_F_UNSAVED);
    EXPECT_EQ(0u, s->connected);
    EXPECT_FALSE(user_exists("bob"));
    char none[USER_TOKEN_SIZE];
    EXPECT_EQ(SERVER_ERROR_LOGIN_OR_PASSWORD,
              user_login("bob", "secret12", 0, nullptr, nullptr, none));
    // A document past "user_doc_max_size" is refused the same way.
    param_user_doc_max_size = 200;
    u = user("ann");
    u->info = strdup(std::string(200, 'i').c_str());
    EXPECT_EQ(SERVER_ERROR_INVALID_FORMAT, user_save_user(u->obj));
    EXPECT_EQ(nullptr, user("ann")->info);
    param_user_doc_max_size = 65536;
}

// What a rename would refuse is known before anything is written.
TEST_F(Users, RenameChecksComeBeforeAnyWrite) {
    data_.start();
    make_user("ann", "secret12");
    make_user("bob", "secret12");
    const std::string too_long(300, 'a');
    const struct {
        const char *from, *to;
        int want;
    } cases[] = {
        {"ann", "carol", 0},
        {"ghost", "carol", SERVER_ERROR_USER_NOT_FOUND},
        {"ann", "bob", SERVER_ERROR_USER_EXISTS},
        {"ann", "", SERVER_ERROR_INVALID_NAME},
        {"ann", "x/y", SERVER_ERROR_INVALID_NAME},
        {"ann", ".hidden", SERVER_ERROR_INVALID_NAME},
        {"ann", "@doc", SERVER_ERROR_INVALID_NAME},
        {"ann", "a..b", SERVER_ERROR_INVALID_NAME},
        {"ann", "dot.", SERVER_ERROR_INVALID_NAME},
        {"ann", "tab\there", SERVER_ERROR_INVALID_NAME},
        {"ann", "del\x7f", SERVER_ERROR_INVALID_NAME},
        {"ann", too_long.c_str(), SERVER_ERROR_INVALID_NAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        EXPECT_EQ(c.want, user_check_rename(c.from, c.to));
        if (c.want == SERVER_ERROR_INVALID_NAME) {
            EXPECT_EQ(SERVER_ERROR_INVALID_NAME, user_create(c.to));
        }
    }
}

// A folder without its document (what a crash of a step-by-step creation left) is no account:
// it logs nobody in and gives way to a new account or a rename of its name. The start removes
// the temporaries an interrupted write left, and names the file of a damaged document.
TEST(UsersAtStart, LeftoversOfACrashAreNoAccountsAndGoAway) {
    test::LogLines log;
    errors_logger = log.handle();
    Data data;
    data.write("users/half.user/sessions/x.session", "{}");
    data.write("users/other.user/sessions/.keep", "");
    data.write("users/bad.user/@prop.json", "{\"passhash\":");
    data.write("users/ann.user/@prop.json", "{}");
    data.write("users/ann.user/" FILE_TEMP_PREFIX "a1b2c3", "{\"passhash\":\"old secret\"}");
    data.write("users/" FILE_TEMP_PREFIX "Zz0000/@prop.json", "{}");
    param_default_admin_password = "admin-pass1";
    data.start();
    EXPECT_FALSE(user_exists("half"));
    EXPECT_FALSE(data.exists("users/ann.user/" FILE_TEMP_PREFIX "a1b2c3"));
    EXPECT_FALSE(data.exists("users/" FILE_TEMP_PREFIX "Zz0000"));
    EXPECT_NE(std::string::npos,
              log.text().find("damaged user document: " + data.file("users/bad.user/@prop.json")))
        << log.text();
    EXPECT_EQ(std::string::npos, log.text().find("ann.user/@prop.json"));
    char token[USER_TOKEN_SIZE];
    EXPECT_EQ(SERVER_ERROR_LOGIN_OR_PASSWORD, user_login("half", "", 0, nullptr, nullptr, token));
    EXPECT_EQ(SERVER_ERROR_LOGIN_OR_PASSWORD,
              user_login("half", nullptr, 0, nullptr, nullptr, token));
    EXPECT_EQ(0, user_create_account("half", "secret12", nullptr));
    EXPECT_FALSE(data.exists("users/half.user/sessions/x.session"));
    // A damaged document on the disk is an account that cannot be read, not a fragment: no new
    // account takes its place, by creation or by rename.
    EXPECT_EQ(SERVER_ERROR_USER_EXISTS, user_create_account("bad", "secret12", nullptr));
    EXPECT_EQ(SERVER_ERROR_USER_EXISTS, user_create("bad"));
    EXPECT_NE(0, user_rename("half", "bad"));
    EXPECT_EQ("{\"passhash\":", data.read("users/bad.user/@prop.json"));
    // So is one that reached the disk after the start, which the database has not seen.
    data.write("users/late.user/@prop.json", "{\"admin\":true}");
    EXPECT_EQ(SERVER_ERROR_USER_EXISTS, user_create_account("late", "secret12", nullptr));
    EXPECT_EQ("{\"admin\":true}", data.read("users/late.user/@prop.json"));
    login("half", "secret12");
    EXPECT_EQ(0, user_rename("ann", "other"));
    EXPECT_TRUE(user_exists("other"));
    errors_logger = nullptr;
}

// ---- Faults at every step of the file writes ----

// The file library's fault-injection hook (file_on_step): step number fail_at fails with ENOSPC,
// step number kill_at ends the process (a child of the test) right there, as a kill -9 would.
int steps = 0, fail_at = 0, kill_at = 0;
constexpr int kKilled = 42;

int step(const char *) {
    ++steps;
    if (steps == kill_at) {
        fflush(stdout);
        _exit(kKilled);
    }
    return steps == fail_at ? ENOSPC : 0;
}

struct Seam {
    Seam(int fail, int kill) {
        steps = 0;
        fail_at = fail;
        kill_at = kill;
        file_on_step = step;
    }
    ~Seam() { file_on_step = nullptr; }
};

char kName[] = "Ann A";
char kEmail[] = "ann@example.org";
constexpr uint16_t kFlags = USER_F_EDITOR_ACCESS | USER_F_RECEIVE_SMS;

// The account of these tests, with profile fields and flags in the same call as the password,
// so that an account made in steps would show.
int make_ann() {
    user_record init{};
    init.name = kName;
    init.email = kEmail;
    init.flags = kFlags;
    return user_create_account("ann", "secret12", &init);
}

// The account is whole, or absent with its name free.
void expect_whole_or_absent() {
    if (const user_record *u = user("ann")) {
        EXPECT_STREQ(kName, u->name);
        EXPECT_STREQ(kEmail, u->email);
        EXPECT_EQ(kFlags, u->flags);
        login("ann", "secret12");
        return;
    }
    char token[USER_TOKEN_SIZE];
    EXPECT_EQ(SERVER_ERROR_LOGIN_OR_PASSWORD,
              user_login("ann", "secret12", 0, nullptr, nullptr, token));
    EXPECT_EQ(0, make_ann());
    EXPECT_NE(nullptr, user("ann"));
}

// Entries below the data directory named as the file library's temporaries, outside the staging
// area, from where they are on their way out.
std::vector<std::string> temporaries(const Data &data) {
    std::vector<std::string> out;
    for (auto e = std::filesystem::recursive_directory_iterator(data.file(""));
         e != std::filesystem::recursive_directory_iterator(); ++e) {
        if (e->path().filename() == FDB_STAGE_NAME) e.disable_recursion_pending();
        if (file_is_temp_name(e->path().filename().c_str())) out.push_back(e->path());
    }
    return out;
}

void restart() {
    user_free();
    obj_free();
    ASSERT_EQ(0, obj_init());
    user_init();
}

TEST(UsersFaults, AFailedStepOfACreationLeavesNoAccount) {
    int failures = 0;
    for (int fail = 1;; fail++) {
        SCOPED_TRACE(fail);
        ASSERT_LT(fail, 40);
        Data data;
        param_default_admin_password = "admin-pass1";
        data.start();
        int rc = 0;
        bool hit = false;
        {
            Seam seam(fail, 0);
            rc = make_ann();
            hit = steps >= fail;
        }
        if (!hit) {
            EXPECT_EQ(0, rc);
            expect_whole_or_absent();
            break;
        }
        // Only the syncs of the folder above after the rename fail unreported.
        if (rc != 0) {
            failures++;
            EXPECT_EQ(ENOSPC, rc);
            EXPECT_FALSE(user_exists("ann"));
            EXPECT_TRUE(temporaries(data).empty());
            restart();
        }
        expect_whole_or_absent();
    }
    EXPECT_GE(failures, 5);
}

TEST(UsersFaults, ACrashAtAnyStepOfACreationLeavesTheAccountWholeOrAbsent) {
    int kills = 0;
    for (int kill = 1;; kill++) {
        SCOPED_TRACE(kill);
        ASSERT_LT(kill, 40);
        Data data;
        param_default_admin_password = "admin-pass1";
        const pid_t pid = fork();
        if (pid == 0) {
            data.start();
            Seam seam(0, kill);
            _exit(make_ann() == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kKilled) << status;
        data.start();
        EXPECT_TRUE(temporaries(data).empty());
        expect_whole_or_absent();
        if (WEXITSTATUS(status) == 0) break;
        kills++;
    }
    EXPECT_GE(kills, 5);
}

// Whatever step of the very first start a crash ends, the start after it leaves an administrator
// that logs in with the last password printed.
TEST(UsersFaults, ACrashAtAnyStepOfTheFirstStartLeavesAUsableAdministrator) {
    int kills = 0;
    for (int kill = 1;; kill++) {
        SCOPED_TRACE(kill);
        ASSERT_LT(kill, 40);
        test::TempDir out;
        Data data;
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open(out.file("first").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(1);
            Seam seam(0, kill);
            data.start();
            fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kKilled) << status;
        testing::internal::CaptureStdout();
        data.start();
        const std::string printed = out.read_file("first") + testing::internal::GetCapturedStdout();
        const size_t at = printed.rfind("password: ");
        ASSERT_NE(std::string::npos, at) << printed;
        login("admin", printed.substr(at + 10, 12).c_str());
        EXPECT_TRUE(temporaries(data).empty());
        if (WEXITSTATUS(status) == 0) break;
        kills++;
    }
    EXPECT_GE(kills, 5);
}

// ---- Accounts made at start ----

TEST_F(Users, FirstStartMakesTheAdministratorWithTheSetPassword) {
    param_default_admin_password = "given-pass";
    data_.start();
    user_record *u = user("admin");
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(USER_F_ADMIN | USER_F_EDITOR_ACCESS | USER_F_CHANGEPASS, u->flags);
    login("admin", "given-pass");
}

TEST(UsersAtStart, WithoutAPasswordSettingOneIsGeneratedAndPrintedOnce) {
    Data data;
    testing::internal::CaptureStdout();
    data.start();
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t at = out.find("password: ");
    ASSERT_NE(std::string::npos, at) << out;
    const std::string password = out.substr(at + 10, 12);
    EXPECT_EQ(password.size(),
              strspn(password.c_str(), "23456789ABCDEFHKLMNPQRSTUVWXYZabcdefhikmnpqrstuvwxyz"));
    EXPECT_TRUE(user("admin")->flags & USER_F_CHANGEPASS);
    login("admin", password.c_str());
    EXPECT_EQ(std::string::npos, data.read("users/admin.user/@prop.json").find(password));
}

// The generated password goes to the console through its buffer, as every write to standard
// output: a console that takes nothing (its pipe full, nobody reading) holds no start, and the
// password reaches it once it reads again, while the loop flushes once a turn.
TEST(UsersAtStart, ThePasswordWaitsForTheConsoleWithoutHoldingTheStart) {
    int console[2], started[2], seen[2];
    ASSERT_EQ(0, pipe2(console, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(started, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(seen, O_CLOEXEC));
    // Filled to the brim by blocking writes, so that its description keeps its flags.
    const int room = fcntl(console[1], F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    ASSERT_EQ(room, write(console[1], std::string(size_t(room), '.').data(), size_t(room)));
    Data data;
    const pid_t pid = fork();
    if (pid == 0) {
        if (dup2(console[1], 1) < 0) _exit(1);
        logger_handle *h = logger_init();
        h->flags = LOGGER_ENABLED | LOGGER_STDOUT | LOGGER_CONSOLE_LINE;
        logger_start(h);
        data.start();
        if (write(started[1], "s", 1) != 1) _exit(1);
        // The loop's turns, until the console has shown the password.
        for (const test::Deadline d; !d.passed();) {
            logger_flush(h);
            pollfd p{seen[0], POLLIN, 0};
            if (poll(&p, 1, 1) == 1) break;
        }
        logger_stop(h);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(console[1]);
    pollfd p{started[0], POLLIN, 0};
    const bool returned = poll(&p, 1, test::Deadline().left_ms()) == 1;
    EXPECT_TRUE(returned) << "the start waited for the console";
    // The console reads again.
    std::string printed;
    fcntl(console[0], F_SETFL, O_NONBLOCK);
    for (const test::Deadline d; !d.passed();) {
        char buf[65536];
        const ssize_t n = read(console[0], buf, sizeof buf);
        if (n > 0) printed.append(buf, size_t(n));
        const size_t at = printed.find("\npassword: ");
        if (n == 0 || (at != std::string::npos && printed.find('\n', at + 1) != std::string::npos))
            break;
        if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(1, write(seen[1], "r", 1));
    int status = 0;
    waitpid(pid, &status, 0);
    for (int fd : {console[0], started[0], started[1], seen[0], seen[1]}) close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const size_t at = printed.find("\npassword: ");
    ASSERT_NE(std::string::npos, at) << printed.substr(size_t(room));
    data.start();
    login("admin", printed.substr(at + 11, 12).c_str());
}

TEST(UsersAtStart, AnExistingUserStopsTheAdministratorAndTheSettingRulesAnonymous) {
    Data data;
    data.write("users/ann.user/@prop.json", "{}");
    param_allow_anonymous = 1;
    data.start();
    EXPECT_FALSE(user_exists("admin"));
    user_record *a = user("anonymous");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(USER_F_ANONYMOUS, a->flags);
    login("anonymous", "anonymous");
    user_free();
    param_allow_anonymous = 0;
    user_init();
    EXPECT_FALSE(user_exists("anonymous"));
    EXPECT_FALSE(data.exists("users/anonymous.user"));
}

// Every entry below the data directory's "users" with the bytes of its files.
std::map<std::string, std::string> users_tree(const Data &data) {
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(data.file("users")))
        out[e.path()] =
            e.is_directory()
                ? "<folder>"
                : std::string(std::istreambuf_iterator<char>(std::ifstream(e.path()).rdbuf()), {});
    return out;
}

// A schema that does not evaluate leaves no type to know an account by: the accounts on the disk
// are still there, so nothing is made, replaced or removed, at the start or on request.
TEST(UsersAtStart, ABrokenSchemaChangesNoAccount) {
    const std::string whole = kSchema;
    for (const std::string &schema :
         {whole.substr(0, whole.size() / 2), std::string("var schema = {types: {user: }};"),
          std::string("")}) {
        SCOPED_TRACE(schema);
        Data data(schema.c_str());
        data.write("users/admin.user/@prop.json", R"({"admin":true,"apikey":"k1"})");
        data.write("users/admin.user/sessions/t1.session", R"({"ip":"10.0.0.1"})");
        data.write("users/ann.user/@prop.json", "{}");
        param_allow_anonymous = 1;
        const auto before = users_tree(data);
        testing::internal::CaptureStdout();
        data.start();
        EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStdout().find("password"));
        EXPECT_NE(0, user_create_admin("admin", "new-pass12", 0));
        EXPECT_NE(0, user_create("ann"));
        EXPECT_NE(0, user_create("bob"));
        EXPECT_EQ(before, users_tree(data));
    }
    // Nor is a first administrator written into an empty folder, and a new name is refused for
    // its type before anything is written: by a schema that does not evaluate, and by one that
    // evaluates but types an account's path as a plain folder.
    for (const char *schema : {"var schema = {types: {user: }};",
                               "var schema = {types: {default: {icon: 'f'},"
                               "projects: {typedef: {name: 'projects', container: 'folder'}},"
                               "folder: {typedef: {ext: 'user', container: 'folder'}},"
                               "session: {typedef: {ext: 'session', container: 'file'}}}};"}) {
        SCOPED_TRACE(schema);
        Data data(schema);
        testing::internal::CaptureStdout();
        data.start();
        EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStdout().find("password"));
        EXPECT_TRUE(users_tree(data).empty());
        EXPECT_EQ(SERVER_ERROR_UNKNOWN_TYPE, user_create("bob"));
        EXPECT_EQ(SERVER_ERROR_UNKNOWN_TYPE, user_create_account("carl", "secret12", nullptr));
        EXPECT_TRUE(users_tree(data).empty());
    }
}

// Root reads and writes any folder whatever its mode: for its own time this gives up the
// capabilities that override file permissions (kept in the permitted set, so they come back), as
// the server's own account has none.
class WithoutPermissionOverride {
   public:
    WithoutPermissionOverride() {
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            reduced[cap / 32].effective &= ~(1u << (cap % 32));
        restore_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutPermissionOverride() {
        if (restore_) syscall(SYS_capset, &header_, saved_);
    }

   private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool restore_ = false;
};

// A users folder that cannot be read may hold accounts: no first administrator is made over them,
// and no password is printed for one.
TEST(UsersAtStart, AnUnreadableUsersFolderMakesNoFirstAdministrator) {
    Data data;
    data.write("users/ann.user/@prop.json", "{}");
    param_default_admin_password = nullptr;
    ASSERT_EQ(0, chmod(data.file("users").c_str(), 0));
    {
        const WithoutPermissionOverride as_a_service;
        DIR *d = opendir(data.file("users").c_str());
        if (d != nullptr) closedir(d);
        ASSERT_EQ(nullptr, d) << "the folder is still readable";
        testing::internal::CaptureStdout();
        data.start();
        EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStdout().find("password"));
        EXPECT_FALSE(user_exists("admin"));
    }
    ASSERT_EQ(0, chmod(data.file("users").c_str(), 0750));
}

TEST(UsersAtStart, AnonymousIsMadeWithoutPasswordWhenTheMinimumRefusesIt) {
    Data data;
    param_allow_anonymous = 1;
    param_password_min_size = 10;
    param_default_admin_password = "0123456789";
    data.start();
    user_record *a = user("anonymous");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(USER_F_ANONYMOUS, a->flags);
    EXPECT_EQ(nullptr, a->passhash);
}

TEST(UsersAtStart, AnAdministratorWhosePasswordIsRefusedIsNotLeftBehind) {
    Data data;
    param_default_admin_password = "short";
    data.start();
    EXPECT_FALSE(user_exists("admin"));
    EXPECT_EQ(SERVER_ERROR_PASSWORD_TOO_SHORT, user_create_admin("admin", "short", 0));
    EXPECT_FALSE(user_exists("admin"));
    EXPECT_EQ(0, user_create_admin("admin", "long enough", 0));
    EXPECT_EQ(USER_F_ADMIN | USER_F_EDITOR_ACCESS, user("admin")->flags);
}

}  // namespace

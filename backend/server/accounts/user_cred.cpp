// Credentials: log-in, API-key sessions, password changes, administrators and the accounts made
// at start.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "err.h"
#include "errors.h"
#include "fdb.h"
#include "logger.h"
#include "obj.h"
#include "param.h"
#include "schema.h"
#include "sha256.h"
#include "str.h"
#include "user.h"
#include "user_internal.h"

using namespace user_detail;

namespace {

// A folder can list at most this many sessions minus one.
constexpr int kMaxSessions = 65535;

// Makes the session object of the token and returns its record with remember, browser and apikey
// set, saved. Its active time stays 0 until the first entry: a session not remembered that nobody
// enters within 10 seconds ends at the next presence pass.
// Null with *code 5026 when the object cannot be made or saved; nothing is left behind then.
session_record *make_session(const char *login, const char *token, int remember,
                             const char *browser, const char *apikey, int *code) {
    *code = SERVER_ERROR_OPERATION_FAILED;
    const char *path = user_get_session_path(login, token);
    if (path == nullptr || obj_create(path) != 0) return nullptr;
    session_record *s = user_session(login, token);
    if (s == nullptr) {
        obj_delete(user_get_session_path(login, token));
        return nullptr;
    }
    s->flags = static_cast<uint8_t>((s->flags & ~USER_SESSION_F_REMEMBER) |
                                    ((remember & 1) != 0 ? USER_SESSION_F_REMEMBER : 0));
    set_text(&s->browser, browser);
    set_text(&s->apikey, apikey);
    mark_made(s);
    if (obj_save(s->obj) != 0) {
        obj_delete(user_get_session_path(login, token));
        return nullptr;
    }
    sessions_changed(login);
    *code = 0;
    return s;
}

// The password check of a log-in: see user_login.
bool password_matches(const user_record *u, const char *password) {
    if ((u->passhash == nullptr || u->passsalt == nullptr) && password == nullptr) return true;
    char hash[USER_TOKEN_SIZE] = "";
    if (password != nullptr && password[0] != '\0' && u->passsalt != nullptr &&
        user_passhash(hash, u->passsalt, password) != 0)
        return false;
    return user_secret_equal(hash, u->passhash);
}

int login_steps(const char *login, const char *password, int remember, const char *browser,
                char *token_out) {
    user_record *u = user(login);
    if (u == nullptr) return SERVER_ERROR_LOGIN_OR_PASSWORD;
    // The password first: the answer "blocked" would otherwise tell anyone which accounts are.
    if (!password_matches(u, password)) return SERVER_ERROR_LOGIN_OR_PASSWORD;
    if (u->flags & USER_F_BLOCKED) return SERVER_ERROR_USER_BLOCKED;
    fdb_obj *folder = fdb_get_obj(&fdb, user_get_sessions_path(login));
    if (folder == nullptr || folder->children == nullptr) return SERVER_ERROR_OBJECT_NOT_FOUND;
    if (fdb_children_count(folder) >= kMaxSessions) return SERVER_ERROR_TOO_MANY_SESSIONS;
    char token[USER_TOKEN_SIZE];
    sha256_random(token);
    int code = 0;
    if (make_session(login, token, remember, browser, nullptr, &code) == nullptr) return code;
    memcpy(token_out, token, USER_TOKEN_SIZE);
    return 0;
}

}  // namespace

int user_login(const char *login, const char *password, int remember, const char * /*ip*/,
               const char *browser, char *token_out) {
    token_out[0] = '\0';
    const int rc = login_steps(login, password, remember, browser, token_out);
    if (rc == 0)
        user_log(0, "login ok: %s / %s", text(login), text(user_gettok(token_out)));
    else
        user_log(0, "login err: %s / %s, err: %s", text(login), text(user_gettok(token_out)),
                 errstr(rc));
    return rc;
}

session_record *user_apikey_session(const char *key, int *code) {
    int dummy = 0;
    if (code == nullptr) code = &dummy;
    *code = SERVER_ERROR_APIKEY_NOT_FOUND;
    fdb_obj *root = users != nullptr ? users->obj : nullptr;
    if (key == nullptr || root == nullptr || root->children == nullptr) return nullptr;
    user_record *found = nullptr;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(root->children, &pos)) {
        user_record *u = user_of_obj(static_cast<fdb_obj *>(it->value));
        if (u != nullptr && user_secret_equal(u->apikey, key)) found = u;
    }
    if (found == nullptr) return nullptr;
    if (found->flags & USER_F_BLOCKED) {
        *code = SERVER_ERROR_USER_BLOCKED;
        return nullptr;
    }
    char login[USER_LOGIN_SIZE];
    snprintf(login, sizeof login, "%s", text(found->login));
    char token[USER_TOKEN_SIZE];
    sha256_str(token, key, -1);
    if (session_record *s = user_session(login, token)) {
        *code = 0;
        return s;
    }
    return make_session(login, token, 1, nullptr, key, code);
}

namespace {

// Sets the hash of password with the user's salt (a new one when none is stored) and the
// changepass bit in the record, without saving. Nothing is set when the hash cannot be made or
// the password is the stored one.
int set_password(user_record *u, const char *password, int changepass) {
    char fresh[USER_TOKEN_SIZE];
    const char *salt = u->passsalt;
    if (salt == nullptr) {
        sha256_random(fresh);
        salt = fresh;
    }
    char hash[USER_TOKEN_SIZE];
    if (user_passhash(hash, salt, password) != 0) return SERVER_ERROR_OPERATION_FAILED;
    if (u->passhash != nullptr && user_secret_equal(hash, u->passhash))
        return SERVER_ERROR_SAME_PASSWORD;
    set_text(&u->passhash, hash);
    set_text(&u->passsalt, salt);
    u->flags = static_cast<uint16_t>((u->flags & ~USER_F_CHANGEPASS) |
                                     ((changepass & 1) != 0 ? USER_F_CHANGEPASS : 0));
    return 0;
}

int check_new_password(const char *password) {
    if (password == nullptr) return SERVER_ERROR_OPERATION_FAILED;
    if (param_password_min_size != 0 && strlen(password) < param_password_min_size)
        return SERVER_ERROR_PASSWORD_TOO_SHORT;
    return 0;
}

}  // namespace

int user_change_password(const char *login, const char *old_password, const char *new_password,
                         int changepass) {
    if (login == nullptr || new_password == nullptr) return SERVER_ERROR_OPERATION_FAILED;
    user_record *u = user(login);
    if (u == nullptr) return SERVER_ERROR_USER_NOT_FOUND;
    if ((u->flags & USER_F_CHANGEPASS) == 0 && u->passhash != nullptr && old_password != nullptr) {
        char hash[USER_TOKEN_SIZE];
        if (user_passhash(hash, u->passsalt, old_password) != 0)
            return SERVER_ERROR_OPERATION_FAILED;
        if (!user_secret_equal(hash, u->passhash)) return SERVER_ERROR_CONFIRM_PASSWORD;
    }
    if (int rc = check_new_password(new_password); rc != 0) return rc;
    if (int rc = set_password(u, new_password, changepass); rc != 0) return rc;
    return obj_save(u->obj);
}

int user_reset_password(const char *login, const char *new_password, int changepass) {
    if (user(login) == nullptr) return SERVER_ERROR_USER_NOT_FOUND;
    return user_change_password(login, nullptr, new_password, changepass);
}

int user_create_account(const char *login, const char *password, const user_record *init) {
    if (int rc = user_check_login(login); rc != 0) return rc;
    if (user_exists(login)) return SERVER_ERROR_USER_EXISTS;
    if (int rc = check_new_password(password); rc != 0) return rc;
    // The caller's texts are borrowed; only the hash and salt made here are this function's.
    user_record u = init != nullptr ? *init : user_record{};
    u.passhash = u.passsalt = nullptr;
    int rc = set_password(&u, password, (u.flags & USER_F_CHANGEPASS) != 0 ? 1 : 0);
    if (rc == 0) rc = user_create_record(login, &u);
    free(u.passhash);
    free(u.passsalt);
    return rc;
}

int user_create_admin(const char *login, const char *password, int changepass) {
    // Made in one step with its password and flags: an administrator without a usable password
    // would count as the installation's first account and stop the creation at the next start.
    user_record u{};
    u.flags = static_cast<uint16_t>(USER_F_ADMIN | USER_F_EDITOR_ACCESS |
                                    ((changepass & 1) != 0 ? USER_F_CHANGEPASS : 0));
    return user_create_account(login, password, &u);
}

// ---- Accounts made at start ----

namespace {

constexpr int kGeneratedPasswordSize = 12;

void make_first_admin() {
    const char *login = param_default_admin_login;
    const char *given = param_default_admin_password;
    // Checked before a password is printed: one for an account never made would mislead.
    if (!account_type_known(login)) {
        user_log(0, "administrator not created: %s, err: %s", text(login),
                 errstr(SERVER_ERROR_UNKNOWN_TYPE));
        return;
    }
    char *generated = nullptr;
    if (given == nullptr || given[0] == '\0') {
        generated = str_random_password(kGeneratedPasswordSize);
        if (generated == nullptr) {
            user_log(0, "administrator not created: no random password");
            return;
        }
        // Printed to the operator's console only (the log files never hold a password), through
        // its buffer as every write to standard output, so that a console that takes nothing
        // holds no start; the first start's buffer holds a few lines at most, and the stop gives
        // it a while to go. Printed before the account exists: a run ended right after the
        // creation would otherwise leave an administrator whose password nobody saw. A run ended
        // before it makes a new one next time, with a new password printed.
        std::string shown = std::string("\nThe administrator account is being created.\nlogin: ") +
                            text(login) + "\npassword: " + generated +
                            "\nThe password must be changed at the first log-in.\n\n";
        logger_console(shown.data(), shown.size());
        memset(shown.data(), 0, shown.size());
    }
    const int rc = user_create_admin(login, generated != nullptr ? generated : given, 1);
    if (rc != 0) {
        user_log(0, "administrator not created: %s, err: %s", text(login), errstr(rc));
        fprintf(stderr, "\nERROR: administrator %s not created: %s\n", text(login), errstr(rc));
    } else {
        user_log(0, "administrator created: %s", text(login));
    }
    if (generated != nullptr) {
        memset(generated, 0, kGeneratedPasswordSize);
        free(generated);
    }
}

constexpr const char *kAnonymous = "anonymous";

void make_anonymous() {
    user_record u{};
    u.flags = USER_F_ANONYMOUS;
    // A minimum above the login's length refuses the password: the account is made without one.
    if (user_create_account(kAnonymous, kAnonymous, &u) == SERVER_ERROR_PASSWORD_TOO_SHORT)
        user_create_record(kAnonymous, &u);
}

// Whether "/users" holds an account's document on the disk, as the records are not asked: with
// a schema that does not evaluate they know no account, and a first administrator made then
// would take the place of the existing one. An unreadable folder counts as one holding accounts.
bool any_account(fdb_obj *root) {
    const char *abs = fdb_abs_path(&fdb, root->path);
    DIR *d = abs != nullptr ? opendir(abs) : nullptr;
    if (d == nullptr) return true;
    bool found = false;
    // Names beginning with "." are the file library's temporaries: a creation cut short.
    while (const dirent *e = found ? nullptr : readdir(d))
        found = e->d_name[0] != '.' &&
                account_doc_on_disk((std::string(root->path) + "/" + e->d_name).c_str());
    closedir(d);
    return found;
}

}  // namespace

namespace user_detail {

void init_accounts() {
    fdb_obj *root = users != nullptr ? users->obj : nullptr;
    if (root == nullptr) return;
    if (!any_account(root)) make_first_admin();
    const bool exists = user_exists(kAnonymous) != 0;
    if (param_allow_anonymous != 0 && !exists)
        make_anonymous();
    else if (param_allow_anonymous == 0 && exists)
        user_delete(kAnonymous);
}

}  // namespace user_detail

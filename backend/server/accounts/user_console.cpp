// The console reset of the administrator ("server -p"): runs before and instead of the service,
// with the settings, the object types and the file database and nothing else.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfg.h"
#include "console.h"
#include "err.h"
#include "errors.h"
#include "file.h"
#include "init.h"
#include "lang.h"
#include "obj.h"
#include "param.h"
#include "schema.h"
#include "sha256.h"
#include "str.h"
#include "user.h"
#include "user_internal.h"

using namespace user_detail;

namespace {

constexpr int kPasswordSize = 12;

// Writes password into the existing account as a fresh administrator would have it: admin and
// editor access, not blocked, no change asked. The old salt stays unless it is damaged. The
// document is replaced whole, so a failed save leaves the old account on disk.
int overwrite_admin(user_record *u, const char *password) {
    char salt[USER_TOKEN_SIZE];
    if (u->passsalt != nullptr && strlen(u->passsalt) <= 64)
        snprintf(salt, sizeof salt, "%s", u->passsalt);
    else
        sha256_random(salt);
    char hash[USER_TOKEN_SIZE];
    user_passhash(hash, salt, password);
    set_text(&u->passhash, hash);
    set_text(&u->passsalt, salt);
    u->flags = static_cast<uint16_t>((u->flags | USER_F_ADMIN | USER_F_EDITOR_ACCESS) &
                                     ~(USER_F_BLOCKED | USER_F_CHANGEPASS));
    return obj_save(u->obj);
}

int write_admin(const char *login, const char *password) {
    user_record *u = user(login);
    if (u == nullptr) return user_create_admin(login, password, 0);
    const int rc = overwrite_admin(u, password);
    if (rc == 0) {
        user_close_sessions(login, nullptr);
        // No presence pass runs here to sync the closed sessions' folder.
        user_save_presence();
    }
    return rc;
}

// With skip_question the reset runs unattended (a script, a remote shell without a terminal), so
// it does not wait for Enter either: nobody may be there to press it.
void print_credentials(const char *login, const char *password, int skip_question) {
    char dashes[80] = "";
    for (int i = 0; i < 40; i++) strcat(dashes, i == 0 ? "-" : " -");
    printf("%s\n", lang(&lng, "savepass"));
    printf("\n%s\n", dashes);
    printf("%s%s\n", lang(&lng, "login"), login);
    printf("%s%s\n", lang(&lng, "password"), password);
    printf("%s\n", dashes);
    if (skip_question != 0) {
        fflush(stdout);
        return;
    }
    printf("\n%s ", lang(&lng, "continue"));
    fflush(stdout);
    console_press_key();
}

// The reset proper, with the settings read and the database open.
int reset(int skip_question, const char *login) {
    if (skip_question == 0) {
        const int no = 0;
        printf("\n");
        if (console_input_bool_param(lang(&lng, "resetpassword"), &no) != 1) {
            printf("%s\n", lang(&lng, "savepass_cancel"));
            return 0;
        }
    }
    char *password = str_random_password(kPasswordSize);
    if (password == nullptr) {
        printf("\nERROR: %s\n", errstr(SERVER_ERROR_OPERATION_FAILED));
        return 1;
    }
    const int rc = write_admin(login, password);
    if (rc != 0)
        printf("\nERROR: %s\n", errstr(rc));
    else
        print_credentials(login, password, skip_question);
    memset(password, 0, kPasswordSize);
    free(password);
    return rc != 0 ? 1 : 0;
}

}  // namespace

int reset_password(int skip_question) {
    cfg_file *cfg = cfg_open("config.cfg", "config.default");
    const char *data_dir = cfg_path(cfg, "data_dir", nullptr);
    if (data_dir == nullptr) {
        printf(
            "\nERROR: no \"data_dir\" in config.cfg or config.default: start the server once, "
            "or set it, before a reset\n");
        cfg_free(cfg);
        return 1;
    }
    param_data_dir = data_dir;
    param_schema_file = cfg_path(cfg, "schema_file", "../../html/index/schema.js");
    param_fdb_cache_size = static_cast<uint32_t>(cfg_int(cfg, "fdb_cache_size", 16000000));
    param_language = cfg_str(cfg, "language", "ru");
    const char *login = cfg_str(cfg, "default_admin_login", "admin");
    lang_init(&lng, file_here("lang.json"), param_language);
    jstr_init(&temp_str, 1024);
    errors_init();
    init_schema_js();
    init_schema_json();
    int status = 1;
    // Checked before the database opens: its start moves the data directory's temporaries, which
    // a running server's copies, imports and restores are.
    if (const int rc = init_lock_data(data_dir); rc != 0) {
        if (rc == EWOULDBLOCK)
            printf(
                "\nERROR: a server is running on the data directory %s: stop it before a "
                "reset\n",
                data_dir);
        else
            printf("\nERROR: the data directory %s cannot be locked: %s\n", data_dir, strerror(rc));
        fflush(stdout);
        cfg_free(cfg);
        return 1;
    }
    // A data directory that no service start has laid out yet still gets its accounts folder,
    // as the start would make it.
    file_mksubpath(data_dir, "users", 0750);
    user_init_hooks();
    if (obj_init() != 0)
        printf("\nERROR: the data directory %s cannot be opened\n", data_dir);
    else
        status = reset(skip_question, login);
    printf("\n");
    fflush(stdout);
    obj_free();
    init_unlock_data();
    free_schema_js();
    free_schema_json();
    jstr_free(&temp_str);
    lang_free(&lng);
    cfg_free(cfg);
    return status;
}

// Shared by the user tests: a real data directory with a small schema of the account types,
// opened through the object layer, the user module started on it and driven clocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "acs.h"
#include "errors.h"
#include "fdb.h"
#include "group_schema.h"
#include "init.h"
#include "jstr.h"
#include "ns_ddos.h"
#include "obj.h"
#include "param.h"
#include "schema.h"
#include "time_.h"
#include "tmpdir.h"
#include "user.h"

namespace usertest {

// "/users/<login>.user" holds the folder "sessions", whose files are "<token>.session".
constexpr const char *kSchema = test::kAccountsSchema;

// The time that passes, in seconds, and a correction of the wall clock on top of it: the module's
// wall clock reads both, its monotonic clock only the time that passed.
inline uint64_t clock_now = 1700000000;
inline int64_t clock_correction = 0;
inline uint64_t driven_clock() {
    return clock_now + static_cast<uint64_t>(clock_correction);
}
inline uint64_t driven_mono() {
    return clock_now * 1000;
}

// The data directory of one test: made, opened and started in the constructor, ended in the
// destructor, on the given "schema.js" text. files lets a test lay out documents before the start.
class Data {
   public:
    explicit Data(const char *schema = kSchema) {
        std::filesystem::create_directories(dir_.file("data/users"));
        std::filesystem::create_directories(dir_.file("data/projects"));
        dir_.write_file("schema.js", schema);
        schema_path_ = dir_.file("schema.js");
        data_path_ = dir_.file("data");
        out_path_ = dir_.path();
        schema_on_log = [](const char *, const char *) {};
        param_schema_file = schema_path_.c_str();
        schema_out_dir = out_path_.c_str();
        param_data_dir = data_path_.c_str();
        user_clock = driven_clock;
        user_clock_mono = driven_mono;
        clock_now = 1700000000;
        clock_correction = 0;
        jstr_init(&temp_str, 1024);
        errors_init();
        init_schema_js();
        init_schema_json();
    }
    // Opens the database and starts the module; separate so a test can lay out files first.
    void start() {
        user_init_hooks();
        acs_init_hooks();
        ASSERT_EQ(0, obj_init());
        user_init();
        started_ = true;
    }
    ~Data() {
        if (started_) {
            user_free();
            obj_free();
        }
        free_schema_js();
        free_schema_json();
        jstr_free(&temp_str);
        ns_ddos_free();
        schema_on_log = nullptr;
        param_schema_file = "../../html/index/schema.js";
        schema_out_dir = nullptr;
        param_data_dir = "../../data";
        user_clock = time_s;
        user_clock_mono = user_turn_clock;
        param_default_admin_password = nullptr;
        param_allow_anonymous = 0;
        param_password_min_size = 8;
    }
    Data(const Data &) = delete;
    Data &operator=(const Data &) = delete;

    // A file below the data directory.
    std::string file(const std::string &name) const { return dir_.file("data/" + name); }
    void write(const std::string &name, const std::string &bytes) const {
        std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
        dir_.write_file("data/" + name, bytes);
    }
    std::string read(const std::string &name) const { return dir_.read_file("data/" + name); }
    bool exists(const std::string &name) const { return std::filesystem::exists(file(name)); }

   private:
    test::TempDir dir_;
    std::string schema_path_, data_path_, out_path_;
    bool started_ = false;
};

// A user with a known password, made through the module.
inline void make_user(const char *login, const char *password, uint16_t flags = 0) {
    ASSERT_EQ(0, user_create(login));
    ASSERT_EQ(0, user_change_password(login, nullptr, password, 0));
    user_record *u = user(login);
    ASSERT_NE(nullptr, u);
    u->flags = static_cast<uint16_t>(u->flags | flags);
    ASSERT_EQ(0, obj_save(u->obj));
}

// Logs in and returns the token ("" on failure, with the code checked).
inline std::string login(const char *name, const char *password, int remember = 0) {
    char token[USER_TOKEN_SIZE];
    EXPECT_EQ(0, user_login(name, password, remember, "10.0.0.1", "Firefox", token));
    return token;
}

// One presence pass, then its writes on the disk: the pass hands them to the database's writer
// thread, and a test reads the files.
inline void presence_pass() {
    user_routine();
    fdb_settle(&fdb, "/");
}

}  // namespace usertest

// Shared by the API tests: the journal fixture with a temporary data directory, the accounts
// "root" (administrator), "bob" and "reader" (a readonly administrator), the method and event
// tables registered, peers logged in as browsers are, and the journal entries the db stand-in
// received. A derived fixture may give its own schema and documents, and run the projects module
// with reference upkeep on them.
#pragma once

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api.h"
#include "api_backup.h"
#include "api_fdb_write.h"
#include "api_table.h"
#include "api_wait.h"
#include "deadline.h"
#include "file.h"
#include "init.h"
#include "jrnl_fixture.h"
#include "json.h"
#include "obj_sync.h"
#include "param.h"
#include "prj_fixture.h"
#include "user.h"
#include "user_fixture.h"

namespace apitest {

using jrnltest::err;
using jrnltest::err_data;

inline std::vector<std::string> api_lines;

inline const std::string OK = ",\"result\":true";

// One turn of the requests that wait for held trees, with all the time it wants; the number
// still waiting.
inline int wait_pass() {
    return api_wait_routine(UINT64_MAX);
}
// Turns of the waiting requests (and of the loop) until none waits, or a far deadline: a turn
// runs only as many again as the loop turn's allowance lets it. A change run again may wait
// for a copy run again before it, which goes in over the passes once it outlasts its turn (on a
// busy machine any copy may): the copies' passes run between the turns, as in the server's.
// The number still waiting.
inline int wait_passes() {
    int left = 0;
    for (const test::Deadline patience; (left = wait_pass()) > 0 && !patience.passed();) {
        api_fdb_write_routine();
        ns_poll();
    }
    return left;
}

class ApiTest : public jrnltest::JournalTest {
   protected:
    void SetUp() override {
        JournalTest::SetUp();
        // The data fixture makes the scratch writer its own.
        jstr_free(&temp_str);
        data_ = std::make_unique<usertest::Data>(schema());
        lay_out(*data_);
        param_default_admin_password = "first-admin-1";
        if (with_projects()) {
            obj_sync_init_hooks();
            prjtest::start(*data_);
        } else {
            data_->start();
        }
        api_init();
        for (const auto &[login, flags] : {std::pair<const char *, uint16_t>{"root", USER_F_ADMIN},
                                           {"bob", 0},
                                           {"reader", USER_F_ADMIN | USER_F_READONLY}})
            usertest::make_user(login, (std::string(login) + "-pass1").c_str(), flags);
        // A change that meets a held tree waits for its release as long as a test may take.
        param_hold_wait_timeout = 600000;
        api_lines.clear();
        ns_rpc_on_log_api = [](ns_rpc_connection *, const char *text) {
            api_lines.push_back(text);
        };
        stored();
    }
    void TearDown() override {
        // The copies and jobs under way give their holds back before the database goes.
        api_free();
        JournalTest::TearDown();
        param_hold_wait_timeout = 5000;
        ns_on_log_end = nullptr;
        data_.reset();
        if (with_projects()) prjtest::stop();
    }

    // What a derived fixture changes: the schema, the documents written before the start, and
    // whether the projects module and the reference upkeep run.
    virtual const char *schema() const { return usertest::kSchema; }
    virtual void lay_out(usertest::Data &) {}
    virtual bool with_projects() const { return false; }

    // The journal entries of the given codes the db service received since the last look, as
    // "<event> <caller's members, ip and executor>", and the notifications as
    // "ntf <params>"; the fixed tail of the record (context, event, times) is dropped.
    std::vector<std::string> journal(const std::set<int> &codes) {
        std::vector<std::string> out;
        for (const std::string &s : stored()) {
            if (s.rfind("notification_write ", 0) == 0) {
                out.push_back("ntf " + s.substr(19));
                continue;
            }
            if (s.rfind("journal_write ", 0) != 0) {
                out.push_back(s);
                continue;
            }
            const size_t ev = s.find(",\"event\":") + 9;
            const int code = std::stoi(s.substr(ev));
            if (codes.count(code) == 0) continue;
            const size_t tail = s.find("\"context\":");
            std::string head = s.substr(14, tail - 14);
            if (head.size() > 1)
                head.back() = '}';
            else
                head += "}";
            out.push_back(std::to_string(code) + " " + head);
        }
        return out;
    }

    std::unique_ptr<usertest::Data> data_;
};

// The folder of the demo installation's server, where the pack and unpack scripts live.
inline std::string scripts_dir() {
    std::string here = std::filesystem::absolute(__FILE__).lexically_normal();
    return here.substr(0, here.rfind("/tests/")) + "/demo/services/server";
}

// The installation's side of the exec service's jobs for a test: copies of the pack and unpack
// scripts in server_dir, which stands for the executable's folder (the scripts read their
// settings beside them), the export, import and backups folders given (each made here) with their
// clean-up lists, and imports that go in whole in their event's turn unless the test drives the
// passes. All of it is put back when the object goes, before the API module is freed.
class JobFolders {
   public:
    JobFolders(std::string server_dir, std::string export_dir, std::string import_dir,
               std::string backups_dir)
        : server_dir(std::move(server_dir)),
          export_dir(std::move(export_dir)),
          import_dir(std::move(import_dir)),
          backups_dir(std::move(backups_dir)) {
        for (const std::string *d :
             {&this->server_dir, &this->export_dir, &this->import_dir, &this->backups_dir})
            std::filesystem::create_directories(*d);
        for (const char *script : {"pack_backup.sh", "unpack_backup.sh"})
            std::filesystem::copy_file(scripts_dir() + "/" + script,
                                       this->server_dir + "/" + script);
        // The unpacking finds the backups folder, whose archives are the server's own, under the
        // data directory of the settings beside it.
        std::ofstream(this->server_dir + "/config.default")
            << "data_dir=" << std::filesystem::path(this->backups_dir).parent_path().string()
            << "\n";
        memcpy(saved_exe_, file_here_exe_path, sizeof saved_exe_);
        snprintf(file_here_exe_path, sizeof file_here_exe_path, "%s", this->server_dir.c_str());
        path_export_dir = this->export_dir.data();
        path_import_dir = this->import_dir.data();
        path_backups_dir = this->backups_dir.data();
        vec_init(&export_cln_files, sizeof(char *), 0);
        vec_init(&import_cln_files, sizeof(char *), 0);
        api_backup_import_ms = UINT32_MAX;
    }
    ~JobFolders() {
        import_export_cleaner(nullptr, &export_cln_files, 1);
        import_export_cleaner(nullptr, &import_cln_files, 1);
        vec_free(&export_cln_files);
        vec_free(&import_cln_files);
        api_backup_import_ms = 50;
        path_export_dir = path_import_dir = path_backups_dir = nullptr;
        memcpy(file_here_exe_path, saved_exe_, sizeof saved_exe_);
    }
    JobFolders(const JobFolders &) = delete;
    JobFolders &operator=(const JobFolders &) = delete;

    // Read only: the module's paths point into them.
    std::string server_dir, export_dir, import_dir, backups_dir;

   private:
    char saved_exe_[FILE_PATH_MAX];
};

// An answer as the fixture's answer() gives it (",\"result\":..." or ",\"error\":..."), parsed;
// result() is null for an error or text that is no JSON.
class Answer {
   public:
    explicit Answer(const std::string &got) {
        const std::string text = "{" + got.substr(got.empty() ? 0 : 1) + "}";
        root_ = json_safe(text.c_str(), int32_t(text.size()));
    }
    ~Answer() { json_free(root_); }
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;
    json_token *result() const { return json_tok(root_, "result"); }

   private:
    json_token *root_ = nullptr;
};

}  // namespace apitest

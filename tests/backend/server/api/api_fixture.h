// Shared by the API tests: the journal fixture with a temporary data directory, the accounts
// "root" (administrator), "bob" and "reader" (a readonly administrator), the method and event
// tables registered, peers logged in as browsers are, and the journal entries the db stand-in
// received. A derived fixture may give its own schema and documents, and run the projects module
// with reference upkeep on them.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "api_table.h"
#include "jrnl_fixture.h"
#include "json.h"
#include "obj_sync.h"
#include "prj_fixture.h"
#include "user.h"
#include "user_fixture.h"

namespace apitest {

using jrnltest::err;
using jrnltest::err_data;

inline std::vector<std::string> api_lines;

inline const std::string OK = ",\"result\":true";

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
        api_lines.clear();
        ns_rpc_on_log_api = [](ns_rpc_connection *, const char *text) {
            api_lines.push_back(text);
        };
        stored();
    }
    void TearDown() override {
        JournalTest::TearDown();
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

// Shared by the API tests: the journal fixture (links to this process's registry, the stand-in
// db service) over a data directory with the user module started and the API registered, and
// three accounts, each with the password "<login>-pass1": "root" an administrator, "bob" a
// plain user, "reader" a readonly administrator.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "api_table.h"
#include "jrnl_fixture.h"
#include "user.h"
#include "user_fixture.h"

namespace apitest {

class Accounts : public jrnltest::JournalTest {
   protected:
    void SetUp() override {
        JournalTest::SetUp();
        // The data fixture makes the scratch writer its own.
        jstr_free(&temp_str);
        data_ = std::make_unique<usertest::Data>();
        param_default_admin_password = "first-admin-1";
        data_->start();
        api_init();
        for (const auto &[login, flags] : {std::pair<const char *, uint16_t>{"root", USER_F_ADMIN},
                                           {"bob", 0},
                                           {"reader", USER_F_ADMIN | USER_F_READONLY}})
            usertest::make_user(login, (std::string(login) + "-pass1").c_str(), flags);
    }
    void TearDown() override {
        JournalTest::TearDown();
        data_.reset();
    }

    std::unique_ptr<usertest::Data> data_;
};

}  // namespace apitest

/*
 * Checks the error-name registry: err_register and errset fill a table of names for codes 2000 to
 * 9999 and widen errmin and errmax. errstr, errexst, errs, errok and errexit turn a code into
 * text. Codes outside the table take fixed texts, strerror or JSON-RPC names depending on their
 * range. The fixture clears the registry and resets the bounds around every test because that
 * state is global. Death tests check that conflicting or out-of-range registrations, and errexit,
 * end the process with the expected message.
 */
#include "err.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "testutil.h"

namespace {

const err_name kRpc[] = {
    {2450, "NS_RPC_ERROR_DISCONNECTED"},
    {2451, "NS_RPC_ERROR_TIMEOUT"},
};

// Every test starts from a registry in its start-up state.
class Err : public ::testing::Test {
   protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // errmin above errmax marks an empty range, so the first accepted code sets both bounds.
    static void reset() {
        errclear();
        errmin = 10000;
        errmax = 0;
    }
    static void register_rpc() {
        // The module path and init function name are what a conflict message names.
        err_register(kRpc, std::size(kRpc), "backend/_libs/ns_rpc", "ns_rpc_init_errors");
    }
};

using test::text_or_null;

TEST_F(Err, ErrstrCoversEveryRange) {
    register_rpc();
    errset(8500, "HIGH_CODE");
    struct Case {
        int code;
        std::string want;
    };
    // 0 has no text, 10000 and above print the number, and unregistered table slots give
    // ERROR_UNREGISTERED. Small positive codes use strerror and -1 is ERROR. The five JSON-RPC
    // reserved codes have their names, while other negatives do not.
    const Case cases[] = {
        {0, "<null>"},
        {10000, "UNREGISTERED ERROR 10000"},
        {65535, "UNREGISTERED ERROR 65535"},
        {9999, "ERROR_UNREGISTERED"},
        {2000, "ERROR_UNREGISTERED"},
        {2451, "NS_RPC_ERROR_TIMEOUT"},
        {8500, "HIGH_CODE"},
        {ENOENT, strerror(ENOENT)},
        {-1, "ERROR"},
        {-5, "ERROR_UNREGISTERED"},
        {-32700, "Parse error"},
        {-32600, "Invalid Request"},
        {-32601, "Method not found"},
        {-32602, "Invalid params"},
        {-32603, "Internal error"},
        {-32604, "ERROR_UNREGISTERED"},
        {-32699, "ERROR_UNREGISTERED"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.want, text_or_null(errstr(c.code)));
    }
}

TEST_F(Err, ErrexstKnowsOnlyRegisteredCodesBelow8000) {
    register_rpc();
    errset(7999, "LAST_LISTED");
    errset(8000, "FIRST_UNLISTED");
    struct Case {
        int code;
        const char *want;
    };
    // Even a registered 8000 gets null here, unlike errstr.
    const Case cases[] = {
        {2451, "NS_RPC_ERROR_TIMEOUT"},
        {7999, "LAST_LISTED"},
        {8000, nullptr},
        {2452, nullptr},
        {ENOENT, nullptr},
        {-1, nullptr},
        {0, nullptr},
        {10000, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(text_or_null(c.want), text_or_null(errexst(c.code)));
    }
}

TEST_F(Err, ErrsCombinesNameAndDetail) {
    register_rpc();
    struct Case {
        int code;
        const char *text;
        std::string want;
    };
    // A detail is added in parentheses after a registered name unless it equals that name; for
    // strerror codes and unregistered table codes a given detail replaces the code's text
    // entirely.
    const Case cases[] = {
        {2451, nullptr, "NS_RPC_ERROR_TIMEOUT"},
        {2451, "NS_RPC_ERROR_TIMEOUT", "NS_RPC_ERROR_TIMEOUT"},
        {2451, "peer slow", "NS_RPC_ERROR_TIMEOUT (peer slow)"},
        {2451, "", "NS_RPC_ERROR_TIMEOUT ()"},
        {ENOENT, "no config", "no config"},
        {ENOENT, nullptr, strerror(ENOENT)},
        {2999, "detail", "detail"},  // own range, but not registered
        {2999, nullptr, "ERROR_UNREGISTERED"},
        {12345, nullptr, "UNREGISTERED ERROR 12345"},
        {-32601, nullptr, "Method not found"},
        {0, nullptr, "<null>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + text_or_null(c.text));
        EXPECT_EQ(c.want, text_or_null(errs(c.code, c.text)));
    }
}

TEST_F(Err, ErrsCutsLongDetailAndAcceptsItsOwnBuffer) {
    register_rpc();
    std::string detail(400, 'd');
    std::string got = errs(2451, detail.c_str());
    // errs builds into the shared errbuffer, so a long detail is cut at the buffer's size less the
    // terminator.
    EXPECT_EQ(sizeof errbuffer - 1, got.size());
    EXPECT_EQ("NS_RPC_ERROR_TIMEOUT (ddd", got.substr(0, 25));

    // A detail that is the shared buffer itself, as an earlier result hands it out.
    errstr(10001);
    EXPECT_STREQ("NS_RPC_ERROR_TIMEOUT (UNREGISTERED ERROR 10001)", errs(2451, errbuffer));
}

TEST_F(Err, ErrokIsOkOnlyForZero) {
    register_rpc();
    EXPECT_STREQ("ok", errok(0, "anything"));
    EXPECT_STREQ("ok", errok(0, nullptr));
    EXPECT_STREQ("NS_RPC_ERROR_TIMEOUT (late)", errok(2451, "late"));
    EXPECT_STREQ("late", errok(ENOENT, "late"));
}

TEST_F(Err, RegistrationWidensBoundsAndToleratesRepeats) {
    EXPECT_GT(errmin, errmax);
    register_rpc();
    register_rpc();  // a module that starts twice
    const err_name same[] = {{2451, "NS_RPC_ERROR_TIMEOUT"}, {5000, "SERVER_ERROR_X"}};
    err_register(same, std::size(same), "backend/_libs/other", "other_init_errors");
    // The bounds span every registered code: 2450 from the rpc table and 5000 from the second
    // table.
    EXPECT_EQ(2450, errmin);
    EXPECT_EQ(5000, errmax);
    EXPECT_STREQ("SERVER_ERROR_X", errstr(5000));
    // Equal text is enough; the pointer need not be the same.
    std::string copy = "NS_RPC_ERROR_TIMEOUT";
    const err_name equal[] = {{2451, copy.c_str()}};
    err_register(equal, 1, "backend/_libs/other", "other_init_errors");
    EXPECT_STREQ("NS_RPC_ERROR_TIMEOUT", errstr(2451));
    errclear();  // before the copy goes
}

TEST_F(Err, ErrsetIgnoresCodesOutsideTheTable) {
    errset(1999, "LOW");
    errset(10000, "HIGH");
    errset(-3, "NEG");
    // Rejected codes leave the bounds at their empty start values.
    EXPECT_EQ(10000, errmin);
    EXPECT_EQ(0, errmax);
    errset(9999, "TOP");
    errset(9999, "TOP_AGAIN");  // no conflict check here
    EXPECT_STREQ("TOP_AGAIN", errstr(9999));
    EXPECT_EQ(9999, errmin);
    EXPECT_EQ(9999, errmax);
}

TEST_F(Err, ErrclearEmptiesSlotsButKeepsBounds) {
    register_rpc();
    errclear();
    EXPECT_STREQ("ERROR_UNREGISTERED", errstr(2451));
    EXPECT_EQ(nullptr, errexst(2450));
    // Only the slots are emptied; the bounds still cover 2450 to 2451 from the earlier
    // registration.
    EXPECT_EQ(2450, errmin);
    EXPECT_EQ(2451, errmax);
}

using ErrDeathTest = Err;

TEST_F(ErrDeathTest, ConflictingNameStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    register_rpc();
    const err_name other[] = {{2451, "KVDB_ERROR_OTHER"}};
    // The expected message is matched as a regular expression against the dying process's standard
    // error.
    EXPECT_DEATH(err_register(other, 1, "backend/_libs/kvdb", "kvdb_init_errors"),
                 "backend/_libs/kvdb: kvdb_init_errors: error code 2451 is registered as "
                 "\"NS_RPC_ERROR_TIMEOUT\", expected \"KVDB_ERROR_OTHER\"");
}

TEST_F(ErrDeathTest, CodeOutsideTheTableStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int code : {10000, 1999}) {
        SCOPED_TRACE(code);
        const err_name bad[] = {{code, "BAD"}};
        EXPECT_DEATH(err_register(bad, 1, "backend/_libs/x", "x_init_errors"),
                     "x_init_errors: error code " + std::to_string(code));
    }
}

TEST_F(ErrDeathTest, ErrexitPrintsMessageAndCodeText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string enoent = strerror(ENOENT);
    // errexit formats the message printf-style, appends ": " and the code's text, and exits with
    // status 1; with no message only the code's text is printed.
    EXPECT_EXIT(errexit(ENOENT, "open %s", "cfg"), ::testing::ExitedWithCode(1),
                "^open cfg: " + enoent + "\n$");
    EXPECT_EXIT(errexit(-32601, nullptr), ::testing::ExitedWithCode(1), "^Method not found\n$");
    // The message is cut to 999 characters before the code's text.
    std::string long_msg(2000, 'x');
    // 2000 x's are cut to 999 before ": ERROR", the text for -1.
    EXPECT_EXIT(errexit(-1, "%s", long_msg.c_str()), ::testing::ExitedWithCode(1),
                "^" + std::string(999, 'x') + ": ERROR\n$");
}

}  // namespace

// The stand-alone driver as its clients see it: the sample driver program (sample_driver.cpp)
// runs as a real process in a temporary folder, and the test talks to it as a JSON-RPC client
// over its unix socket and over WebSocket on its TCP port, which the kernel picks.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "json.h"
#include "ns_rpc.h"
#include "ns_rpc_fixture.h"

namespace {

namespace fs = std::filesystem;
using rpctest::text_of;

// Ten variables: "a" rounds to one decimal, "b" is readonly, "c" has a unit, "d" has only its
// name, so that every other cell takes its default.
const char *kVars =
    "{\"signature\":\"sig1\",\"keys\":{\"vars\":[\"name\",\"readonly\",\"round\",\"unit\"]},"
    "\"rows\":{\"vars\":[[\"a\",0,1,\"V\"],[\"b\",1,{},\"A\"],[\"c\",0,{},\"kg\"],[\"d\"],"
    "[\"e\"],[\"f\"],[\"g\"],[\"h\"],[\"i\"],[\"j\"]]}}";
// Another build of the variables, of another size.
const char *kVarsTwo =
    "{\"signature\":\"sig2\",\"keys\":{\"vars\":[\"name\"]},\"rows\":{\"vars\":[[\"a\"],[\"x\"],"
    "[\"y\"]]}}";

// An answer: the result, or the error object, as compact JSON.
struct Answer {
    int calls = 0;
    std::string result;
    std::string error;
};

void on_answer(ns_rpc_req *, ns_rpc_resp *resp, void *user) {
    auto *a = static_cast<Answer *>(user);
    a->calls++;
    if (resp->error != nullptr)
        a->error = text_of(resp->error);
    else
        a->result = text_of(resp->result);
}

// What the subscriptions of one link received: "event data" and "event close <code>".
struct Events {
    std::vector<std::string> got;
    bool has(const std::string &line) const {
        return std::find(got.begin(), got.end(), line) != got.end();
    }
};

void on_note(ns_rpc_subscription *sub, void *user) {
    auto *e = static_cast<Events *>(user);
    if (sub->data != nullptr) e->got.push_back(std::string(sub->event) + " " + text_of(sub->data));
    if (sub->flags & NS_RPC_SUB_F_CLOSE_RECEIVED)
        e->got.push_back(std::string(sub->event) + " close " +
                         std::to_string(json_int(sub->error, "code")));
}

// Status rows with their time stamps written as T, which the test cannot know.
std::string untimed(const std::string &rows) {
    static const std::regex stamp(R"(\[("[^"]*"),\d+)");
    return std::regex_replace(rows, stamp, "[$1,T");
}

enum Transport { UNIX, TCP };

class DriverTest : public rpctest::RpcTest {
   protected:
    void SetUp() override {
        RpcTest::SetUp();
        exe_ = dir_.file("sample_driver");
        fs::copy_file(SAMPLE_DRIVER, exe_);
        // Port 0: the driver listens where the kernel lets it and writes the port in its log.
        config_ = "listen_tcp_port=1\ntcp_port=0\nunix_socket=" + dir_.file("sample.us") +
                  "\nsave_values=1\nlogger_enabled=1\nlogger_print=1\nlogger_write=0\n";
    }
    void TearDown() override {
        driver_.reset();
        RpcTest::TearDown();
    }

    // Starts the driver with the extra settings and waits until it listens; the port it got.
    void start(const std::string &extra = "") {
        dir_.write_file("config.cfg", config_ + extra);
        driver_ = std::make_unique<test::Child>(std::vector<std::string>{exe_});
        ASSERT_TRUE(driver_->running());
        const std::string tag = "listen tcp port: ";
        ASSERT_TRUE(driver_->wait_for("] start")) << driver_->output();
        const std::string &out = driver_->output();
        const size_t at = out.find(tag);
        ASSERT_NE(std::string::npos, at) << out;
        port_ = uint16_t(std::stoul(out.substr(at + tag.size())));
        ASSERT_NE(0, port_);
    }
    // Starts the driver on the ten variables; a unix-socket link that sees them loaded.
    ns_rpc_connection *start_with_table() {
        dir_.write_file("vars.json", kVars);
        start();
        ns_rpc_connection *rpc = connect(UNIX);
        loaded(rpc, 10);
        return rpc;
    }
    // SIGTERM and the orderly end.
    void stop() {
        kill(driver_->pid(), SIGTERM);
        EXPECT_EQ(0, driver_->wait()) << driver_->output();
    }

    ns_rpc_connection *connect(Transport t) {
        ns_rpc_connection *rpc = nullptr;
        if (t == UNIX) {
            rpc = ns_rpc_bnry_unix_connect(dir_.file("sample.us").c_str(), rpctest::kTimeout,
                                           nullptr, nullptr);
        } else {
            const std::string url = "ws://127.0.0.1:" + std::to_string(port_);
            rpc = ns_rpc_ws_connect(url.c_str(), 0, rpctest::kTimeout, nullptr, nullptr);
        }
        EXPECT_TRUE(wait([&] { return rpc != nullptr && (rpc->flags & NS_RPC_F_CONNECTED); }));
        return rpc;
    }

    Answer ask(ns_rpc_connection *rpc, const char *method, const std::string &params = "") {
        Answer &a = answers_.emplace_back();
        ns_rpc_request(rpc, method, params.empty() ? nullptr : params.c_str(), 0, on_answer, &a);
        EXPECT_TRUE(wait([&] { return a.calls > 0; })) << method << " " << params;
        return a;
    }

    // Waits until the driver serves a table of count variables, as its upload event tells.
    void loaded(ns_rpc_connection *rpc, int count) {
        Events &e = events_.emplace_back();
        ns_rpc_subscribe(rpc, "upload", "loaded", nullptr, 0, on_note, &e);
        const std::string want = ",\"vars\":" + std::to_string(count) + "}";
        const auto seen = [&] { return !e.got.empty() && e.got.back().ends_with(want); };
        EXPECT_TRUE(wait(seen)) << "no table of " << count << " variables\n" << driver_->output();
        ns_rpc_unsubscribe(rpc, "upload", "loaded", nullptr, 0, nullptr, nullptr);
    }
    // Polls until done() holds, taking in the driver's output meanwhile: a driver whose console
    // pipe is full would stop in the middle of a write.
    bool wait(const std::function<bool()> &done) {
        return RpcTest::wait([&] {
            if (driver_) driver_->finished();
            return done();
        });
    }

    Events &subscribe(ns_rpc_connection *rpc, const char *event, const char *options = nullptr) {
        Events &e = events_.emplace_back();
        ns_rpc_subscribe(rpc, event, "s1", options, 0, on_note, &e);
        return e;
    }

    std::string exe_;
    std::string config_;
    uint16_t port_ = 0;
    std::unique_ptr<test::Child> driver_;
    std::deque<Answer> answers_;
    std::deque<Events> events_;
};

const char *name_of(Transport t) {
    return t == UNIX ? "unix socket" : "tcp";
}

TEST_F(DriverTest, ServesTheMethodsOverBothTransports) {
    dir_.write_file("vars.json", kVars);
    start();
    const struct {
        const char *method;
        const char *params;
        const char *result;  // "" when an error is expected
        const char *error;
    } cases[] = {
        {"exist", "[\"a\",\"zz\"]", "",
         "{\"code\":4001,\"message\":\"DRV_ERROR_VAR_NOT_FOUND\",\"data\":[\"zz\"]}"},
        {"exist", "[\"a\",\"j\"]", "true", ""},
        {"exist", "[]", "true", ""},
        {"exist", "", "true", ""},
        {"list", "", "[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"h\",\"i\",\"j\"]", ""},
        {"status", "{\"vars\":[\"a\",999,-1,\"zz\"]}", "[[\"a\",T,0]]", ""},
        {"status", "{\"vars\":[3,\"b\"]}", "[[\"d\",T,0],[\"b\",T,0]]", ""},
        {"status", "{\"vars\":5}", "[]", ""},
        {"info", "", "{\"vars\":10,\"changes\":0}", ""},
        {"varinfo", "{\"var\":\"d\"}",
         "{\"name\":[\"d\",null],\"readonly\":[null,\"0\"],\"round\":[null,\"24\"],"
         "\"unit\":[null,\"-\"]}",
         ""},
        {"varinfo", "{\"var\":1}",
         "{\"name\":[\"b\",null],\"readonly\":[1,\"0\"],\"round\":[null,\"24\"],"
         "\"unit\":[\"A\",\"-\"]}",
         ""},
        {"varinfo", "{\"var\":10}", "", "{\"code\":2456,\"message\":\"NS_RPC_ERROR_PARAMS\"}"},
        {"varinfo", "{\"var\":\"zz\"}", "", "{\"code\":2456,\"message\":\"NS_RPC_ERROR_PARAMS\"}"},
    };
    for (Transport t : {UNIX, TCP}) {
        SCOPED_TRACE(name_of(t));
        ns_rpc_connection *rpc = connect(t);
        loaded(rpc, 10);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.method) + " " + c.params);
            const Answer a = ask(rpc, c.method, c.params);
            EXPECT_EQ(c.result, untimed(a.result));
            EXPECT_EQ(c.error, a.error);
        }
        // Every variable, none written yet.
        const Answer all = ask(rpc, "status");
        EXPECT_EQ(10, std::count(all.result.begin(), all.result.end(), '[') - 1) << all.result;
    }

    // The keys as the driver wrote its defaults: the framework's in their order, the driver's
    // own after them, the log switches with the others.
    const std::string defaults = dir_.read_file("config.default");
    size_t at = 0;
    for (const char *key : {"save_values=0", "values_file=", "values_save_interval=10000",
                            "values_enable_wal=1", "vars_file=", "calendar_file=",
                            "chunk_size=10000", "tcp_writes=0", "log_drv=1", "log_var=0"}) {
        const size_t found = defaults.find(std::string("\n") + key, at);
        EXPECT_NE(std::string::npos, found) << key << "\n" << defaults;
        if (found != std::string::npos) at = found;
    }
    stop();
}

TEST_F(DriverTest, SetChecksInOrderAndWritesThroughTheDriver) {
    ns_rpc_connection *rpc = start_with_table();
    const std::string params = "{\"code\":2456,\"message\":\"NS_RPC_ERROR_PARAMS\"}";
    const std::string not_found = "{\"code\":4001,\"message\":\"DRV_ERROR_VAR_NOT_FOUND\"}";
    const std::string readonly = "{\"code\":4002,\"message\":\"DRV_ERROR_READONLY\"}";
    const struct {
        const char *params;
        std::string error;  // "" for true
    } cases[] = {
        {"{\"value\":1}", params},
        {"{\"var\":\"a\",\"value\":1,\"signature\":\"sig0\"}",
         "{\"code\":4003,\"message\":\"DRV_ERROR_SIGNATURE\"}"},
        {"{\"var\":\"a\",\"value\":1,\"payload\":5}", params},
        {"{\"var\":\"zz\",\"value\":1,\"payload\":{}}", not_found},
        {"{\"var\":10,\"value\":1}", not_found},
        {"{\"var\":\"b\",\"value\":1}", readonly},
        {"{\"var\":\"a\",\"value\":-1}",
         "{\"code\":22,\"message\":\"negative values are refused\"}"},
        {"{\"var\":\"a\",\"value\":1.26,\"signature\":\"sig1\"}", ""},
        {"{\"var\":2,\"value\":5,\"payload\":{\"k\":[1,2]}}", ""},
        {"{\"var\":\"e\",\"value\":3}", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.params);
        const Answer a = ask(rpc, "set", c.params);
        EXPECT_EQ(c.error, a.error);
        EXPECT_EQ(c.error.empty() ? "true" : "", a.result);
    }
    EXPECT_EQ("[[\"a\",T,1.3],[\"c\",T,5,0,{\"k\":[1,2]}],[\"e\",T,3]]",
              untimed(ask(rpc, "status", "{\"vars\":[\"a\",\"c\",\"e\"]}").result));
    EXPECT_EQ("{\"vars\":10,\"changes\":3}", ask(rpc, "info").result);
    stop();
    // The driver's lines; its stop hook runs before the table goes.
    const std::string &out = driver_->output();
    // A line of a client's write carries the id of the client's link.
    EXPECT_TRUE(std::regex_search(out, std::regex(R"( APP \[\d{9}\] set a = 1\.26\r?\n)"))) << out;
    const size_t stopping = out.find(" APP [---------] stopping");
    EXPECT_NE(std::string::npos, stopping) << out;
    EXPECT_LT(stopping, out.find(" DRV [---------] unload vars", stopping)) << out;
}

// Writes come from the local socket; from the network only when the driver's check lets them.
TEST_F(DriverTest, SetFromTheTcpPortNeedsTheCheckHook) {
    dir_.write_file("vars.json", kVars);
    const std::string refused = "{\"code\":4002,\"message\":\"DRV_ERROR_READONLY\"}";
    const struct {
        int tcp_writes;
        Transport t;
        std::string error;
    } cases[] = {
        {0, UNIX, ""}, {0, TCP, refused}, {1, TCP, ""}, {1, UNIX, ""}, {2, TCP, refused},
    };
    int running = -1;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.tcp_writes) + " " + name_of(c.t));
        if (running != c.tcp_writes) {
            if (running >= 0) stop();
            start("tcp_writes=" + std::to_string(c.tcp_writes) + "\n");
            running = c.tcp_writes;
        }
        ns_rpc_connection *rpc = connect(c.t);
        loaded(rpc, 10);
        const Answer a = ask(rpc, "set", "{\"var\":\"a\",\"value\":2}");
        EXPECT_EQ(c.error, a.error);
        EXPECT_EQ(c.error.empty() ? "true" : "", a.result);
        ns_rpc_close(rpc);
    }
    stop();
}

TEST_F(DriverTest, EventsFollowWritesAndTheVarsFileWatch) {
    start();
    for (Transport t : {UNIX, TCP}) {
        SCOPED_TRACE(name_of(t));
        dir_.write_file("vars.json", kVars);
        ns_rpc_connection *rpc = connect(t);
        ns_rpc_connection *writer = connect(UNIX);
        loaded(rpc, 10);
        Events &upload = subscribe(rpc, "upload");
        Events &unload = subscribe(rpc, "unload");
        Events &update = subscribe(rpc, "update", "{\"vars\":[\"a\",\"e\"],\"no_initial\":1}");
        // The upload event comes at once with the table the subscriber joins.
        EXPECT_TRUE(wait([&] { return !upload.got.empty(); }));
        EXPECT_TRUE(upload.has("upload {\"signature\":\"sig1\",\"nodes\":0,\"vars\":10}"))
            << testing::PrintToString(upload.got);
        // A write reaches the subscription of its variable, and only that one's changes. The
        // values differ from one round to the next, so that each write is a change.
        const std::string e = std::to_string(41 + 10 * t), d = std::to_string(42 + 10 * t);
        EXPECT_EQ("true", ask(writer, "set", "{\"var\":\"d\",\"value\":" + d + "}").result);
        EXPECT_EQ("true", ask(writer, "set", "{\"var\":\"e\",\"value\":" + e + "}").result);
        EXPECT_TRUE(wait([&] { return !update.got.empty(); }));
        ASSERT_FALSE(update.got.empty());
        EXPECT_NE(std::string::npos, update.got[0].find("," + e + "]")) << update.got[0];
        EXPECT_EQ(std::string::npos, update.got[0].find("," + d + "]")) << update.got[0];
        EXPECT_EQ("true", ask(writer, "set", "{\"var\":\"a\",\"value\":" + e + "}").result);

        // Another build of the file: the old table is unloaded and the new one uploaded; a
        // subscription by name cannot follow the indexes and is closed.
        dir_.write_file("vars.json", kVarsTwo);
        EXPECT_TRUE(wait([&] { return upload.got.size() >= 2; }));
        EXPECT_TRUE(unload.has("unload {\"signature\":\"sig1\",\"nodes\":0,\"vars\":10}"));
        EXPECT_TRUE(upload.has("upload {\"signature\":\"sig2\",\"nodes\":0,\"vars\":3}"));
        EXPECT_TRUE(wait([&] { return update.has("update close 4006"); }));
        // A value is carried over by name.
        EXPECT_EQ("[[\"a\",T," + e + "]]", untimed(ask(rpc, "status", "{\"vars\":[0]}").result));
        ns_rpc_close(rpc);
        ns_rpc_close(writer);
    }
    stop();
}

TEST_F(DriverTest, ValuesOutliveARestart) {
    ns_rpc_connection *rpc = start_with_table();
    EXPECT_EQ("true",
              ask(rpc, "set", "{\"var\":\"c\",\"value\":7.5,\"payload\":{\"q\":1}}").result);
    const std::string before = ask(rpc, "status", "{\"vars\":[\"c\"]}").result;
    ns_rpc_close(rpc);
    stop();
    EXPECT_TRUE(fs::exists(dir_.file("values.kvdb")));

    start();
    rpc = connect(UNIX);
    loaded(rpc, 10);
    // Value, time stamp and payload, as they were.
    EXPECT_EQ(before, ask(rpc, "status", "{\"vars\":[\"c\"]}").result);
    EXPECT_EQ("[[\"c\",T,7.5,0,{\"q\":1}]]", untimed(before));
    stop();
}

}  // namespace

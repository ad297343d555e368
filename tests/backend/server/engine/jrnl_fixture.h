// Shared by the journal and API tests: the JSON-RPC layer with the stand-in sibling acting as the
// db service over a real link (what it stores is read back byte for byte), a driven journal
// clock, and peers whose requests reach this process's registry.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "api.h"
#include "api_fdb_write.h"
#include "deadline.h"
#include "err.h"
#include "init.h"
#include "jrnl.h"
#include "ns_rpc_fixture.h"
#include "routine.h"
#include "service.h"
#include "time_.h"

namespace jrnltest {

inline uint64_t now_ms = 1700000000000;
inline uint64_t driven_clock() {
    return now_ms;
}

// Incoming links carry no user of their own, as on the server's sockets: the slot is the
// session binding's. The last one made is kept here.
inline ns_rpc_connection *last_incoming = nullptr;
inline int on_incoming(ns_rpc_connection *rpc, int event, void *data, void *user) {
    if (event == NS_RPC_EV_CREATED) last_incoming = rpc;
    conn_cb_rpc(rpc, event, data, user);
    if (event == NS_RPC_EV_DELETED && rpc == last_incoming) last_incoming = nullptr;
    return 0;
}

// An error member as the predicates and handlers answer it.
inline std::string err(int code) {
    return ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + errstr(code) +
           "\"}";
}

// The same with the "data" text the handlers that refuse on an object add.
inline std::string err_data(int code, const std::string &data) {
    return ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + errstr(code) +
           "\",\"data\":\"" + data + "\"}";
}

class JournalTest : public rpctest::RpcTest {
   protected:
    void SetUp() override {
        RpcTest::SetUp();
        jrnl_clock = driven_clock;
        jrnl_init();
        jstr_init(&temp_str, 1024);
        db_.emplace(std::vector<std::string>{"--listen", path("db.sock")});
        db_link_ = connect_to(*db_, "db.sock", &link());
        entry_.name = const_cast<char *>("db");
        entry_.link = db_link_;
        srv_db = &entry_;
        journal_updated = 0;
    }
    void TearDown() override {
        srv_db = nullptr;
        ns_rpc_on_api_request = nullptr;
        ns_rpc_on_api_response = nullptr;
        RpcTest::TearDown();
        jrnl_free();
        jstr_free(&temp_str);
        jrnl_clock = time_ms;
    }

    // The params of every request the db service received since the last look, exactly as
    // written, each prefixed with its method and a blank.
    std::vector<std::string> stored() { return requests_of(db_link_); }
    // The same for any stand-in sibling on the other end of link.
    std::vector<std::string> requests_of(ns_rpc_connection *link) {
        const std::string list = answered(link, "requests")->result;
        std::vector<std::string> out;
        json_token *root = json_safe(list.c_str(), int32_t(list.size()));
        for (int i = 0;; i++) {
            const char *text = json_path_str(root, std::to_string(i).c_str());
            if (text == nullptr) break;
            const std::string t = text;
            const size_t m = t.find("\"method\":\"") + 10;
            const std::string method = t.substr(m, t.find('"', m) - m);
            const size_t p = t.find("\"params\":");
            out.push_back(method + " " +
                          (p == std::string::npos ? "-" : t.substr(p + 9, t.size() - p - 10)));
        }
        json_free(root);
        return out;
    }

    // The answer's member after the id: ",\"result\":..." or ",\"error\":...", or everything the
    // peer received when that is not one answer.
    std::string answer(ns_rpc_connection *peer, const char *method,
                       const std::string &params = "") {
        const std::string got =
            awaited(peer, exchange(peer, {rpctest::request("q", method, params)}));
        return got.find("},{") != std::string::npos ? got : after_id(got);
    }

    // Whether the text, sent by the peer as one message, ends the peer's link before the stand-in's
    // answer to the "send" that carried it is read: the fate of a text that is not one JSON text.
    bool ends_link(ns_rpc_connection *peer, const std::string &text) {
        rpctest::Call *send = call(peer, "send", rpctest::frames({text}).c_str());
        return wait([&] { return send->calls > 0; }) && send->code == NS_RPC_ERROR_DISCONNECTED;
    }

    // got, or once it is "[]" (nothing came yet) what the peer receives first, up to a far
    // deadline. An answer relayed from a sibling comes in a later turn, later still on a busy
    // machine; a copy's comes from the periodic pass that ends the copy once it outlasts its
    // request's turn, which on a busy machine any copy may: the copies' passes run meanwhile, as
    // the server's loop runs them.
    std::string awaited(ns_rpc_connection *peer, std::string got) {
        for (const test::Deadline deadline; got == "[]" && !deadline.passed();) {
            api_fdb_write_routine();
            got = inbox(peer);
        }
        return got;
    }

    // The member after the id of the one answer with id "q" that got holds, also when that
    // answer holds "},{"; got itself when it is no such answer.
    static std::string after_id(const std::string &got) {
        const std::string head = "[{\"jsonrpc\":\"2.0\",\"id\":\"q\"";
        if (got.compare(0, head.size(), head) != 0 || got.size() < head.size() + 2) return got;
        return got.substr(head.size(), got.size() - head.size() - 2);
    }

    // The token a successful log-in answers, "" otherwise; the password is "<login>-pass1".
    std::string log_in(ns_rpc_connection *peer, const char *login, const char *browser = "") {
        const std::string got = answer(
            peer, "user_login",
            "{\"login\":\"" + std::string(login) + "\",\"password\":\"" + login + "-pass1\"" +
                (*browser != '\0' ? ",\"browser\":\"" + std::string(browser) + "\"" : "") + "}");
        if (got.size() != 11 + 64 + 1 || got.compare(0, 11, ",\"result\":\"") != 0) return "";
        return got.substr(11, 64);
    }

    // A peer logged in to a fresh session of login; extra as client() takes it.
    ns_rpc_connection *session_of(const char *login, std::string *token = nullptr,
                                  const std::vector<std::string> &extra = {}) {
        ns_rpc_connection *peer = client(extra);
        const std::string tok = log_in(peer, login);
        EXPECT_EQ(64u, tok.size()) << login;
        EXPECT_EQ(",\"result\":true",
                  answer(peer, "user_tokin",
                         "{\"login\":\"" + std::string(login) + "\",\"token\":\"" + tok + "\"}"));
        if (token != nullptr) *token = tok;
        return peer;
    }

    // A peer connected to a listener of its own; its requests reach the registry as a browser's
    // do. Returns our side of its link, on which the fixture's exchange() drives it. extra: more
    // arguments of the stand-in ("--print" lets a test read, from clients_.back(), what a link
    // that the server closes received before its end).
    ns_rpc_connection *client(const std::vector<std::string> &extra = {}) {
        const std::string sock = path(("c" + std::to_string(clients_.size()) + ".sock").c_str());
        ns_rpc_bnry_unix_listen(sock.c_str(), on_incoming, nullptr);
        last_incoming = nullptr;
        std::vector<std::string> args{"--connect", sock};
        args.insert(args.end(), extra.begin(), extra.end());
        clients_.emplace_back(args);
        EXPECT_TRUE(clients_.back().ready());
        EXPECT_TRUE(wait([] {
            return last_incoming != nullptr && (last_incoming->flags & NS_RPC_F_CONNECTED);
        }));
        return last_incoming;
    }

    std::optional<test::Sibling> db_;
    std::deque<test::Sibling> clients_;
    ns_rpc_connection *db_link_ = nullptr;
    service_entry entry_{};
};

}  // namespace jrnltest

// Shared by the gateway tests: the API fixture on a data directory with two projects and their
// gateway objects, a group that gives "bob" the view and edit rights on some of them, the flood
// guard on a private store, the stand-in sibling acting as the drv_gateway service over a real
// link, and the gateway list built from the objects.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "gw.h"
#include "init.h"
#include "ns_ddos.h"
#include "param.h"
#include "project_schema.h"
#include "service.h"

namespace gwtest {

using apitest::OK;
using jrnltest::err;
using rpctest::request;

constexpr const char *kMac = "AABBCCDDEEFF";     // g1 and area/g2
constexpr const char *kHidden = "001122334455";  // g3, closed to bob
constexpr const char *kOther = "FFEEDDCCBBAA";   // in a project bob has no group in
constexpr const char *kG1 = "/projects/demo.project/nodes/g1.gateway";
constexpr const char *kG2 = "/projects/demo.project/nodes/area/g2.gateway";
constexpr const char *kG3 = "/projects/demo.project/nodes/g3.gateway";
constexpr const char *kG4 = "/projects/other.project/nodes/g4.gateway";

// "demo" lets the members of its group "ops" (bob) view and edit, except g3, which only "eng"
// may; "other" has no group at all.
const std::pair<const char *, const char *> kFiles[] = {
    {"projects/demo.project/@prop.json", R"({"id":7})"},
    {"projects/demo.project/@access.json", R"({"view":{"mode":"deny"},"edit":{"mode":"deny"}})"},
    {"projects/demo.project/groups/ops.group/@prop.json", R"({"users":["bob"]})"},
    {"projects/demo.project/nodes/g1.gateway/@prop.json", R"({"id":1,"mac":"AABBCCDDEEFF"})"},
    {"projects/demo.project/nodes/area/g2.gateway/@prop.json", R"({"id":2,"mac":"AABBCCDDEEFF"})"},
    {"projects/demo.project/nodes/g3.gateway/@prop.json", R"({"id":3,"mac":"001122334455"})"},
    {"projects/demo.project/nodes/g3.gateway/@access.json",
     R"({"view":{"groups":["eng.group"]},"edit":{"groups":["eng.group"]}})"},
    // No gateways of the list: a lower-case MAC, one too short, a node naming a MAC, no MAC.
    {"projects/demo.project/nodes/low.gateway/@prop.json", R"({"id":4,"mac":"aabbccddeeff"})"},
    {"projects/demo.project/nodes/short.gateway/@prop.json", R"({"id":5,"mac":"AABBCCDDEEF"})"},
    {"projects/demo.project/nodes/n1.node/@prop.json", R"({"id":6,"mac":"0A0B0C0D0E0F"})"},
    {"projects/demo.project/nodes/none.gateway/@prop.json", R"({"id":8})"},
    {"projects/other.project/@prop.json", R"({"id":9})"},
    {"projects/other.project/nodes/g4.gateway/@prop.json", R"({"id":1,"mac":"FFEEDDCCBBAA"})"},
};

class GwTest : public apitest::ApiTest {
   protected:
    const char *schema() const override { return test::kProjectSchema; }
    void lay_out(usertest::Data &data) override {
        for (const auto &[rel, content] : kFiles) data.write(rel, content);
    }

    void SetUp() override {
        ApiTest::SetUp();
        ddos_file_ = path("ddos.kvdb");
        ns_ddos_param_db_file = ddos_file_.c_str();
        ASSERT_EQ(0, ns_ddos_init());
        drv_.emplace(std::vector<std::string>{"--listen", path("drv_gateway.sock")});
        entry_.name = const_cast<char *>("drv_gateway");
        entry_.link = connect_to(*drv_, "drv_gateway.sock", &link());
        entry_.connected = 1;
        srv_drv_gateway = &entry_;
        gw_init();
        // As the connect of the service's link would.
        gw_resubscribe();
        ASSERT_TRUE(wait([&] { return subscriptions() == kBoth; })) << subscriptions();
    }
    void TearDown() override {
        gw_free();
        srv_drv_gateway = nullptr;
        ApiTest::TearDown();
        ns_ddos_param_db_file = nullptr;
        param_gateway_log_config_services = "core,scheduler,script,drv_*";
    }

    ns_rpc_connection *drv() const { return entry_.link; }
    // What the drv_gateway stand-in holds subscribed, [[event, id], ...].
    std::string subscriptions() { return answered(drv(), "subscriptions")->result; }
    static constexpr const char *kBoth = "[[\"info\",null],[\"gateway_scheduler\",null]]";

    // The drv_gateway stand-in reports the states (a JSON array) to its "info" watchers; the
    // report reaches this process before the answer, on the same link.
    void report(const std::string &states) {
        answered(drv(), "gateway_report", ("{\"gateways\":" + states + "}").c_str());
    }

    // The addresses the flood guard trusts.
    static std::set<std::string> trusted() {
        std::set<std::string> out;
        uint32_t n = 0;
        ns_ddos_ip **list = ns_ddos_get_list(&n);
        for (uint32_t i = 0; i < n; i++)
            if (list[i]->authorized_since != 0) out.insert(list[i]->ip);
        return out;
    }

    // What a peer received until the text shows up (or the patience ran out).
    std::string seen_until(ns_rpc_connection *peer, const std::string &text) {
        std::string seen;
        wait([&] {
            seen += inbox(peer);
            return seen.find(text) != std::string::npos;
        });
        return seen;
    }

    std::string ddos_file_;
    std::optional<test::Sibling> drv_;
    service_entry entry_{};
};

}  // namespace gwtest

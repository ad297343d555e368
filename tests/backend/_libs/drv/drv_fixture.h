// Shared by the drv test programs: a fixture that writes a vars file into a temporary folder,
// starts the framework on it and stops it after each test with its settings and hooks restored.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv.h"
#include "drv_internal.h"
#include "ns.h"
#include "ns_rpc.h"
#include "tmpdir.h"

namespace drvtest {

// A vars file of the given variable rows, written out as they are (JSON cells), under keys.
inline std::string vars_file(const std::string &keys, const std::vector<std::string> &rows,
                             const std::string &signature = "sig1", const std::string &nodes = "") {
    std::string s = "{\"signature\":\"" + signature + "\",\"keys\":{\"vars\":" + keys;
    if (!nodes.empty()) s += ",\"nodes\":[\"name\"]";
    s += "},\"rows\":{\"vars\":[";
    for (size_t i = 0; i < rows.size(); i++) s += (i ? "," : "") + rows[i];
    s += "]";
    if (!nodes.empty()) s += ",\"nodes\":" + nodes;
    return s + "}}";
}

// A vars file of named variables, each with a rounding.
inline std::string named_vars(const std::vector<std::pair<std::string, int>> &vars,
                              const std::string &signature = "sig1") {
    std::vector<std::string> rows;
    for (const auto &[name, round] : vars)
        rows.push_back("[\"" + name + "\"," + std::to_string(round) + "]");
    return vars_file("[\"name\",\"round\"]", rows, signature);
}

class DrvFixture : public ::testing::Test {
   protected:
    test::TempDir dir;
    std::string vars_path = dir.file("vars.json");

    void SetUp() override {
        drv_default_param_check_file = 0;
        drv_ex_set_param_vars_file(vars_path.c_str());
    }

    void TearDown() override {
        drv_ex_stop();
        drv_on_compare = cb_compare;
        drv_on_before_var_changed = drv_on_after_var_changed = nullptr;
        drv_on_var_pushed = nullptr;
        drv_on_init = drv_on_ready = drv_on_start = drv_on_loop = nullptr;
        drv_on_exit = drv_on_free = drv_on_before_unload = drv_on_after_upload = nullptr;
        drv_on_unload_var = drv_on_unload_node = nullptr;
        drv_on_upload_var = drv_on_upload_node = nullptr;
        drv_on_subscribe = drv_on_unsubscribe = nullptr;
        drv_param_node_data_size = drv_param_var_data_size = 0;
        drv_param_log_var = drv_param_log_drv = 0;
        drv_logger = nullptr;
        ns_rpc_on_log_app = nullptr;
        param_values_file = nullptr;
        param_save_values = 0;
        param_values_save_interval = 0;
        ns_clock_offset = 0;
    }

    void write_vars(const std::string &json) { dir.write_file("vars.json", json); }

    // Writes the file, starts the framework and loads it.
    void start(const std::string &json) {
        write_vars(json);
        drv_ex_start(nullptr);
        drv_load_vars();
    }

    void reload(const std::string &json) {
        write_vars(json);
        drv_load_vars();
    }

    static const drv_change *queued() {
        return reinterpret_cast<const drv_change *>(drv_internal::changes.data);
    }
};

}  // namespace drvtest

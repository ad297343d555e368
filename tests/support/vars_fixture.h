// Header-only: writes the builder's vars file ("vars/server.json" below a data directory) from a
// compact description of node and variable rows, for the tests of the variable model, the core
// link and the live-data API; and puts the framework's settings that the model's start makes
// back to their defaults.
//
//   using namespace varstest;
//   write_vars(data_dir,
//              {node("plant", "/projects/demo/nodes/plant.node", {{"tags", q("a,b")}})},
//              {var("plant.t1", 0, 0, {{"alarm", "1"}, {"unit", q("C")}}),
//               {{"name", q("loose")}, {"varid", "1"}}});  // a row without "nodeid"
//
// A row is a list of cells, each a column name and the cell's JSON text as it stands ("3",
// "\"a,b\"" or q("a,b"), "{\"type\":1}"). The file's keys are the union of the rows' columns in
// the order they are first seen, nodes and variables apart; a row without one of the columns gets
// {} there, which the framework's getters read as absent (the column's default). Without node
// rows the file has no "nodes" keys or rows at all.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "drv.h"
#include "ns_rpc.h"

namespace varstest {

// One row: column name -> the cell's JSON text.
using cells = std::vector<std::pair<std::string, std::string>>;

// The JSON string of text: quotes, backslashes and control characters escaped.
inline std::string q(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A node row: "name" and "path" (an empty text leaves that cell out), then the further cells.
inline cells node(const std::string &name, const std::string &path, cells more = {}) {
    cells row;
    if (!name.empty()) row.emplace_back("name", q(name));
    if (!path.empty()) row.emplace_back("path", q(path));
    row.insert(row.end(), more.begin(), more.end());
    return row;
}

// A variable row: "name", "nodeid", "varid", then the further cells.
inline cells var(const std::string &name, int nodeid, int varid, cells more = {}) {
    cells row{
        {"name", q(name)}, {"nodeid", std::to_string(nodeid)}, {"varid", std::to_string(varid)}};
    row.insert(row.end(), more.begin(), more.end());
    return row;
}

namespace detail {

inline std::vector<std::string> columns(const std::vector<cells> &rows) {
    std::vector<std::string> keys;
    for (const cells &row : rows)
        for (const auto &cell : row) {
            bool seen = false;
            for (const std::string &k : keys) seen = seen || k == cell.first;
            if (!seen) keys.push_back(cell.first);
        }
    return keys;
}

// "keys" array and "rows" array of one kind of rows.
inline std::pair<std::string, std::string> table(const std::vector<cells> &rows) {
    const std::vector<std::string> keys = columns(rows);
    std::string k = "[", r = "[";
    for (size_t i = 0; i < keys.size(); i++) k += (i ? "," : "") + q(keys[i]);
    for (size_t n = 0; n < rows.size(); n++) {
        r += n ? ",[" : "[";
        for (size_t i = 0; i < keys.size(); i++) {
            std::string cell = "{}";
            for (const auto &c : rows[n])
                if (c.first == keys[i]) cell = c.second;
            r += (i ? "," : "") + cell;
        }
        r += "]";
    }
    return {k + "]", r + "]"};
}

}  // namespace detail

// The text of a vars file with these rows and that signature.
inline std::string vars_json(const std::vector<cells> &nodes, const std::vector<cells> &vars,
                             const std::string &signature = "sig1") {
    const auto [vk, vr] = detail::table(vars);
    std::string keys = "\"vars\":" + vk, rows = "\"vars\":" + vr;
    if (!nodes.empty()) {
        const auto [nk, nr] = detail::table(nodes);
        keys += ",\"nodes\":" + nk;
        rows += ",\"nodes\":" + nr;
    }
    return "{\"signature\":" + q(signature) + ",\"keys\":{" + keys + "},\"rows\":{" + rows + "}}";
}

// Writes text as <data_dir>/vars/server.json, making the folder; returns the file's path.
inline std::string write_vars_text(const std::string &data_dir, const std::string &text) {
    const std::filesystem::path dir = std::filesystem::path(data_dir) / "vars";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "server.json").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
}

// Writes the vars file of these rows below data_dir; returns the file's path.
inline std::string write_vars(const std::string &data_dir, const std::vector<cells> &nodes,
                              const std::vector<cells> &vars,
                              const std::string &signature = "sig1") {
    return write_vars_text(data_dir, vars_json(nodes, vars, signature));
}

// What var_init set in the framework, back to the framework's defaults.
inline void reset_framework() {
    drv_on_before_unload = drv_on_after_upload = nullptr;
    drv_on_load_failed = nullptr;
    drv_on_unload_var = drv_on_unload_node = nullptr;
    drv_on_upload_var = drv_on_upload_node = nullptr;
    drv_on_subscribe = drv_on_unsubscribe = nullptr;
    drv_param_node_data_size = drv_param_var_data_size = 0;
    drv_default_update_event = "update";
    drv_default_upload_event = "upload";
    drv_default_unload_event = "unload";
    drv_default_param_check_client = 1;
    drv_default_param_check_file = 1;
    drv_param_calendar_file = nullptr;
    param_vars_file = nullptr;
    drv_logger = nullptr;
    ns_rpc_on_log_app = nullptr;
}

}  // namespace varstest

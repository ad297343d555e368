#include "errors.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "err.h"
#include "file.h"
#include "init.h"
#include "json.h"
#include "json_doc.h"
#include "log_lines.h"
#include "param.h"
#include "tmpdir.h"

namespace {

// A logger without file or console output whose lines, stamp cut off, are in log_.lines().
class Logged : public testing::Test {
   protected:
    void SetUp() override { errors_logger = log_.handle(); }
    void TearDown() override {
        errors_logger = nullptr;
        errors_free();
        free_paths();
    }
    test::LogLines log_;
};

TEST_F(Logged, InitRegistersTheServerBlock) {
    param_log_erro = 1;
    errors_init();
    errors_init();  // a second start agrees with the first
    EXPECT_STREQ(errstr(5000), "SERVER_ERROR_NOT_READY");
    EXPECT_STREQ(errstr(5025), "SERVER_ERROR_OBJECT_NOT_FOUND");
    EXPECT_STREQ(errstr(5038), "SERVER_ERROR_VALIDATION_PATH");
    EXPECT_STREQ(errstr(5052), "SERVER_ERROR_OBJECT_INACTIVE");
    EXPECT_EQ(errexst(5050), nullptr);
    EXPECT_EQ(errexst(5033), nullptr);
    EXPECT_LE(errmin, 5000);
    EXPECT_GE(errmax, 5052);
    EXPECT_EQ(log_.lines(),
              (std::vector<std::string>{"ERRO [---------] init\r\n", "ERRO [---------] init\r\n"}));
}

// The page shows an error by its description when the index has one and by its bare name
// otherwise: the demo's list describes every code of the server's block.
TEST_F(Logged, TheDemoDescribesEveryServerCode) {
    errors_init();
    const std::string path = std::string(DEMO_DIR) + "/services/server/errors.json";
    char *text = file_read_text(path.c_str());
    ASSERT_NE(nullptr, text) << path;
    test::JsonDoc doc(text);
    free(text);
    ASSERT_NE(nullptr, doc.root());
    std::map<int64_t, std::string> described;
    for (json_token *e = json_first(doc.root()); e != nullptr; e = json_next(e))
        described[json_int(e, "code")] = json_str_def(e, "desc", "");
    for (int code = errmin; code <= errmax; code++) {
        if (errexst(code) == nullptr || code < 5000) continue;
        EXPECT_NE("", described[code]) << code << " " << errstr(code);
    }
}

// The frame frees its logger after the server's modules are freed: from then on a category
// writes nothing, rather than into the freed logger.
TEST_F(Logged, AfterTheFreeCategoriesWriteNothing) {
    param_log_app = 1;
    errors_init();
    app_log(0, "before the free");
    EXPECT_EQ(1, log_.count("before the free"));
    log_.clear();
    errors_free();
    app_log(0, "after the free");
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Logged, SwitchedOffLogsNothing) {
    param_log_erro = 0;
    errors_init();
    test::TempDir services;
    path_services_dir = strdup(services.path().c_str());
    errors_scan(path_services_dir);
    EXPECT_TRUE(log_.lines().empty());
    param_log_erro = 1;
}

// Each category writes its tag while its switch is on, and nothing while it is off.
TEST_F(Logged, Categories) {
    using log_fn = void (*)(uint32_t, const char *, ...);
    struct row {
        log_fn fn;
        const char *tag;
        uint8_t *on;
    };
    const row rows[] = {
        {errors_log, "ERRO", &param_log_erro}, {conn_log, "CONN", &param_log_conn},
        {app_log, " APP", &param_log_app},     {user_log, "USER", &param_log_user},
        {api_log, " API", &param_log_api},     {jrnl_log, "JRNL", &param_log_jrnl},
        {gw_log, "  GW", &param_log_gw},       {alarm_log, "ALRM", &param_log_alarm},
        {ntf_log, " NTF", &param_log_ntf},     {obj_log, " OBJ", &param_log_fdb},
        {var_log, " VAR", &param_log_var},
    };
    for (const row &r : rows) {
        const uint8_t saved = *r.on;
        log_.clear();
        *r.on = 1;
        r.fn(42, "x=%d", 7);
        r.fn(0, "none");
        *r.on = 0;
        r.fn(42, "hidden");
        *r.on = saved;
        EXPECT_EQ(log_.lines(),
                  (std::vector<std::string>{std::string(r.tag) + " [000000042] x=7\r\n",
                                            std::string(r.tag) + " [---------] none\r\n"}))
            << r.tag;
    }
}

TEST_F(Logged, LongMessageCutEmptyLineAndFloodGuard) {
    param_log_app = 1;
    const std::string big(300, 'a');
    app_log(0, "%s", big.c_str());
    // An empty or missing format is a bare line end, without the stamp of a line.
    const char *empty = "";
    const char *none = nullptr;
    app_log(0, empty);
    app_log(7, none);
    cb_ns_ddos_log("blocked 10.0.0.1");
    ASSERT_EQ(log_.lines().size(), 4u);
    EXPECT_EQ(log_.lines()[0], " APP [---------] " + std::string(255, 'a') + "\r\n");
    EXPECT_EQ(log_.raw_lines()[1], "\r\n");
    EXPECT_EQ(log_.raw_lines()[2], "\r\n");
    EXPECT_EQ(log_.lines()[3], "DDOS blocked 10.0.0.1\r\n");
}

// ---- The index ----

struct sibling {
    std::string folder;
    std::string file;  // "" for none
};

// The folders' names in the order the services folder lists them.
std::vector<std::string> listed(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    return names;
}

std::map<std::string, std::string> index_as_text() {
    std::map<std::string, std::string> out;
    uint32_t pos = 0;
    while (text_map_item *it = text_map_next(&errors, &pos)) {
        const error_entry *e = static_cast<const error_entry *>(it->value);
        EXPECT_STREQ(it->key, e->code);
        out[e->code] =
            std::string(e->name ? e->name : "<null>") + " " + (e->desc ? e->desc : "<null>");
    }
    return out;
}

TEST_F(Logged, ScanMergesTheSiblingsLists) {
    test::TempDir services;
    const sibling siblings[] = {
        {"db", R"([{"code":2450,"name":"DB_ONE"},{"code":2451,"name":"DB_TWO","desc":"d1"}])"},
        {"core",
         R"([{"code":2450,"name":"CORE_ONE","desc":{"en":"x \"q\""}},)"
         R"({"code":2452},{"name":"NO_CODE"},7,{"code":"abc","name":"TEXT","desc":[1,2]}])"},
        {"exec", ""},                                  // no list at all
        {"trends", R"([{"code":2460,"name":"CUT")"},   // damaged
        {"builder", R"({"code":2461,"name":"OBJ"})"},  // not an array
        {".hidden", R"([{"code":2470,"name":"HIDDEN"}])"},
    };
    for (const sibling &s : siblings) {
        std::filesystem::create_directories(services.file(s.folder));
        if (!s.file.empty()) services.write_file(s.folder + "/errors.json", s.file);
    }
    services.write_file("errors.json", R"([{"code":2480,"name":"NOT_A_FOLDER"}])");
    path_services_dir = strdup(services.path().c_str());
    errors_scan(path_services_dir);

    // 2450 is named by the folder listed first; the description may come from the other one.
    std::string first_2450;
    for (const std::string &name : listed(services.path())) {
        if (name == "db" || name == "core") {
            first_2450 = name == "db" ? "DB_ONE" : "CORE_ONE";
            break;
        }
    }
    const std::map<std::string, std::string> expected = {
        {"2450", first_2450 + " {\"en\":\"x \\\"q\\\"\"}"},
        {"2451", "DB_TWO \"d1\""},
        {"2452", "<null> <null>"},
        {"abc", "TEXT [1,2]"},
    };
    EXPECT_EQ(index_as_text(), expected);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"ERRO [---------] prepare erro index\r\n"});
}

TEST_F(Logged, ScanWithoutServicesFolder) {
    path_services_dir = strdup("/nonexistent/services");
    errors_scan(path_services_dir);
    EXPECT_EQ(errors.count, 0u);
}

}  // namespace

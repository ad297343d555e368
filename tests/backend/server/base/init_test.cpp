#include "init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "errors.h"
#include "fdb.h"
#include "file.h"
#include "ns.h"
#include "ns_http.h"
#include "param.h"
#include "tmpdir.h"

namespace {

std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string server_js_text() {
    jstr w{};
    get_server_js(&w);
    std::string text(w.buf, w.len);
    jstr_free(&w);
    return text;
}

// The settings as a start with empty configuration files leaves them; only "html_dir", which
// is resolved against the executable's folder, is pinned.
TEST(ServerJs, DefaultSettingsGolden) {
    const char *html = param_html_dir;
    param_html_dir = "/opt/scada/html";
    const std::string text = server_js_text();
    param_html_dir = html;
    EXPECT_EQ(text, file_text(std::string(getenv("TEST_DATA_DIR")) + "/server/server.js"));
}

// The file beside the executable is the text of server_js, replaced whole at every start.
TEST(ServerJs, WrittenBesideTheExecutable) {
    const std::string path = file_here("server.js");
    ASSERT_FALSE(std::filesystem::exists(path)) << path << " is in use";
    for (const char *theme : {"dark", "light"}) {
        param_theme = theme;
        init_server_js();
        EXPECT_EQ(file_text(path), std::string(server_js.buf, server_js.len));
        EXPECT_NE(file_text(path).find(std::string("\"theme\":\"") + theme + "\""),
                  std::string::npos);
    }
    param_theme = "dark";
    std::filesystem::remove(path);
    jstr_free(&server_js);
}

void add_error(const char *code, const char *name, const char *desc) {
    error_entry *e = static_cast<error_entry *>(calloc(1, sizeof(error_entry)));
    e->code = strdup(code);
    e->name = name ? strdup(name) : nullptr;
    e->desc = desc ? strdup(desc) : nullptr;
    text_map_set(&errors, e->code, e);
}

// What the front end gets from odd values: setting texts escaped, error names as they are,
// codes that are not numbers quoted, the demo account only in demo mode.
TEST(ServerJs, Members) {
    struct row {
        const char **setting;
        const char *value;
        uint8_t demo_mode;
        const char *expected;  // a piece of the text
    };
    const row rows[] = {
        {&param_theme, "a\"b\nc\\", 0, "\"theme\":\"a\\\"b\\nc\\\\\""},
        {&param_demo_password, "pw", 0,
         "\"demo_mode\":false,\"demo_login\":null,\"demo_password\":null,"},
        {&param_demo_password, "pw", 1,
         "\"demo_mode\":true,\"demo_login\":\"demo\",\"demo_password\":\"pw\","},
        {&param_demo_password, nullptr, 1, "\"demo_login\":\"demo\",\"demo_password\":null,"},
        {&param_brand_link, nullptr, 0, "\"brand_link\":null,"},
    };
    for (const row &r : rows) {
        const char *saved = *r.setting;
        *r.setting = r.value;
        param_demo_mode = r.demo_mode;
        const std::string text = server_js_text();
        *r.setting = saved;
        param_demo_mode = 0;
        EXPECT_NE(text.find(r.expected), std::string::npos) << r.expected << "\n" << text;
    }

    add_error("2450", "DB \"OFF\"", "{\"en\":\"x\"}");
    const std::string one = server_js_text();
    EXPECT_EQ(one.substr(one.find("var backend_errors")),
              "var backend_errors=[{\"code\":2450,\"name\":\"DB "
              "\"OFF\"\",\"desc\":{\"en\":\"x\"}}];\n\n");
    errors_free();
    add_error("abc\"", nullptr, nullptr);
    const std::string odd = server_js_text();
    EXPECT_EQ(odd.substr(odd.find("var backend_errors")),
              "var backend_errors=[{\"code\":\"abc\\\"\",\"name\":null}];\n\n");
    errors_free();
}

// One start and stop. Without translations beside the executable every key translates to
// itself: the two derived settings take their keys, a text the administrator set stays. The
// folders are made with their search bit, so that anything can be made inside them; the gzip
// cache is emptied but kept; free_env removes "temp" beside the executable. One test, since
// "temp" beside the executable is shared by every start.
TEST(Env, StartAndStop) {
    struct row {
        const char *bottom_text;
        const char *expected_bottom;
        const char *projects_text;
        const char *expected_projects;
    };
    const row rows[] = {
        {"Telvana Quor.Duvoze", "login_bottom_link_text", nullptr, "template_projects_text"},
        {"Our plant", "Our plant", "Templates", "Templates"},
    };
    const std::string temp = file_here("temp");
    if (std::filesystem::exists(temp)) GTEST_SKIP() << temp << " is in use";
    for (const row &r : rows) {
        test::TempDir tmp;
        const std::string data = tmp.file("data");
        param_data_dir = data.c_str();
        std::filesystem::create_directories(tmp.file("cache/sub"));
        tmp.write_file("cache/sub/page.gz", "x");
        const std::string cache = tmp.file("cache");
        ns_http_param_gzip_cache_dir = cache.c_str();
        param_brand_login_bottom_link_text = r.bottom_text;
        param_template_projects_text = r.projects_text;

        // What a run cut short left in the job folders.
        ASSERT_EQ(0, file_mkpath((temp + "/import/a-2026/a.project").c_str(), 0750));
        ASSERT_EQ(0, file_mkpath((temp + "/export/n1-2026").c_str(), 0750));
        std::ofstream(temp + "/export/n1-2026.tgz") << "x";

        init_env();
        init_paths();
        // Moved into the staging area, for the removal's thread to take.
        EXPECT_TRUE(std::filesystem::is_empty(temp + "/import"));
        EXPECT_TRUE(std::filesystem::is_empty(temp + "/export"));
        EXPECT_EQ(data + "/" FDB_STAGE_NAME, path_stage_dir);
        EXPECT_EQ(std::string(path_stage_dir), init_stage_areas()[0]);
        EXPECT_EQ(3, std::distance(std::filesystem::directory_iterator(path_stage_dir),
                                   std::filesystem::directory_iterator()));
        EXPECT_STREQ(param_brand_login_bottom_link_text, r.expected_bottom);
        EXPECT_STREQ(param_template_projects_text, r.expected_projects);
        EXPECT_STREQ(theme_path, "themes/dark/");
        EXPECT_EQ(ns_http_param_allow_cache_time, 0u);
        EXPECT_EQ(ns_http_param_memcache, param_http_cache_size);
        for (const char *dir : {path_gateways_dir, path_users_dir, path_projects_dir,
                                path_backups_dir, path_calendar_dir, path_export_dir,
                                path_import_dir, path_stage_dir, path_temp_stage_dir}) {
            struct stat st {};
            ASSERT_EQ(stat(dir, &st), 0) << dir;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
            EXPECT_EQ(st.st_mode & 0777, 0750u) << dir;
        }
        EXPECT_EQ(std::string(path_users_dir), data + "/users");
        EXPECT_EQ(std::string(path_import_dir), temp + "/import");
        EXPECT_TRUE(std::filesystem::is_empty(cache));
        const std::string exe_dir = file_here(".");
        EXPECT_EQ(std::string(path_services_dir), exe_dir.substr(0, exe_dir.rfind('/')));
        editor_hold *h = static_cast<editor_hold *>(calloc(1, sizeof(editor_hold)));
        h->path = strdup("/projects/p1");
        h->login = strdup("admin");
        text_map_set(&holds, h->path, h);

        free_env();
        free_paths();
        ns_http_param_gzip_cache_dir = nullptr;
        param_data_dir = "../../data";
        EXPECT_FALSE(std::filesystem::exists(temp));
    }
}

// The mask is on only in demo mode with obfuscation, and the same at every start.
TEST(Demo, Mask) {
    struct row {
        uint8_t demo_mode, obfuscate;
        bool masked;
    };
    for (const row &r : {row{0, 1, false}, row{1, 0, false}, row{1, 1, true}}) {
        param_demo_mode = r.demo_mode;
        param_demo_ip_obfuscate = r.obfuscate;
        ns_param_ip_obfuscate = 0;
        init_demo();
        const uint32_t first = ns_param_ip_obfuscate;
        ns_param_ip_obfuscate = 0;
        init_demo();
        EXPECT_EQ(ns_param_ip_obfuscate != 0, r.masked);
        EXPECT_EQ(ns_param_ip_obfuscate, first);
    }
    param_demo_mode = 0;
    param_demo_ip_obfuscate = 1;
    ns_param_ip_obfuscate = 0;
}

}  // namespace

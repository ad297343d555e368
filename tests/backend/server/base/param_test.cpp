#include "param.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cfg.h"
#include "ns.h"
#include "tmpdir.h"

namespace {

// The whole file, or "<missing>".
std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string golden(const std::string &name) {
    return file_text(std::string(getenv("TEST_DATA_DIR")) + "/server/" + name);
}

// Reads the settings from a config.cfg of the given text, with the data directory inside the
// temporary folder, so that the layout check never touches the tree.
class Settings : public testing::Test {
   protected:
    void read(const std::string &extra = "") {
        tmp_.write_file("config.cfg", "data_dir=" + tmp_.file("data") + "\n" + extra);
        cfg_ = cfg_open(tmp_.file("config.cfg").c_str(), tmp_.file("config.default").c_str());
        ASSERT_NE(cfg_, nullptr);
        cb_service_config(cfg_);
    }
    void TearDown() override { cfg_free(cfg_); }

    test::TempDir tmp_;
    cfg_file *cfg_ = nullptr;
};

// Every key is declared in order with the empty lines between the groups; the defaults file
// holds every default, keys without one (no built-in passwords) written commented.
TEST_F(Settings, WritesEveryKeyInOrder) {
    read();
    ASSERT_EQ(cfg_make(cfg_), 0);
    EXPECT_EQ(tmp_.read_file("config.default"), golden("config.default"));
    std::string expected = golden("config.default");
    const std::string data_line = "data_dir=../../data";
    expected.replace(expected.find(data_line), data_line.size(), "data_dir=" + tmp_.file("data"));
    EXPECT_EQ(tmp_.read_file("config.cfg"), expected);
}

TEST_F(Settings, DefaultsAndValues) {
    read();
    EXPECT_STREQ(param_language, "ru");
    EXPECT_EQ(param_port_http, 80u);
    EXPECT_EQ(param_redirect_to_https, 1);
    EXPECT_EQ(param_ddos_max_ip_sent_per_period, 10000000u);
    EXPECT_EQ(param_stat_polling_interval, 1000u);
    EXPECT_EQ(param_demo_ip_obfuscate, 1);
    EXPECT_EQ(param_default_admin_password, nullptr);
    EXPECT_EQ(param_demo_password, nullptr);
    EXPECT_EQ(param_sync_calendar_apikey, nullptr);  // no value, not an empty text
    EXPECT_EQ(param_template_projects_text, nullptr);
    EXPECT_STREQ(ns_param_allowed_ip, "*");
    EXPECT_STREQ(ns_param_ssl_protocols, "TLSv1.2,TLSv1.3");
    EXPECT_STREQ(param_gateway_tunnel, "ws://127.0.0.1:11211");  // "://" keeps it as it is
    ASSERT_NE(param_html_dir, nullptr);
    EXPECT_EQ(param_html_dir[0], '/');
    EXPECT_STREQ(param_html_dir + strlen(param_html_dir) - 5, "/html");
    EXPECT_EQ(std::string(ns_param_ssl_key_file).find("/ssl/key.pem"),
              strlen(ns_param_ssl_key_file) - 12);
}

TEST_F(Settings, ValuesFromTheFile) {
    read(
        "port_http=0\nport_https=443\nredirect_to_https=7\nddos_max_ip_recv_per_period="
        "5000000000\nlanguage=en\nhtml_dir=/srv/html\ndemo_password=secret\nlogout_interval=12x\n");
    EXPECT_EQ(param_port_http, 0u);
    EXPECT_EQ(param_port_https, 443u);
    EXPECT_EQ(param_redirect_to_https, 1);
    EXPECT_EQ(param_ddos_max_ip_recv_per_period, 5000000000u);
    EXPECT_STREQ(param_language, "en");
    EXPECT_STREQ(param_html_dir, "/srv/html");
    EXPECT_STREQ(param_demo_password, "secret");
    EXPECT_EQ(param_logout_interval, 12u);
}

// A hand-edited file: the user's line gives the value at both starts, and the second start
// leaves the file as the first wrote it.
TEST_F(Settings, HandEditsHoldThroughTwoStarts) {
    struct row {
        const char *name, *extra, *language, *line;  // line: in the rewritten file
    };
    const row rows[] = {
        {"carriage returns before the line end", "language=en\r\r\n", "en", "language=en\n"},
        {"carriage return before a commented line", "\r#demo_password=secret\n", "ru",
         "\n# demo_password=secret\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        tmp_.write_file("config.cfg", "data_dir=" + tmp_.file("data") + "\n" + r.extra);
        std::string written[2];
        for (std::string &text : written) {
            cfg_file *cfg =
                cfg_open(tmp_.file("config.cfg").c_str(), tmp_.file("config.default").c_str());
            ASSERT_NE(cfg, nullptr);
            cb_service_config(cfg);
            EXPECT_STREQ(param_language, r.language);
            EXPECT_EQ(cfg_make(cfg), 0);
            cfg_free(cfg);
            text = tmp_.read_file("config.cfg");
        }
        EXPECT_NE(written[0].find(r.line), std::string::npos) << written[0];
        EXPECT_EQ(written[0], written[1]);
    }
}

// The switches: their defaults, a file that flips some, and the logger switched off, which
// silences every category whatever its key says.
TEST(LogSwitches, Table) {
    struct row {
        int logger_enabled;
        const char *file;
        std::vector<uint8_t> expected;  // app prj api conn erro user var jrnl gw alarm ntf fdb ddos
    };
    const row rows[] = {
        {1, "", {1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1}},
        {1,
         "log_app=0\nlog_jrnl=1\nlog_alrm=2\nlog_ddos=0\n",
         {0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0}},
        {0, "log_jrnl=1\nlog_app=1\n", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    uint8_t *const switches[] = {&param_log_app,  &param_log_prj,   &param_log_api, &param_log_conn,
                                 &param_log_erro, &param_log_user,  &param_log_var, &param_log_jrnl,
                                 &param_log_gw,   &param_log_alarm, &param_log_ntf, &param_log_fdb,
                                 &param_log_ddos};
    for (const row &r : rows) {
        test::TempDir tmp;
        tmp.write_file("config.cfg", r.file);
        cfg_file *cfg =
            cfg_open(tmp.file("config.cfg").c_str(), tmp.file("config.default").c_str());
        param_read_log_switches(cfg, r.logger_enabled);
        std::vector<uint8_t> got;
        for (uint8_t *s : switches) got.push_back(*s);
        EXPECT_EQ(got, r.expected) << r.file;
        ASSERT_EQ(cfg_make(cfg), 0);
        const std::string written = tmp.read_file("config.cfg");
        EXPECT_LT(written.find("log_app="), written.find("log_prj="));
        EXPECT_LT(written.find("log_fdb="), written.find("log_ddos="));
        cfg_free(cfg);
    }
}

// ---- The layout check ----

struct layout_case {
    const char *name;
    std::vector<std::string> before;  // files to make, each holding its own name
    std::vector<std::string> after;   // what must be there after two starts
    std::vector<std::string> gone;    // what must not be there
    int announced;                    // times the move is printed over the two starts
};

class Layout : public testing::TestWithParam<layout_case> {};

TEST_P(Layout, Check) {
    const layout_case &c = GetParam();
    test::TempDir tmp;
    for (const std::string &entry : c.before) {
        const std::string path = tmp.file(entry);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        tmp.write_file(entry, entry);
    }
    const std::string data = tmp.file("data");
    param_data_dir = data.c_str();
    testing::internal::CaptureStdout();
    check_version();
    check_version();  // the next start leaves what the first one made alone
    const std::string out = testing::internal::GetCapturedStdout();
    std::string expected;
    for (int i = 0; i < c.announced; i++) {
        expected += "\n\n" + data + "  -> " + tmp.file("data30") + "\n\n";
    }
    EXPECT_EQ(out, expected);
    for (const std::string &entry : c.after) {
        const size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            struct stat st {};
            ASSERT_EQ(stat(tmp.file(entry).c_str(), &st), 0) << entry;
            if (S_ISDIR(st.st_mode) && entry == "data/projects") {
                EXPECT_EQ(st.st_mode & 0777, 0750u);
            }
        } else {
            EXPECT_EQ(file_text(tmp.file(entry.substr(0, eq))), entry.substr(eq + 1)) << entry;
        }
    }
    for (const std::string &entry : c.gone) {
        EXPECT_NE(access(tmp.file(entry).c_str(), F_OK), 0) << entry;
    }
    param_data_dir = "../../data";
}

const char kInfo[] = "{\"version\":3100}";

INSTANTIATE_TEST_SUITE_P(
    Server, Layout,
    testing::Values(
        layout_case{
            "fresh", {}, {"data/projects", std::string("data/info.json=") + kInfo}, {"data30"}, 0},
        layout_case{
            "old_layout_moves",
            {"data/projects/p1/doc", "data/users/u1"},
            {"data/projects", std::string("data/info.json=") + kInfo,
             "data30/projects/p1/doc=data/projects/p1/doc", "data30/users/u1=data/users/u1"},
            {"data/projects/p1", "data/users", "data30/info.json"},
            1},
        layout_case{"current_layout_kept",
                    {"data/projects/p1/doc", "data/info.json"},
                    {"data/projects/p1/doc=data/projects/p1/doc", "data/info.json=data/info.json"},
                    {"data30"},
                    0},
        // data30 already holds an earlier move: the rename fails, so each start tries again, and
        // both folders stay as they were.
        layout_case{"failed_rename_loses_nothing",
                    {"data/projects/p1/doc", "data30/projects/old"},
                    {"data/projects/p1/doc=data/projects/p1/doc",
                     "data30/projects/old=data30/projects/old"},
                    {"data/info.json", "data30/projects/p1"},
                    2}),
    [](const testing::TestParamInfo<layout_case> &info) { return std::string(info.param.name); });

}  // namespace

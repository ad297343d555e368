#include "service.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "file.h"
#include "logger.h"
#include "loopback.h"
#include "sibling.h"
#include "sigterm.h"
#include "tmpdir.h"

namespace {

int report_fd = -1;

void report(const std::string &line) {
    const std::string text = line + "\n";
    if (write(report_fd, text.data(), text.size()) < 0) _exit(99);
}

// A service process in its own folder (the folder stands in for the executable's): it reports
// its hooks as lines on a pipe, so that the test follows it without waiting on a clock.
class Service {
   public:
    Service(const std::string &dir, const std::function<void()> &setup = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        // The disabled mode ends with exit(), which would print this process's pending output
        // a second time.
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            report_fd = fds[1];
            strcpy(file_here_exe_path, dir.c_str());
            if (chdir(dir.c_str()) != 0) _exit(98);
            service_default_param_title = "svc";
            service_default_param_unix_socket = "svc.us";
            service_on_start = [] { report("start"); };
            service_on_connect = [](service_entry *e) {
                report(std::string("connect ") + e->name);
            };
            service_on_disconnect = [](service_entry *e) {
                report(std::string("disconnect ") + e->name);
            };
            // The first pass leaves a mark, so that the lines stay in a fixed order.
            service_on_poll = [] {
                if (!file_exists("polled")) file_write("polled", "1", 1);
            };
            service_on_exit = [] { report("exit"); };
            service_on_stop = [] { report("stop"); };
            service_on_free = [] { report("free"); };
            if (freopen("stderr.txt", "w", stderr) == nullptr) _exit(97);
            setvbuf(stderr, nullptr, _IONBF, 0);
            if (setup) setup();
            // The stop signal is caught from here on, whenever the test sends it.
            sigterm();
            report("ready");
            _exit(service_main());
        }
        close(fds[1]);
        out_ = fds[0];
        ready_ = line() == std::optional<std::string>("ready");
    }
    bool ready() const { return ready_; }
    ~Service() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // The next reported line; nullopt once the process ended.
    std::optional<std::string> line() { return test::read_line(out_); }
    void signal(int sig) { kill(pid_, sig); }
    // Exit status after SIGTERM (or after the process ended by itself when signal is 0).
    int stop(int sig = SIGTERM) {
        if (sig != 0) kill(pid_, sig);
        int st = 0;
        waitpid(pid_, &st, 0);
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

   private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    bool ready_ = false;
};

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The text of the service's log files in dir/logs, in name order.
std::string log_text(const test::TempDir &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.file("logs")))
        if (e.path().filename().string().rfind("svc_log_", 0) == 0) names.push_back(e.path());
    std::sort(names.begin(), names.end());
    std::string all;
    for (const auto &n : names) all += read_all(n);
    return all;
}

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

const char *kLogConfig = "logger_enabled=1\nlogger_print=0\n";

TEST(Service, LinksItsSiblingsAndStopsInOrderOnSigterm) {
    test::TempDir dir;
    const std::string sock = dir.file("a.us");
    dir.write_file("config.cfg", kLogConfig);
    dir.write_file("services.json", "[{\"name\":\"a\",\"unix_socket\":\"" + sock +
                                        "\",\"timeout\":1000},"
                                        "{\"name\":\"b\",\"unix_socket\":\"" +
                                        dir.file("b.us") + "\",\"enabled\":0}]");
    auto sibling = std::make_unique<test::Sibling>(std::vector<std::string>{"--listen", sock});
    ASSERT_TRUE(sibling->ready());
    Service svc(dir.path());
    ASSERT_TRUE(svc.ready());
    EXPECT_EQ("start", svc.line());
    EXPECT_TRUE(file_exists(dir.file("running.tmp").c_str()));
    EXPECT_EQ("connect a", svc.line());
    sibling.reset();
    EXPECT_EQ("disconnect a", svc.line());
    sibling = std::make_unique<test::Sibling>(std::vector<std::string>{"--listen", sock});
    EXPECT_EQ("connect a", svc.line());
    svc.signal(SIGTERM);
    EXPECT_EQ("exit", svc.line());
    EXPECT_EQ("stop", svc.line());
    // The teardown ends the links before the program's own clean-up.
    EXPECT_EQ("disconnect a", svc.line());
    EXPECT_EQ("free", svc.line());
    EXPECT_EQ(0, svc.stop(0));

    EXPECT_FALSE(file_exists(dir.file("running.tmp").c_str()));
    EXPECT_TRUE(file_exists(dir.file("errors.json").c_str()));
    EXPECT_TRUE(file_exists(dir.file("polled").c_str()));
    const std::string cfg = read_all(dir.file("config.cfg"));
    EXPECT_TRUE(has(cfg, "unix_socket=svc.us")) << cfg;
    EXPECT_TRUE(has(read_all(dir.file("config.default")), "enabled=1"));
    const std::string log = log_text(dir);
    // The link comes up in the loop, after "start".
    const char *in_order[] = {" SRV [---------] init",
                              " SRV [---------] listen unix socket: svc.us",
                              " SRV [---------] connecting services",
                              "connecting a on ",
                              " SRV [---------] start",
                              "service connected: a",
                              "service disconnected: a",
                              "service connected: a",
                              " SRV [---------] stop",
                              " SRV [---------] free",
                              " SRV [---------] exit"};
    size_t at = 0;
    for (const char *part : in_order) {
        const size_t found = log.find(part, at);
        EXPECT_NE(std::string::npos, found) << part << "\n" << log;
        if (found != std::string::npos) at = found;
    }
    EXPECT_FALSE(has(log, "connecting b"));
    EXPECT_FALSE(has(log, "crashed"));
}

TEST(Service, LeftoverMarkerReportsACrashAndKeepsThePreviousLog) {
    test::TempDir dir;
    dir.write_file("config.cfg", std::string(kLogConfig) + "log_data=1\n");
    dir.write_file("running.tmp", "12345678");
    mkdir(dir.file("logs").c_str(), 0700);
    dir.write_file("logs/svc_log_2020_01_01_00_00_00.txt", "the previous run\r\n");
    Service svc(dir.path());
    ASSERT_TRUE(svc.ready());
    EXPECT_EQ("start", svc.line());
    // The marker is written afresh: 8 bytes of the start time, big-endian.
    const std::string marker = read_all(dir.file("running.tmp"));
    ASSERT_EQ(8u, marker.size());
    EXPECT_NE("12345678", marker);
    EXPECT_EQ(0, svc.stop());
    EXPECT_EQ("the previous run\r\n", read_all(dir.file("logs/last_crash_log.txt")));
    const std::string log = log_text(dir);
    EXPECT_TRUE(has(log, " SRV [---------] init | error: previous instance was crashed")) << log;
    // Switching the data log on warns once that traffic is logged in clear.
    size_t warnings = 0;
    for (size_t at = log.find("log_data is on"); at != std::string::npos;
         at = log.find("log_data is on", at + 1))
        warnings++;
    EXPECT_EQ(1u, warnings);
}

// The log hands a turn's lines to its writer at the turn's end: a service killed once they are
// written leaves them in its file, and the next start keeps that file as the crash log.
TEST(Service, KilledServiceLeavesTheLinesOfItsFinishedTurns) {
    test::TempDir dir;
    dir.write_file("config.cfg", kLogConfig);
    const auto second_pass = [] {
        service_on_poll = [] {
            static int passes = 0;
            // The line of the first pass is written at the end of its turn, before the second.
            if (++passes == 1) service_log_app(0, "first pass");
            if (passes != 2) return;
            // The writer writes them soon after; the test does not race it.
            logger_sync(service_logger);
            report("second pass");
        };
    };
    {
        Service svc(dir.path(), second_pass);
        ASSERT_TRUE(svc.ready());
        EXPECT_EQ("start", svc.line());
        EXPECT_EQ("second pass", svc.line());
        EXPECT_EQ(128 + SIGKILL, svc.stop(SIGKILL));
    }
    Service again(dir.path());
    ASSERT_TRUE(again.ready());
    EXPECT_EQ("start", again.line());
    EXPECT_EQ(0, again.stop());
    const std::string crash_log = read_all(dir.file("logs/last_crash_log.txt"));
    EXPECT_TRUE(has(crash_log, " SRV [---------] start\r\n")) << crash_log;
    EXPECT_TRUE(has(crash_log, " APP [---------] first pass\r\n")) << crash_log;
}

// A sibling that connects to the service's socket is judged as the process's own link, and a link
// ended for inactivity has its line in the log with the switches as shipped (the layer's trace
// off).
TEST(Service, ALinkToItsSocketIsASiblingsAndItsEndForInactivityIsLogged) {
    test::TempDir dir;
    dir.write_file("config.cfg", std::string(kLogConfig) + "inactivity_timeout=1000\n");
    Service svc(dir.path(), [] {
        service_on_poll = [] {
            static bool told = false;
            for (ns_connection *c = ns_connections; c != nullptr && !told; c = c->next) {
                if ((c->flags & (NS_F_INCOMING | NS_F_UNIX)) != (NS_F_INCOMING | NS_F_UNIX))
                    continue;
                told = true;
                report(std::string("sibling ") + ((c->flags2 & NS_F_SIBLING) ? "yes" : "no"));
            }
        };
    });
    ASSERT_TRUE(svc.ready());
    EXPECT_EQ("start", svc.line());
    const int fd = test::unix_client(dir.file("svc.us"));
    ASSERT_GE(fd, 0);
    EXPECT_EQ("sibling yes", svc.line());
    // Silent, the link is ended after the inactivity time.
    pollfd p{fd, POLLIN, 0};
    const test::Deadline deadline;
    ASSERT_EQ(1, poll(&p, 1, deadline.left_ms()));
    char c;
    EXPECT_EQ(0, read(fd, &c, 1));
    close(fd);
    EXPECT_EQ(0, svc.stop());
    const std::string log = log_text(dir);
    EXPECT_TRUE(has(log, "  NS [")) << log;
    EXPECT_TRUE(has(log, " UNIX | svc.us inactive for 1000 ms: NS_ERROR_INACTIVITY_TIMEOUT\r\n"))
        << log;
}

// Reports what the skeleton made of its configuration, then stops at once.
void report_settings() {
    std::string sw;
    for (uint8_t v : {service_param_log_app, service_param_log_service, service_param_log_api,
                      service_param_log_rpc, service_param_log_ws, service_param_log_http,
                      service_param_log_bnry, service_param_log_ns, service_param_log_data})
        sw += char('0' + v);
    report("switches " + sw + " timeout " + std::to_string(ns_param_timeout) + " keepalive " +
           std::to_string(ns_http_param_keepalive_time));
    service_exit();
}

TEST(Service, ConfigurationIsReadOnceAtStart) {
    const struct {
        const char *config;
        int status;
        const char *reported;  // null: refused before anything runs
        const char *in_log;    // a text the log must hold, or null
    } cases[] = {
        // No files: every switch is off while the logger is.
        {nullptr, 0, "switches 000000000 timeout 10000 keepalive 10000", nullptr},
        {"logger_enabled=1\nlogger_print=0\n", 0,
         "switches 111000000 timeout 10000 keepalive 10000", " SRV [---------] start"},
        {"logger_enabled=1\nlogger_print=0\nlog_app=0\nlog_ns=5\ncpu_core=1\n", 0,
         "switches 011000010 timeout 10000 keepalive 10000", "attach process to cpu core #1 - ok"},
        {"logger_enabled=1\nlogger_print=0\nlog_ns=1\n", 0,
         "switches 111000010 timeout 10000 keepalive 10000", "  NS [---------] "},
        {"inactivity_timeout=65535\n", 0, "switches 000000000 timeout 65535 keepalive 65535",
         nullptr},
        // Values the 16-bit time-outs of the network layer would wrap are refused.
        {"inactivity_timeout=70000\n", 1, nullptr, nullptr},
        {"poll_interval=65536\n", 1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config != nullptr ? c.config : "no files");
        test::TempDir dir;
        if (c.config != nullptr) dir.write_file("config.cfg", c.config);
        Service svc(dir.path(), [] { service_on_init = report_settings; });
        ASSERT_TRUE(svc.ready());
        if (c.reported != nullptr) {
            EXPECT_EQ(c.reported, svc.line());
            EXPECT_EQ("start", svc.line());
        }
        EXPECT_EQ(c.status, svc.stop(0));
        if (c.reported == nullptr) {
            EXPECT_TRUE(has(read_all(dir.file("stderr.txt")), "the largest time-out is 65535 ms"));
            continue;
        }
        if (c.in_log != nullptr) {
            EXPECT_TRUE(has(log_text(dir), c.in_log)) << log_text(dir);
        }
        // Both files hold every declared key after the start.
        for (const char *file : {"config.cfg", "config.default"}) {
            const std::string text = read_all(dir.file(file));
            for (const char *key :
                 {"enabled=1", "poll_interval=", "services_file=", "listen_unix_socket=1",
                  "unix_socket=svc.us", "inactivity_timeout=", "listen_queue_size=4096",
                  "logger_dir=", "logger_title=svc_log", "log_srv=", "log_data="})
                EXPECT_TRUE(has(text, key)) << file << ": " << key;
        }
    }
}

TEST(Service, DisabledServiceWaitsForTheSignalAndTearsDown) {
    test::TempDir dir;
    dir.write_file("config.cfg", std::string(kLogConfig) + "enabled=0\n");
    Service svc(dir.path(), [] { service_on_init = [] { report("init"); }; });
    ASSERT_TRUE(svc.ready());
    svc.signal(SIGTERM);
    EXPECT_EQ("free", svc.line());
    EXPECT_EQ(0, svc.stop(0));
    EXPECT_FALSE(file_exists(dir.file("running.tmp").c_str()));
    EXPECT_FALSE(file_exists(dir.file("svc.us").c_str()));
    const std::string log = log_text(dir);
    EXPECT_TRUE(has(log, " SRV [---------] init\r\n")) << log;
    EXPECT_TRUE(has(log, " SRV [---------] disabled\r\n")) << log;
    EXPECT_TRUE(has(log, " SRV [---------] exit\r\n")) << log;
}

TEST(Service, TakenPortEndsTheProcessWithStatus1) {
    test::TempDir dir;
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr *>(&sin), sizeof sin));
    ASSERT_EQ(0, listen(taken, 1));
    const uint16_t port = test::bound_port(taken);
    ASSERT_NE(0, port);
    dir.write_file("config.cfg", std::string(kLogConfig) + "log_ns=1\n");
    Service svc(dir.path(), [port] {
        service_default_param_tcp_port = port;
        service_default_param_listen_tcp_port = 1;
    });
    EXPECT_EQ(1, svc.stop(0));
    const std::string error =
        "ERROR bind port " + std::to_string(port) + ": Address already in use";
    EXPECT_TRUE(has(read_all(dir.file("stderr.txt")), error));
    // The exit writes the lines the log held, the reason among them.
    EXPECT_TRUE(has(log_text(dir), error)) << log_text(dir);
    // No teardown ran: the next start will report the crash.
    EXPECT_TRUE(file_exists(dir.file("running.tmp").c_str()));
    close(taken);
}

// "tcp_port" 0 asks the kernel for a port: the skeleton listens there and tells which one, so
// that nobody has to guess a free port before the start. Without "listen_tcp_port" nothing
// listens.
TEST(Service, TcpPortZeroListensOnThePortTheKernelGives) {
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "listening" : "not listening");
        test::TempDir dir;
        dir.write_file("config.cfg", std::string(kLogConfig) + "tcp_port=0\nlisten_tcp_port=" +
                                         (listening ? "1" : "0") + "\n");
        Service svc(dir.path(), [] {
            service_default_param_tcp_port = 11200;
            service_on_init = [] { report("port " + std::to_string(service_param_tcp_port)); };
        });
        ASSERT_TRUE(svc.ready());
        const std::optional<std::string> line = svc.line();
        ASSERT_TRUE(line.has_value());
        ASSERT_EQ(0u, line->rfind("port ", 0)) << *line;
        const int port = std::stoi(line->substr(5));
        EXPECT_EQ("start", svc.line());
        if (listening) {
            ASSERT_NE(0, port);
            const int client = test::tcp_client(uint16_t(port));
            EXPECT_GE(client, 0);
            if (client >= 0) close(client);
        } else {
            EXPECT_EQ(0, port);
        }
        EXPECT_EQ(0, svc.stop());
        EXPECT_EQ(listening,
                  has(log_text(dir), "listen tcp port: " + std::to_string(port) + "\r\n"));
    }
}

// The sibling list, read in this process: the links it starts are not followed here.
TEST(Service, SiblingListIsReadAsATable) {
    test::TempDir dir;
    dir.write_file("services.json",
                   "[{\"name\":\"u\",\"unix_socket\":\"" + dir.file("u.us") +
                       "\"},"
                       "{\"unix_socket\":\"x.us\"},"
                       "{\"name\":\"w\",\"port\":8085},"
                       "{\"name\":\"t\",\"port\":0,\"tcp_port\":9000,\"host\":\"h\","
                       "\"proxy_url\":\"/p\"},"
                       "{\"name\":\"big\",\"unix_socket\":\"big.us\",\"timeout\":70000},"
                       "{\"name\":\"d\",\"unix_socket\":\"d.us\",\"enabled\":0}]");
    ns_dns_resolv_conf = "";  // the host name "h" must not reach the machine's name servers
    ns_rpc_init();
    service_connect(dir.file("services.json").c_str());
    const struct {
        const char *name;
        int32_t enabled, timeout, port;
        const char *host, *unix_socket, *proxy_url;
        bool linked;
    } cases[] = {
        {"u", 1, 10000, 0, "localhost", "u.us", nullptr, true},
        // A port without a unix socket: linked over WebSocket.
        {"w", 1, 10000, 8085, "localhost", nullptr, nullptr, true},
        {"t", 1, 10000, 9000, "h", nullptr, "/p", true},
        // Kept as given, never wrapped; the link, whose time-out has 16 bits, is not made.
        {"big", 1, 70000, 0, "localhost", "big.us", nullptr, false},
        {"d", 0, 10000, 0, "localhost", "d.us", nullptr, false},
    };
    int32_t n = 0;
    service_services(&n);
    EXPECT_EQ(5, n);
    for (const auto &c : cases) {
        service_entry *e = service_get(c.name);
        ASSERT_NE(nullptr, e) << c.name;
        EXPECT_EQ(c.enabled, e->enabled) << c.name;
        EXPECT_EQ(c.timeout, e->timeout) << c.name;
        EXPECT_EQ(c.port, e->port) << c.name;
        EXPECT_STREQ(c.host, e->host) << c.name;
        if (c.unix_socket != nullptr)
            EXPECT_TRUE(has(e->unix_socket, c.unix_socket)) << c.name;
        else
            EXPECT_EQ(nullptr, e->unix_socket) << c.name;
        EXPECT_STREQ(c.proxy_url, e->proxy_url) << c.name;
        EXPECT_EQ(c.linked, e->link != nullptr) << c.name;
        // Judged as the process's own links, never for the memory its clients hold.
        if (e->link != nullptr) {
            EXPECT_NE(0u, ns_rpc_get_nc(e->link)->flags2 & NS_F_SIBLING) << c.name;
        }
    }
    EXPECT_EQ(nullptr, service_get("U"));
    EXPECT_EQ(nullptr, service_get(nullptr));
    char *list = service_list();
    EXPECT_STREQ(
        "{\"u\":\"disconnected\",\"w\":\"disconnected\",\"t\":\"disconnected\",\"big\":"
        "\"disconnected\",\"d\":"
        "\"disabled\"}",
        list);
    free(list);
    ns_rpc_free();
    ns_dns_resolv_conf = "/etc/resolv.conf";
    service_free_entries();
    // A missing file or a root that is no array gives an empty table.
    for (const char *text : {"", "{\"name\":\"a\"}", "[1,"}) {
        dir.write_file("bad.json", text);
        service_connect(dir.file("bad.json").c_str());
        service_connect(dir.file("missing.json").c_str());
        service_services(&n);
        EXPECT_EQ(0, n) << text;
    }
}

}  // namespace

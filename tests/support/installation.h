// Header-only, shared by the system tests and the load benchmark: a temporary installation laid
// out as "make run" lays out demo/ (ROOT/services/server/server beside its settings, ROOT/data,
// ROOT/html), the executable run in it as a supervisor runs it, and the stand-in siblings beside.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "deadline.h"
#include "json.h"
#include "json_doc.h"
#include "loopback.h"
#include "user.h"

namespace test {

// The "@prop.json" of an account that logs in with password; an administrator when admin.
inline std::string account_doc(const std::string &password, bool admin) {
    const std::string salt(64, '7');
    char hash[USER_TOKEN_SIZE] = "";
    user_passhash(hash, salt.c_str(), password.c_str());
    return std::string("{\"passhash\":\"") + hash + "\",\"passsalt\":\"" + salt +
           "\",\"admin\":" + (admin ? "true" : "false") + "}";
}

// The lines of the demo installation's own settings (services/server/config.cfg under demo),
// those that begin with one of skip left out.
inline std::string demo_settings(const std::string &demo,
                                 std::initializer_list<const char *> skip) {
    std::ifstream in(demo + "/services/server/config.cfg");
    std::string text, line;
    while (std::getline(in, line))
        if (std::none_of(skip.begin(), skip.end(),
                         [&](const char *s) { return line.rfind(s, 0) == 0; }))
            text += line + "\n";
    return text;
}

class Installation {
   public:
    // A copy of the demo installation at demo with the executable exe, in a fresh folder made in
    // parent (a benchmark that must run on the disk passes a folder there: /tmp may be tmpfs).
    Installation(const std::string &exe, const std::string &demo,
                 const std::string &parent = "/tmp")
        : demo_(demo) {
        namespace fs = std::filesystem;
        std::string dir = parent + "/installation_XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) return;
        root_ = dir;
        fs::copy(demo, root_, fs::copy_options::recursive);
        fs::copy_file(exe, path("services/server/server"), fs::copy_options::overwrite_existing);
        fs::remove(path("services/server/config.cfg"));
    }
    ~Installation() {
        server_.reset();
        if (plant_ != nullptr && plant_->running()) {
            ::kill(plant_->pid(), SIGTERM);
            plant_->wait();
        }
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }
    Installation(const Installation &) = delete;
    Installation &operator=(const Installation &) = delete;

    bool ready() const { return !root_.empty(); }
    std::string path(const std::string &rel) const { return root_ + "/" + rel; }
    void write(const std::string &rel, const std::string &text) const {
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        std::ofstream(path(rel), std::ios::binary) << text;
    }
    // The text of a file; "" when there is none.
    std::string read(const std::string &rel) const {
        std::ifstream in(path(rel), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // "services.json" with the ten siblings at "ROOT/services/<name>/<name>.us", only the named
    // ones enabled; a disabled sibling is never connected to.
    void services(const std::vector<std::string> &enabled) const {
        std::string text = "[";
        for (const char *n : {"db", "exec", "builder", "supervisor", "log_viewer", "drv_gateway",
                              "core", "trends", "script", "scheduler"}) {
            const bool on = std::find(enabled.begin(), enabled.end(), n) != enabled.end();
            text += std::string(text.size() > 1 ? "," : "") + "{\"name\":\"" + n +
                    "\",\"unix_socket\":\"../" + n + "/" + n +
                    ".us\",\"enabled\":" + (on ? "1" : "0") + "}";
        }
        write("services/server/services.json", text + "]");
    }
    // The socket a sibling listens on; its folder is made.
    std::string socket(const std::string &name) const {
        std::filesystem::create_directories(path("services/" + name));
        return path("services/" + name + "/" + name + ".us");
    }

    // An account that logs in with password; an administrator when admin.
    void add_user(const std::string &login, const std::string &password, bool admin) const {
        write("data/users/" + login + ".user/@prop.json", account_doc(password, admin));
    }

    // The journal the demo's plant keeps, one JSON object a line.
    static constexpr char kJournal[] = "services/db/journal.jsonl";
    // Starts the demo's plant (plant.py) as the core and db siblings, keeping the journal, until
    // it says it is ready; false when it did not. It is stopped as a supervisor stops it once the
    // installation goes, after the server.
    bool start_plant() {
        plant_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/python3", demo_ + "/plant.py", "--core", socket("core"), "--db", socket("db"),
            "--journal", path(kJournal)});
        return plant_->wait_for("ready\n");
    }
    Child *plant() const { return plant_.get(); }

    // Settings of the installation's own, beside the ports, which start() sets.
    void settings(const std::string &lines) { settings_ = lines; }

    // Starts the server until it says "start"; false when it did not. The port is picked free a
    // moment before the server binds it, so another program may take it first: the server then
    // ends with "ERROR bind port" and is started again on a new port.
    bool start() {
        const std::string marker = path("services/server/running.tmp");
        const bool after_crash = std::filesystem::exists(marker);
        for (int attempt = 0; attempt < 10; attempt++) {
            port_ = free_port();
            write("services/server/config.cfg", settings_ + "logger_enabled=1\nport_http=" +
                                                    std::to_string(port_) + "\nport_https=0\n");
            // Started from its own folder, as a supervisor starts it.
            char here[4096];
            if (getcwd(here, sizeof here) == nullptr || chdir(path("services/server").c_str()) != 0)
                return false;
            server_ = std::make_unique<Child>(std::vector<std::string>{"./server"});
            if (chdir(here) != 0) return false;
            if (server_->wait_for("] start\r\n")) return true;
            server_->wait();
            if (server_->output().find("ERROR bind port") == std::string::npos) return false;
            // A run that lost its port ends before its teardown and leaves its crash marker: it
            // did not crash, so the marker stays only when a crash before it had left one.
            if (!after_crash) std::filesystem::remove(marker);
        }
        return false;
    }
    // The first journal record the demo plant's db keeps, waited for, whose event is event and
    // whose text holds every one of the texts; "" when none came. The server's output is drained
    // meanwhile, so its log never fills the pipe.
    std::string journaled(int event, const std::vector<std::string> &texts,
                          std::chrono::milliseconds patience = test::kPatience) const {
        for (const Deadline deadline(patience); !deadline.passed(); usleep(20000)) {
            if (server_ != nullptr) server_->finished();
            std::istringstream lines(read(kJournal));
            for (std::string line; std::getline(lines, line);) {
                JsonDoc record(line);
                if (json_int(record.root(), "event") != event) continue;
                bool all = true;
                for (const std::string &t : texts) all = all && line.find(t) != std::string::npos;
                if (all) return line;
            }
        }
        return "";
    }
    Child *server() const { return server_.get(); }
    // The end of what the server printed, for a failure's message.
    std::string output_tail() const {
        if (server_ == nullptr) return "";
        const std::string &out = server_->output();
        return out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
    }
    uint16_t port() const { return port_; }
    // Ends the server at once, as a power cut or an out-of-memory kill does; its exit status.
    int kill_now() {
        if (server_ == nullptr || !server_->running()) return -1;
        ::kill(server_->pid(), SIGKILL);
        return server_->wait();
    }
    // Stops the server as a supervisor does; its exit status.
    int stop() {
        if (server_ == nullptr || !server_->running()) return -1;
        ::kill(server_->pid(), SIGTERM);
        return server_->wait();
    }

   private:
    std::string root_;
    std::string demo_;
    std::string settings_;
    uint16_t port_ = 0;
    std::unique_ptr<Child> server_;
    std::unique_ptr<Child> plant_;
};

}  // namespace test

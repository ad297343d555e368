// Header-only launcher of the stand-in sibling service (sibling.py beside this file), shared by
// the JSON-RPC tests: starts it under Debian's python3, waits for its "ready" line (which names
// the port of its HTTP side), reads the lines it prints, and stops it when the holder goes out of
// scope.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "deadline.h"

namespace test {

// The next line from fd, without the line end; nullopt at its end. The wait is for the writer's
// own output, with the patience as a guard against a writer that hangs.
inline std::optional<std::string> read_line(int fd) {
    std::string text;
    for (const Deadline deadline;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, deadline.left_ms()) <= 0) return std::nullopt;
        char c;
        if (read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return text;
        text.push_back(c);
    }
}

class Sibling {
   public:
    // args as sibling.py takes them ("--listen", path, ...).
    explicit Sibling(const std::vector<std::string> &args) {
        // The script stands beside this header, wherever the tests run from.
        std::string script = __FILE__;
        script = script.substr(0, script.rfind('/') + 1) + "sibling.py";
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char *> argv{const_cast<char *>("/usr/bin/python3"),
                                     const_cast<char *>(script.c_str())};
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        const auto first = line();
        ready_ = first.has_value() && (*first == "ready" || first->rfind("ready ", 0) == 0);
        if (ready_ && first->size() > 6) port_ = uint16_t(atoi(first->c_str() + 6));
    }
    ~Sibling() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Sibling(const Sibling &) = delete;
    Sibling &operator=(const Sibling &) = delete;

    bool ready() const { return ready_; }
    // The port of its HTTP side (started with "--http", "0" to let the system choose); else 0.
    uint16_t port() const { return port_; }

    // The next line it printed, without the line end; nullopt once it has ended.
    std::optional<std::string> line() { return read_line(out_); }

   private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool ready_ = false;
    uint16_t port_ = 0;
};

}  // namespace test

// Header-only launcher of the stand-in sibling service (sibling.py beside this file), shared by
// the JSON-RPC tests: starts it under Debian's python3 (through one fork server a test program),
// waits for its "ready" line (which names the port of its HTTP side), reads the lines it prints,
// and stops it when the holder goes out of scope.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
        // A signal (the HTTP layer's SIGIO among them) cuts a wait short.
        const int ready = poll(&p, 1, deadline.left_ms());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char c;
        if (read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return text;
        text.push_back(c);
    }
}

// The fork server of the stand-ins (sibling.py --spawner), started at the first stand-in a test
// program asks for and ended with the program: each later stand-in is a fork of one interpreter
// that has read the script already, which saves its start (a large share of a test's time on a
// busy machine) and leaves the stand-in as it was, a process of its own.
class Spawner {
   public:
    static Spawner &get() {
        static Spawner spawner;
        return spawner;
    }
    ~Spawner() {
        // Its input ends here, so it stops any stand-in still running and ends.
        if (control_ >= 0) close(control_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    Spawner(const Spawner &) = delete;
    Spawner &operator=(const Spawner &) = delete;

    // A stand-in started with args in this process's folder and environment, printing to out;
    // its pid, or -1.
    pid_t spawn(const std::vector<std::string> &args, int out) {
        std::string request = "spawn";
        char cwd[4096];
        add(&request, getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".");
        add(&request, std::to_string(args.size()));
        for (const auto &a : args) add(&request, a);
        for (char **e = environ; *e != nullptr; e++) add(&request, *e);
        return pid_t(ask(request, out));
    }
    // Waits until the stand-in pid has ended.
    void wait(pid_t pid) { ask("wait" + std::string(1, '\0') + std::to_string(pid), -1); }

   private:
    Spawner() {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
            // The script stands beside this header. The build names its absolute path: __FILE__ may
            // be relative to the build folder (a compiler cache rewrites it so), and a program may
            // run from elsewhere.
#ifdef STAND_IN_SCRIPT
        std::string script = STAND_IN_SCRIPT;
#else
        std::string script = __FILE__;
        script = script.substr(0, script.rfind('/') + 1) + "sibling.py";
#endif
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pair[1], 0);
            // It and every stand-in live longer than any one test: no descriptor of this process
            // may stay open in them (a listener or a link a test closes would stay alive).
            close_range(3, ~0U, 0);
            execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--spawner", nullptr);
            _exit(127);
        }
        close(pair[1]);
        if (pid_ > 0)
            control_ = pair[0];
        else
            close(pair[0]);
    }

    static void add(std::string *request, const std::string &field) {
        request->push_back('\0');
        *request += field;
    }

    // Sends the request (with the descriptor fd unless it is -1) and reads the number answered;
    // -1 when the spawner is gone.
    long ask(const std::string &request, int fd) {
        if (control_ < 0) return -1;
        iovec io{const_cast<char *>(request.data()), request.size()};
        msghdr msg{};
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
        if (fd >= 0) {
            msg.msg_control = space;
            msg.msg_controllen = sizeof space;
            cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        const std::lock_guard<std::mutex> one_at_a_time(mutex_);
        ssize_t n;
        while ((n = sendmsg(control_, &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
        }
        if (n != ssize_t(request.size())) return -1;
        char answer[32];
        while ((n = recv(control_, answer, sizeof answer - 1, 0)) < 0 && errno == EINTR) {
        }
        if (n <= 0) return -1;
        answer[n] = '\0';
        return strtol(answer, nullptr, 10);
    }

    std::mutex mutex_;
    pid_t pid_ = -1;
    int control_ = -1;
};

class Sibling {
   public:
    // args as sibling.py takes them ("--listen", path, ...).
    explicit Sibling(const std::vector<std::string> &args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = Spawner::get().spawn(args, out[1]);
        close(out[1]);
        out_ = out[0];
        if (pid_ <= 0) return;
        const auto first = line();
        ready_ = first.has_value() && (*first == "ready" || first->rfind("ready ", 0) == 0);
        if (ready_ && first->size() > 6) port_ = uint16_t(atoi(first->c_str() + 6));
    }
    ~Sibling() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            Spawner::get().wait(pid_);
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

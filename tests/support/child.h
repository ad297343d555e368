// Header-only helper for tests that talk to outside programs (openssl, curl): a child process
// started without a shell, its standard input on one pipe and its standard output and error
// together on another. A child that still runs when the holder goes is killed.
// The output is read on a thread of the child's own as it comes, so that a child never waits for
// its reader however long the test (or benchmark) is busy elsewhere: a server's figures are its
// own, and none of its console lines is dropped for want of a reader.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "deadline.h"

extern char **environ;

namespace test {

class Child {
   public:
    // Starts args[0], looked up on PATH, with the arguments as they are. running() is false
    // when it could not be started.
    explicit Child(const std::vector<std::string> &args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
        if (pipe2(wake_, O_CLOEXEC) == 0) reader_ = std::thread([this] { read_on(); });
    }
    ~Child() {
        close_input();
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // A grandchild may hold the output open: the reader is told to end rather than waited for.
        if (reader_.joinable()) {
            const char end = 0;
            while (write(wake_[1], &end, 1) < 0 && errno == EINTR) {
            }
            reader_.join();
        }
        for (int fd : wake_)
            if (fd >= 0) close(fd);
        if (out_ >= 0) close(out_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool running() const { return pid_ > 0 && status_ < 0; }
    // For signals: -1 when it could not be started.
    pid_t pid() const { return pid_; }

    void write_input(const std::string &text) {
        size_t done = 0;
        while (in_ >= 0 && done < text.size()) {
            const ssize_t n = write(in_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
    }
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // Takes in what the child wrote and checks, without waiting, whether it ended. True once it
    // has ended and everything it wrote was taken in.
    bool finished() {
        take_output();
        if (!ended()) return false;
        take_output();
        return true;
    }
    // Checks, without waiting, whether the child ended, and takes in none of its output: the
    // reader keeps it meanwhile. A timed wait asks this rather than finished(), which copies what
    // the child printed since, megabytes a second from a busy server.
    bool ended() {
        if (running()) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        }
        return !running();
    }
    // Blocks until the output holds text, the child closed its output or the patience ran out;
    // true for the first.
    bool wait_for(const std::string &text) {
        for (const Deadline deadline;;) {
            if (output_.find(text) != std::string::npos) return true;
            wait_output(deadline);
            if (!take_output()) return output_.find(text) != std::string::npos;
            if (deadline.passed()) return output_.find(text) != std::string::npos;
        }
    }
    // Blocks as wait_for until the output holds a whole line that begins with prefix; that line
    // without its end, or "" when none came.
    std::string wait_for_line(const std::string &prefix) {
        bool open = true;
        for (const Deadline deadline;;) {
            for (size_t at = 0; (at = output_.find(prefix, at)) != std::string::npos; at++) {
                if (at != 0 && output_[at - 1] != '\n') continue;
                const size_t end = output_.find('\n', at);
                if (end != std::string::npos) return output_.substr(at, end - at);
            }
            if (!open || deadline.passed()) return "";
            wait_output(deadline);
            open = take_output();
        }
    }
    // Blocks until the child ends; its exit status (128 when a signal ended it). A child that
    // outlives the patience is killed.
    int wait() {
        close_input();
        for (const Deadline deadline; take_output();) {
            if (deadline.passed()) {
                if (running()) kill(pid_, SIGKILL);
                break;
            }
            wait_output(deadline);
        }
        if (running()) {
            int st = 0;
            if (waitpid(pid_, &st, 0) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        }
        return status_;
    }

    const std::string &output() const { return output_; }
    int status() const { return status_; }

   private:
    // Takes in what the pipe holds now, with what the reader took before. False once the output
    // pipe reached its end. What was read is swapped out under the lock and appended after it:
    // the append copies the whole output whenever it grows past its room, tens of milliseconds at
    // tens of megabytes, and the reader must not wait for that while the child's pipe fills.
    bool take_output() {
        std::string got;
        bool open = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            open = read_now();
            got.swap(read_);
        }
        if (output_.empty())
            output_.swap(got);
        else
            output_ += got;
        return open;
    }
    // Reads what the pipe holds into read_, without waiting; false at its end. Under lock_: the
    // reader and take_output both read.
    bool read_now() {
        char buf[65536];
        for (;;) {
            if (ended_) return false;
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n > 0) {
                read_.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            ended_ = n == 0 || errno != EAGAIN;
            return !ended_;
        }
    }
    // The reader: takes the output as it comes, until its end or the holder goes.
    void read_on() {
        for (bool open = true; open;) {
            pollfd p[2] = {{out_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) return;
            if (p[1].revents != 0) return;
            {
                std::lock_guard<std::mutex> g(lock_);
                open = read_now();
            }
            more_.notify_all();
        }
    }
    // Until output came that take_output has not handed over, the output ended or the deadline
    // passed; a slice at a time, so that no wake-up is needed to see what the pipe holds.
    void wait_output(const Deadline &deadline) {
        std::unique_lock<std::mutex> l(lock_);
        const auto slice = std::chrono::milliseconds(std::min(deadline.left_ms(), 50));
        more_.wait_for(l, slice, [this] {
            read_now();
            return !read_.empty() || ended_;
        });
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string output_;  // the holder's: what take_output handed over
    std::mutex lock_;     // guards read_ and ended_, and every read of out_
    std::condition_variable more_;
    std::string read_;  // read, not yet handed over
    bool ended_ = false;
    int wake_[2] = {-1, -1};
    std::thread reader_;
};

// Runs a program to its end; its exit status and output.
inline std::pair<int, std::string> run(const std::vector<std::string> &args) {
    Child c(args);
    const int st = c.wait();
    return {st, c.output()};
}

}  // namespace test

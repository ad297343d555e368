// A gate on the file library's steps for tests of work that other threads do on the disk.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file.h"

namespace test {

// Holds any thread but the one that made it at each step of the file library (file_on_step) until
// opened, and fails the step named by fail_at; the maker's own steps pass. A gate nobody opens
// opens itself after a while and says so, so that a caller that waits for the thread fails the
// test instead of hanging it.
class FileGate {
   public:
    FileGate() {
        self() = this;
        file_on_step = [](const char *step) {
            FileGate *g = self();
            if (std::this_thread::get_id() == g->caller_) return 0;
            std::unique_lock<std::mutex> lock(g->mutex_);
            g->steps_.push_back(step);
            g->cv_.notify_all();
            if (!g->cv_.wait_for(lock, std::chrono::seconds(20), [g] { return g->open_; })) {
                g->timed_out_ = true;
                g->open_ = true;
            }
            return g->fail_ == step ? EIO : 0;
        };
    }
    ~FileGate() {
        open();
        if (opener_.joinable()) opener_.join();
        file_on_step = nullptr;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Opens the gate a little later from another thread, while the caller goes on.
    void open_soon() {
        opener_ = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            open();
        });
    }
    void fail_at(const std::string &step) { fail_ = step; }
    bool timed_out() {
        std::lock_guard<std::mutex> lock(mutex_);
        return timed_out_;
    }
    // Waits until the thread is held at its first step.
    void wait_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return !steps_.empty(); });
    }
    // The thread's steps so far.
    std::vector<std::string> steps() {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }

   private:
    static FileGate *&self() {
        static FileGate *g = nullptr;
        return g;
    }
    const std::thread::id caller_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false, timed_out_ = false;
    std::string fail_;
    std::vector<std::string> steps_;
    std::thread opener_;
};

}  // namespace test

// Header-only: how long a test waits for a peer, on the steady clock. The span is far beyond what
// a healthy exchange takes on a busy machine and far below the harness's own time-out, so a wait
// that runs out tells a fault, not a slow machine.
#pragma once

#include <algorithm>
#include <chrono>

namespace test {

constexpr std::chrono::milliseconds kPatience{30000};

class Deadline {
   public:
    explicit Deadline(std::chrono::milliseconds span = kPatience)
        : end_(std::chrono::steady_clock::now() + span) {}
    bool passed() const { return std::chrono::steady_clock::now() >= end_; }
    // What is left, for poll(): 0 once passed.
    int left_ms() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end_ - std::chrono::steady_clock::now());
        return int(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }

   private:
    std::chrono::steady_clock::time_point end_;
};

}  // namespace test

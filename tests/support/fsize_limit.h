// Test helper: caps the size of files this process may write for as long as the holder lives, so
// that a test can make a write fail half-way on purpose (tests run as root, so permissions cannot
// be used for that). SIGXFSZ is ignored meanwhile: the write then fails with EFBIG instead of
// killing the test program.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace test {

class FileSizeLimit {
   public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit cap = old_;
        cap.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &cap);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

   private:
    rlimit old_{};
    sighandler_t old_handler_;
};

}  // namespace test

// Shared by tests that check log lines: a logger that writes no file and no console, whose lines
// are caught through its echo, which gets the same bytes a log file would.
#pragma once

#include <string>
#include <vector>

#include "logger.h"

namespace test {

// The lines of a logger of its own, each without its time stamp (a bare line end stays as it
// is), and each as written, for a test that tells a stamped empty line from a bare line end. The
// echo has no context, so the lines sit in one static store: one LogLines at a time.
class LogLines {
   public:
    LogLines() {
        store().clear();
        raw_store().clear();
        h_ = logger_init();
        h_->flags = LOGGER_ENABLED | LOGGER_CONSOLE_LINE;
        h_->maxline = 1000;
        h_->echo = [](const char *text, int32_t length) {
            std::string line(text, size_t(length));
            raw_store().push_back(line);
            store().push_back(line.size() >= LOGGER_STAMP_LEN + 2 ? line.substr(LOGGER_STAMP_LEN)
                                                                  : line);
        };
    }
    ~LogLines() { logger_free(h_); }
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    logger_handle *handle() const { return h_; }
    const std::vector<std::string> &lines() const { return store(); }
    const std::vector<std::string> &raw_lines() const { return raw_store(); }
    // The lines so far that hold the text.
    int count(const std::string &text) const {
        int n = 0;
        for (const std::string &l : store()) n += l.find(text) != std::string::npos;
        return n;
    }
    // Every line so far, one after the other.
    std::string text() const {
        std::string out;
        for (const std::string &l : store()) out += l;
        return out;
    }
    void clear() {
        store().clear();
        raw_store().clear();
    }

   private:
    static std::vector<std::string> &store() {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::vector<std::string> &raw_store() {
        static std::vector<std::string> lines;
        return lines;
    }
    logger_handle *h_ = nullptr;
};

}  // namespace test

// Header-only, shared by the system tests: a browser tab on the WebSocket API of a running
// executable (calls one at a time, the notifications between kept for later), and the test's own
// link to a stand-in sibling (sibling.py) on its unix socket, for the cues the stand-in answers.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "deadline.h"
#include "json.h"
#include "json_doc.h"
#include "loopback.h"
#include "ws_raw.h"

namespace test {

// A token's value as compact JSON text; "" for none.
inline std::string json_text(const json_token *t) {
    if (t == nullptr) return "";
    int32_t len = 0;
    char *text = json_stringify(t, &len);
    std::string out(text != nullptr ? text : "", size_t(text != nullptr ? len : 0));
    free(text);
    return out;
}

// The head and payload lengths of the server's frame at offset at of in; false while the frame is
// not all there.
inline bool ws_frame_at(const std::string &in, size_t at, size_t &head, size_t &len) {
    if (in.size() - at < 2) return false;
    const auto *p = reinterpret_cast<const uint8_t *>(in.data() + at);
    head = 2;
    len = p[1] & 0x7F;
    if (len == 126) {
        if (in.size() - at < 4) return false;
        head = 4;
        len = size_t(p[2]) << 8 | p[3];
    } else if (len == 127) {
        if (in.size() - at < 10) return false;
        head = 10;
        len = 0;
        for (int i = 2; i < 10; i++) len = len << 8 | p[i];
    }
    return in.size() - at >= head + len;
}

// Whether a call's whole answer is a result, not an error.
inline bool answered(const std::string &answer) {
    return answer.find("\"result\"") != std::string::npos &&
           answer.find("\"error\"") == std::string::npos;
}

class Browser {
   public:
    // tend runs while a call or an await waits (a test's chance to drain a child's output pipe).
    explicit Browser(
        uint16_t port, std::function<void()> tend = [] {})
        : fd_(ws_connect(port)), tend_(std::move(tend)) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (open_.empty()) {
            stopping_ = false;
            pinger_ = std::thread(ping_open_pages);
        }
        open_.push_back(this);
    }
    ~Browser() {
        std::unique_lock<std::mutex> hold(mutex_);
        open_.erase(std::find(open_.begin(), open_.end(), this));
        if (open_.empty()) {
            stopping_ = true;
            woken_.notify_all();
            hold.unlock();
            pinger_.join();
        }
        if (fd_ >= 0) close(fd_);
    }
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    // Logs in as a page does: the password, then the token on this connection; the token, or ""
    // when either step failed.
    std::string log_in(const std::string &login, const std::string &password) {
        if (fd_ < 0) return "";
        JsonDoc got(
            call("user_login", R"({"login":")" + login + R"(","password":")" + password + "\"}"));
        const char *token = json_str(got.root(), "result");
        if (token == nullptr ||
            call("user_tokin", R"({"login":")" + login + R"(","token":")" + token + "\"}")
                    .find("\"result\":true") == std::string::npos)
            return "";
        return token;
    }

    // False when the connection or its upgrade failed.
    bool ok() const { return fd_ >= 0; }

    // The whole answer to a call, "(none)" when none came in the patience of the tests.
    std::string call(const std::string &method, const std::string &params) {
        if (!send(method, params)) return "(not sent)";
        return answer(Deadline()).value_or("(none)");
    }
    // Sends a call without waiting for its answer.
    bool send(const std::string &method, const std::string &params) {
        return send_all(ws_masked_frame(R"({"jsonrpc":"2.0","id":")" + std::to_string(++id_) +
                                        R"(","method":")" + method + R"(","params":)" + params +
                                        "}"));
    }
    // The answer to the call sent last, the notifications before it kept; nothing when the
    // deadline passed first or the connection ended.
    std::optional<std::string> answer(const Deadline &deadline) {
        const std::string mark = "\"id\":\"" + std::to_string(id_) + "\"";
        for (;;) {
            std::optional<std::string> m = next(deadline);
            if (!m.has_value()) return std::nullopt;
            // A notification carries its subscription's id inside "params", never at the top.
            if (m->find("\"method\":\"subscription\"") == std::string::npos &&
                m->find(mark) != std::string::npos)
                return m;
            notes_.push_back(std::move(*m));
        }
    }

    // The first notification, kept or still to come, for which found holds; the ones before it
    // are dropped. Nothing when none came in the patience of the tests.
    std::optional<std::string> await(const std::function<bool(const std::string &)> &found) {
        for (const Deadline deadline;;) {
            while (!notes_.empty()) {
                std::string m = std::move(notes_.front());
                notes_.pop_front();
                if (found(m)) return m;
            }
            std::optional<std::string> m = next(deadline);
            if (!m.has_value()) return std::nullopt;
            notes_.push_back(std::move(*m));
        }
    }
    // The first notification that holds every one of the texts.
    std::optional<std::string> await(const std::vector<std::string> &texts) {
        return await([&](const std::string &m) {
            for (const std::string &t : texts)
                if (m.find(t) == std::string::npos) return false;
            return true;
        });
    }
    // Drops the notifications kept so far.
    void forget() { notes_.clear(); }
    // The notifications kept so far, oldest first; none are kept after.
    std::vector<std::string> take() {
        std::vector<std::string> out(notes_.begin(), notes_.end());
        notes_.clear();
        return out;
    }

   private:
    // A closed connection fails the write, never the test process. The pinger writes too: one
    // frame goes out whole before the other.
    bool send_all(const std::string &frame) const {
        std::lock_guard<std::mutex> hold(mutex_);
        return send_locked(frame);
    }
    bool send_locked(const std::string &frame) const {
        return fd_ >= 0 &&
               ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
    }
    // Every open page sends its own "PING" every 3 s, well within the server's inactivity
    // time-out, whatever the test waits for meanwhile (a journal record, curl, a sibling), as a
    // browser's tabs do on their own timers.
    static void ping_open_pages() {
        std::unique_lock<std::mutex> hold(mutex_);
        while (!stopping_) {
            for (const Browser *b : open_) b->send_locked(ws_masked_frame("PING"));
            woken_.wait_for(hold, std::chrono::seconds(3), [] { return stopping_; });
        }
    }

    // The next whole message ("PONG" skipped), waiting until the deadline; nothing once it
    // passed or the connection ended.
    std::optional<std::string> next(const Deadline &deadline) {
        for (;;) {
            if (size_t head = 0, len = 0; ws_frame_at(in_, 0, head, len)) {
                std::string m = in_.substr(head, len);
                in_.erase(0, head + len);
                if (m == "PONG") continue;
                return m;
            }
            tend_();
            if (deadline.passed()) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, std::min(deadline.left_ms(), 50)) <= 0) continue;
            char buf[65536];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            in_.append(buf, size_t(n));
        }
    }

    int fd_;
    std::function<void()> tend_;
    int id_ = 0;
    std::string in_;
    std::deque<std::string> notes_;
    // The open pages and the thread that pings them, while any page is open.
    static inline std::mutex mutex_;
    static inline std::condition_variable woken_;
    static inline bool stopping_ = false;
    static inline std::thread pinger_;
    static inline std::vector<Browser *> open_;
};

// The test's own link to a stand-in sibling. It asks for no pings, so none come; what the
// stand-in sends it besides answers (notifications of subscriptions it never made) is skipped.
class SiblingLink {
   public:
    explicit SiblingLink(const std::string &path) : fd_(unix_client(path)) {}
    ~SiblingLink() {
        if (fd_ >= 0) close(fd_);
    }
    SiblingLink(const SiblingLink &) = delete;
    SiblingLink &operator=(const SiblingLink &) = delete;
    bool ok() const { return fd_ >= 0; }

    // The answer's "result" as JSON text; "" on an error answer or a broken link.
    std::string call(const std::string &method, const std::string &params) {
        const std::string id = std::to_string(++id_);
        const std::string body = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method +
                                 R"(","params":)" + params + "}";
        std::string frame = "BNRY";
        for (int shift = 24; shift >= 0; shift -= 8) frame += char(body.size() >> shift);
        frame += body;
        if (write(fd_, frame.data(), frame.size()) != ssize_t(frame.size())) return "";
        for (const Deadline deadline;;) {
            while (in_.size() >= 8 && in_.size() >= 8 + length()) {
                JsonDoc answer(std::string_view(in_).substr(8, length()));
                in_.erase(0, 8 + length());
                if (json_int(answer.root(), "id") != std::stoll(id)) continue;
                return json_text(answer["result"]);
            }
            pollfd p{fd_, POLLIN, 0};
            // A signal (the HTTP layer's SIGIO among them) cuts a wait short.
            const int ready = poll(&p, 1, deadline.left_ms());
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return "";
            char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) return "";
            in_.append(buf, size_t(n));
        }
    }

   private:
    // The length word of the frame at the front.
    size_t length() const {
        return size_t(uint8_t(in_[4])) << 24 | size_t(uint8_t(in_[5])) << 16 |
               size_t(uint8_t(in_[6])) << 8 | size_t(uint8_t(in_[7]));
    }

    int fd_;
    int id_ = 0;
    std::string in_;
};

}  // namespace test

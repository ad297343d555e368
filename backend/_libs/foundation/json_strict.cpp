// The strict check: the grammar of RFC 8259 over a whole text, beside the lenient tokenizer.
#include <cstring>
#include <string_view>
#include <vector>

#include "json.h"
#include "utf.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A reader of one JSON value by the grammar alone. Nesting is kept on an explicit stack, so a
// deep document costs memory, not the call stack.
class StrictJson {
   public:
    StrictJson(const char *text, int64_t size) : p_(text), end_(text + size) {}

    bool whole() {
        blanks();
        if (!value()) return false;
        blanks();
        return p_ == end_;
    }

   private:
    void blanks() {
        while (p_ < end_ && is_blank(*p_)) p_++;
    }
    bool word(std::string_view w) {
        if (end_ - p_ < int64_t(w.size()) || std::memcmp(p_, w.data(), w.size()) != 0) return false;
        p_ += w.size();
        return true;
    }
    bool digits() {
        const char *from = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
        return p_ > from;
    }
    bool number() {
        if (p_ < end_ && *p_ == '-') p_++;
        if (p_ < end_ && *p_ == '0') {
            p_++;
        } else if (!digits()) {
            return false;
        }
        if (p_ < end_ && *p_ == '.') {
            p_++;
            if (!digits()) return false;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            p_++;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) p_++;
            if (!digits()) return false;
        }
        return true;
    }
    static bool hex(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    bool string() {
        p_++;  // the opening quote
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_++);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (p_ >= end_) return false;
            const char e = *p_++;
            if (e == 'u') {
                for (int i = 0; i < 4; i++, p_++)
                    if (p_ >= end_ || !hex(*p_)) return false;
            } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
                return false;
            }
        }
        return false;
    }
    // A scalar, or the opening of a container pushed onto the stack.
    bool scalar_or_open() {
        if (p_ >= end_) return false;
        switch (*p_) {
            case '{':
            case '[':
                open_.push_back(*p_++);
                first_ = true;
                return true;
            case '"':
                return string();
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return number();
        }
    }
    bool value() {
        if (!scalar_or_open()) return false;
        while (!open_.empty()) {
            blanks();
            if (p_ >= end_) return false;
            const char closer = open_.back() == '{' ? '}' : ']';
            if (*p_ == closer && first_) {
                p_++;
                open_.pop_back();
                first_ = false;
                continue;
            }
            if (!first_) {
                if (*p_ == closer) {
                    p_++;
                    open_.pop_back();
                    continue;
                }
                if (*p_++ != ',') return false;
                blanks();
            }
            first_ = false;
            if (open_.back() == '{') {
                if (p_ >= end_ || *p_ != '"' || !string()) return false;
                blanks();
                if (p_ >= end_ || *p_++ != ':') return false;
                blanks();
            }
            if (!scalar_or_open()) return false;
        }
        return true;
    }

    const char *p_;
    const char *end_;
    std::vector<char> open_;
    bool first_ = false;  // the innermost container has no member yet
};

}  // namespace

bool json_strict_text(const char *text, int64_t size) {
    if (text == nullptr || size <= 0) return false;
    // The grammar leaves the bytes inside strings alone; UTF-8 is checked over the whole text.
    return StrictJson(text, size).whole() && utf8_valid(text, size_t(size));
}

// The strict check: the grammar of RFC 8259 over a whole text, beside the lenient tokenizer.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "json_internal.h"
#include "utf.h"

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The stacks of a check. A message reader checks text after text: the stacks are kept from one
// check to the next on the thread, not allocated anew for each, except those a large text grew.
struct Stacks {
    std::vector<char> open;
    // The keys of the open objects, outermost first, and where each open object's keys begin. A
    // key points into the text, or into decoded when it has an escape.
    std::vector<std::string_view> keys;
    std::vector<size_t> bases;
    std::deque<std::string> decoded;
    bool busy = false;
};

// Room of the kept stacks past which a check gives them back.
constexpr size_t kKeptRoom = 4096;

// The thread's stacks, or a set of their own for a check that runs inside another.
class Borrowed {
   public:
    Borrowed() : s_(kept_.busy ? own_ : kept_) { s_.busy = true; }
    ~Borrowed() {
        s_.busy = false;
        s_.open.clear();
        s_.keys.clear();
        s_.bases.clear();
        s_.decoded.clear();
        if (s_.open.capacity() > kKeptRoom) std::vector<char>().swap(s_.open);
        if (s_.keys.capacity() > kKeptRoom) std::vector<std::string_view>().swap(s_.keys);
        if (s_.bases.capacity() > kKeptRoom) std::vector<size_t>().swap(s_.bases);
    }
    Borrowed(const Borrowed &) = delete;
    Borrowed &operator=(const Borrowed &) = delete;
    Stacks &get() { return s_; }

   private:
    static thread_local Stacks kept_;
    Stacks own_;
    Stacks &s_;
};

thread_local Stacks Borrowed::kept_;

// A reader of one JSON value by the grammar alone, UTF-8 included, and with unique_keys also of
// the keys of each object. Nesting is kept on an explicit stack, so a deep document costs memory,
// not the call stack. It counts the tokens the tokenizer would make of the text (each value and
// each key), and with a bound notes the first one past it but reads on to the end: whether the
// text is JSON at all is known whatever its size. Past the bound the keys are no longer compared,
// so that a text refused for its size costs no memory by its keys.
class StrictJson {
   public:
    StrictJson(const char *text, int64_t size, bool unique_keys, int64_t max_tokens = 0)
        : open_(stacks_.get().open),
          keys_(stacks_.get().keys),
          bases_(stacks_.get().bases),
          decoded_(stacks_.get().decoded),
          p_(text),
          begin_(text),
          end_(text + size),
          unique_keys_(unique_keys),
          max_tokens_(max_tokens) {}

    int64_t tokens() const { return tokens_; }
    bool too_many() const { return too_many_; }
    // Look for the members named key of the root object, or of the root array's object elements.
    void pick(std::string_view key, std::vector<json_found> *found) {
        pick_key_ = key;
        found_ = found;
    }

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
            if (c >= 0x80) {
                // Outside strings the grammar admits ASCII only, so this is the one place where
                // UTF-8 needs checking, and it is checked in the same pass.
                const int n = utf8_valid_char(p_ - 1, size_t(end_ - p_ + 1));
                if (n <= 0) return false;
                p_ += n - 1;
                continue;
            }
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
    // The key whose quotes enclose [from, to) joins the keys of the innermost object. A key with an
    // escape is compared as the tokenizer decodes it: "\u0076iew" and "view" are one key to the
    // lookups, and so are a surrogate pair and its character, as to a browser's parser.
    void add_key(const char *from, const char *to) {
        if (std::memchr(from, '\\', size_t(to - from)) == nullptr) {
            keys_.emplace_back(from, size_t(to - from));
            return;
        }
        keys_.emplace_back(decoded(from, to));
    }
    // The text of a key with an escape as the tokenizer decodes it, kept in decoded_.
    std::string_view decoded(const char *from, const char *to) {
        std::string &k = decoded_.emplace_back(from, size_t(to - from));
        const auto n = int32_t(k.size());
        int32_t r = 0, w = 0;
        while (r < n) {
            if (k[size_t(r)] != '\\') {
                k[size_t(w++)] = k[size_t(r++)];
            } else if (json_unescape_one(k.data(), n, &r, &w) != JSON_OK) {
                break;  // not reached: the grammar has checked every escape
            }
        }
        k.resize(size_t(w));
        return k;
    }
    // The element of the root that a key read now belongs to (-1 the root object itself), or
    // kNoPick where the key is deeper or is not looked for.
    static constexpr int32_t kNoPick = -2;
    int32_t picked(const char *from, const char *to) {
        if (found_ == nullptr) return kNoPick;
        int32_t element;
        if (open_.size() == 1 && open_[0] == '{')
            element = -1;
        else if (open_.size() == 2 && open_[0] == '[' && open_[1] == '{')
            element = elements_ - 1;
        else
            return kNoPick;
        if (!found_->empty() && found_->back().element == element) return kNoPick;
        const std::string_view key = std::memchr(from, '\\', size_t(to - from)) == nullptr
                                         ? std::string_view(from, size_t(to - from))
                                         : decoded(from, to);
        return key == pick_key_ ? element : kNoPick;
    }
    // Whether the keys of the object that closes are all different; they leave the list.
    bool close_object() {
        const auto from = keys_.begin() + std::ptrdiff_t(bases_.back());
        bases_.pop_back();
        std::sort(from, keys_.end());
        const bool unique = std::adjacent_find(from, keys_.end()) == keys_.end();
        keys_.erase(from, keys_.end());
        if (bases_.empty()) decoded_.clear();
        return unique;
    }
    bool comparing() const { return unique_keys_ && !too_many_; }
    // The innermost container closes.
    bool close() {
        const bool object = open_.back() == '{';
        open_.pop_back();
        return !object || !comparing() || close_object();
    }
    // One more token; past the bound the keys seen so far are let go.
    void count() {
        if (++tokens_ <= max_tokens_ || max_tokens_ <= 0 || too_many_) return;
        too_many_ = true;
        keys_.clear();
        bases_.clear();
        if (found_ == nullptr) decoded_.clear();
    }
    // A scalar, or the opening of a container pushed onto the stack.
    bool scalar_or_open() {
        if (p_ >= end_) return false;
        count();
        if (open_.size() == 1 && open_[0] == '[') elements_++;
        switch (*p_) {
            case '{':
            case '[':
                if (*p_ == '{' && comparing()) bases_.push_back(keys_.size());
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
                first_ = false;
                if (!close()) return false;
                continue;
            }
            if (!first_) {
                if (*p_ == closer) {
                    p_++;
                    if (!close()) return false;
                    continue;
                }
                if (*p_++ != ',') return false;
                blanks();
            }
            first_ = false;
            int32_t pick = kNoPick;
            if (open_.back() == '{') {
                const char *key = p_ + 1;
                if (p_ >= end_ || *p_ != '"' || !string()) return false;
                count();
                if (comparing()) add_key(key, p_ - 1);
                pick = picked(key, p_ - 1);
                blanks();
                if (p_ >= end_ || *p_++ != ':') return false;
                blanks();
            }
            const char *from = p_;
            const size_t depth = open_.size();
            if (!scalar_or_open()) return false;
            if (pick != kNoPick && open_.size() == depth)
                found_->push_back({pick, int32_t(from - begin_), int32_t(p_ - begin_)});
        }
        return true;
    }

    Borrowed stacks_;
    std::vector<char> &open_;
    std::vector<std::string_view> &keys_;
    std::vector<size_t> &bases_;
    std::deque<std::string> &decoded_;
    const char *p_;
    const char *const begin_;
    const char *const end_;
    const bool unique_keys_;
    const int64_t max_tokens_;  // 0: no bound
    int64_t tokens_ = 0;
    bool too_many_ = false;
    int32_t elements_ = 0;  // of the root array, so far
    std::string_view pick_key_;
    std::vector<json_found> *found_ = nullptr;
    bool first_ = false;  // the innermost container has no member yet
};

}  // namespace

namespace {

bool strict(const char *text, int64_t size, bool unique_keys) {
    if (text == nullptr || size <= 0) return false;
    return StrictJson(text, size, unique_keys).whole();
}

}  // namespace

uint8_t json_strict_tokens(const char *text, int64_t size, int64_t max_tokens, int64_t *tokens) {
    *tokens = 0;
    if (text == nullptr || size <= 0) return JSON_ERROR_INVALID;
    StrictJson check(text, size, true, max_tokens);
    const bool whole = check.whole();
    *tokens = check.tokens();
    return !whole ? JSON_ERROR_INVALID : check.too_many() ? JSON_ERROR_TOO_MANY : JSON_OK;
}

bool json_strict_text(const char *text, int64_t size) {
    return strict(text, size, false);
}

bool json_strict_unique(const char *text, int64_t size) {
    return strict(text, size, true);
}

int32_t json_strict_find(const char *text, int64_t size, const char *key, json_found *found,
                         int32_t room) {
    if (text == nullptr || size <= 0 || size > INT32_MAX || key == nullptr) return -1;
    std::vector<json_found> all;
    StrictJson check(text, size, false);
    check.pick(key, &all);
    if (!check.whole()) return -1;
    std::copy_n(all.begin(), std::min<size_t>(all.size(), size_t(std::max(room, 0))), found);
    return int32_t(all.size());
}

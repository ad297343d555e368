// The strict check: the grammar of RFC 8259 over a whole text, beside the lenient tokenizer.
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "json_internal.h"
#include "mem.h"
#include "utf.h"

thread_local uint64_t json_stat_strict_bytes = 0;

namespace {

// What a byte is to the check, one table lookup for each byte of a message.
enum Class : uint8_t {
    kOther = 0,
    kBlank = 1,      // between tokens
    kStringEnd = 2,  // within a string: the closing quote, an escape, a control or a non-ASCII byte
    kDigit = 4,
};

struct Classes {
    uint8_t of[256] = {};
    constexpr Classes() {
        for (const char c : {' ', '\t', '\n', '\r'}) of[uint8_t(c)] = kBlank;
        for (int c = 0; c < 0x20; c++) of[c] |= kStringEnd;
        for (int c = 0x80; c < 0x100; c++) of[c] = kStringEnd;
        of[uint8_t('"')] = kStringEnd;
        of[uint8_t('\\')] = kStringEnd;
        for (int c = '0'; c <= '9'; c++) of[c] = kDigit;
    }
};
constexpr Classes kClasses;

inline bool is(char c, Class k) {
    return (kClasses.of[static_cast<unsigned char>(c)] & k) != 0;
}

inline const char *blanks(const char *p, const char *end) {
    while (p < end && is(*p, kBlank)) p++;
    return p;
}

inline const char *digits(const char *p, const char *end) {
    while (p < end && is(*p, kDigit)) p++;
    return p;
}

// The end of the number at p, or null.
inline const char *number(const char *p, const char *end) {
    if (*p == '-' && ++p == end) return nullptr;
    if (*p == '0') {
        p++;
    } else if (is(*p, kDigit)) {
        p = digits(p + 1, end);
    } else {
        return nullptr;
    }
    if (p < end && *p == '.') {
        const char *from = ++p;
        if ((p = digits(p, end)) == from) return nullptr;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        if (++p < end && (*p == '+' || *p == '-')) p++;
        const char *from = p;
        if ((p = digits(p, end)) == from) return nullptr;
    }
    return p;
}

inline const char *word(const char *p, const char *end, std::string_view w) {
    if (size_t(end - p) < w.size() || std::memcmp(p, w.data(), w.size()) != 0) return nullptr;
    return p + w.size();
}

bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The rest of a string from the byte at p, which is past its opening quote: the end of the string
// (past its closing quote), or null. Outside strings the grammar admits ASCII only, so this is
// the one place where UTF-8 needs checking, and it is checked in the same pass.
[[gnu::noinline]] const char *string_rest(const char *p, const char *end) {
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p++);
        if (!is(char(c), kStringEnd)) continue;
        if (c == '"') return p;
        if (c < 0x20) return nullptr;
        if (c >= 0x80) {
            const int n = utf8_valid_char(p - 1, size_t(end - p + 1));
            if (n <= 0) return nullptr;
            p += n - 1;
            continue;
        }
        if (p >= end) return nullptr;
        const char e = *p++;
        switch (e) {
            case 'u':
                for (int i = 0; i < 4; i++, p++)
                    if (p >= end || !hex(*p)) return nullptr;
                break;
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                break;
            default:
                return nullptr;
        }
    }
    return nullptr;
}

// The end of the string whose opening quote is at p, or null; *plain tells whether it holds only
// ASCII bytes that stand for themselves. Those, which most strings are made of, take one lookup
// each, inline.
inline const char *string(const char *p, const char *end, bool *plain) {
    p++;
    while (p < end && !is(*p, kStringEnd)) p++;
    *plain = p < end && *p == '"';
    return *plain ? p + 1 : string_rest(p, end);
}

// The text of a key with an escape as the tokenizer decodes it, into out.
void decode_key(const char *from, const char *to, std::string *out) {
    out->assign(from, size_t(to - from));
    const auto n = int32_t(out->size());
    int32_t r = 0, w = 0;
    while (r < n) {
        if ((*out)[size_t(r)] != '\\') {
            (*out)[size_t(w++)] = (*out)[size_t(r++)];
        } else if (json_unescape_one(out->data(), n, &r, &w) != JSON_OK) {
            break;  // not reached: the grammar has checked every escape
        }
    }
    out->resize(size_t(w));
}

// The containers open around the reader, outermost first: a bit each, set for an object, so that
// a text nested millions deep costs the check a bit a level rather than a byte, and its stack
// little copying as it grows.
class Nesting {
   public:
    size_t size() const { return depth_; }
    bool empty() const { return depth_ == 0; }
    // '{' or '[' of the container at level i (0 the outermost), and of the innermost.
    char at(size_t i) const { return (bits_[i / 64] >> (i % 64) & 1) != 0 ? '{' : '['; }
    char back() const { return at(depth_ - 1); }
    void push(char c) {
        if (depth_ / 64 == bits_.size()) bits_.push_back(0);
        const uint64_t bit = uint64_t(1) << (depth_ % 64);
        uint64_t &word = bits_[depth_ / 64];
        word = c == '{' ? word | bit : word & ~bit;
        depth_++;
    }
    // n arrays in a row.
    void push_arrays(size_t n) {
        for (; n > 0 && depth_ % 64 != 0; n--) push('[');
        if (n == 0) return;
        const size_t from = depth_ / 64, to = (depth_ + n + 63) / 64;
        depth_ += n;
        if (bits_.size() < to) bits_.resize(to);
        std::fill(bits_.begin() + std::ptrdiff_t(from), bits_.begin() + std::ptrdiff_t(to), 0);
    }
    void pop_back() { depth_--; }
    void clear() { depth_ = 0; }
    size_t capacity() const { return bits_.capacity() * 64; }
    void release() { std::vector<uint64_t>().swap(bits_); }

   private:
    std::vector<uint64_t> bits_;
    size_t depth_ = 0;
};

// The stacks of a check. A message reader checks text after text: the stacks are kept from one
// check to the next on the thread, not allocated anew for each, except those a large text grew.
struct Stacks {
    Nesting open;
    // The keys of the open objects, outermost first, and where each open object's keys begin. A
    // key points into the text, or into decoded when it has an escape.
    std::vector<std::string_view> keys;
    std::vector<size_t> bases;
    std::deque<std::string> decoded;
    std::string scratch;  // a key looked for, decoded
    bool busy = false;
};

// Room of the kept stacks past which a check gives them back.
constexpr size_t kKeptRoom = 4096;

// The thread's stacks, or a set of their own for a check that runs inside another. The own set is
// made only then: an empty deque already allocates, and a message reader checks text after text.
class Borrowed {
   public:
    Borrowed() : s_(kept_.busy ? own_.emplace() : kept_) { s_.busy = true; }
    ~Borrowed() {
        s_.busy = false;
        s_.open.clear();
        s_.keys.clear();
        s_.bases.clear();
        s_.decoded.clear();
        if (s_.open.capacity() > kKeptRoom) s_.open.release();
        if (s_.keys.capacity() > kKeptRoom) std::vector<std::string_view>().swap(s_.keys);
        if (s_.bases.capacity() > kKeptRoom) std::vector<size_t>().swap(s_.bases);
        if (s_.scratch.capacity() > kKeptRoom) std::string().swap(s_.scratch);
    }
    Borrowed(const Borrowed &) = delete;
    Borrowed &operator=(const Borrowed &) = delete;
    Stacks &get() { return s_; }

   private:
    static thread_local Stacks kept_;
    std::optional<Stacks> own_;
    Stacks &s_;
};

thread_local Stacks Borrowed::kept_;

// A reader of one JSON value by the grammar alone, UTF-8 included, and with unique_keys also of
// the keys of each object. Nesting is kept on an explicit stack, so a deep document costs memory,
// not the call stack. It counts the tokens the tokenizer would make of the text (each value and
// each key), and with a bound notes the first one past it but reads on to the end: whether the
// text is JSON at all is known whatever its size. Past the bound the keys are no longer compared,
// so that a text refused for its size costs no memory by its keys. One pass: the members looked
// for (pick) are found in the same pass as the grammar is checked.
class StrictJson {
   public:
    StrictJson(const char *text, int64_t size, bool unique_keys, int64_t max_tokens = 0)
        : s_(stacks_.get()),
          begin_(text),
          end_(text + size),
          comparing_(unique_keys),
          limit_(max_tokens > 0 ? max_tokens : INT64_MAX) {}

    int64_t tokens() const { return tokens_; }
    bool too_many() const { return too_many_; }
    // Look for the members named key of the root object, or of the root array's object elements;
    // the first room of them go to found. With grow, found is the block *grow of *grow_room
    // entries, which grows as they are found, up to limit entries.
    void pick(std::string_view key, json_found *found, int32_t room, json_found **grow = nullptr,
              int32_t *grow_room = nullptr, int32_t limit = 0) {
        pick_key_ = key;
        found_ = found;
        room_ = found != nullptr ? room : 0;
        grow_ = grow;
        grow_room_ = grow_room;
        grow_limit_ = grow != nullptr ? limit : 0;
        picking_ = true;
    }
    // How many members pick found.
    int32_t picked() const { return picked_; }

    bool whole() {
        json_stat_strict_bytes += uint64_t(end_ - begin_);
        const char *p = blanks(begin_, end_);
        if ((p = value(p)) == nullptr) return false;
        return blanks(p, end_) == end_;
    }

   private:
    // One more token; past the bound the keys seen so far are let go, and no more are compared.
    void count() {
        if (++tokens_ > limit_) past_bound();
    }
    [[gnu::noinline]] void past_bound() {
        too_many_ = true;
        limit_ = INT64_MAX;
        comparing_ = false;
        s_.keys.clear();
        s_.bases.clear();
        s_.decoded.clear();
    }
    // The key whose quotes enclose [from, to) joins the keys of the innermost object. A key with
    // an escape is compared as the tokenizer decodes it: "\u0076iew" and "view" are one key to
    // the lookups, and so are a surrogate pair and its character, as to a browser's parser.
    void add_key(const char *from, const char *to, bool plain) {
        if (plain || std::memchr(from, '\\', size_t(to - from)) == nullptr) {
            s_.keys.emplace_back(from, size_t(to - from));
            return;
        }
        decode_key(from, to, &s_.decoded.emplace_back());
        s_.keys.emplace_back(s_.decoded.back());
    }
    // Whether the keys of the object that closes are all different; they leave the list. Most
    // objects hold a few keys, which are compared pair by pair, lengths first.
    [[gnu::noinline]] bool close_object() {
        const auto from = s_.keys.begin() + std::ptrdiff_t(s_.bases.back());
        s_.bases.pop_back();
        bool unique = true;
        if (s_.keys.end() - from <= 16) {
            const auto same = [](std::string_view a, std::string_view b) {
                return a.size() == b.size() &&
                       (a.empty() ||
                        (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
            };
            for (auto a = from; a != s_.keys.end() && unique; ++a)
                for (auto b = a + 1; b != s_.keys.end() && unique; ++b) unique = !same(*a, *b);
        } else {
            std::sort(from, s_.keys.end());
            unique = std::adjacent_find(from, s_.keys.end()) == s_.keys.end();
        }
        s_.keys.erase(from, s_.keys.end());
        if (s_.bases.empty()) s_.decoded.clear();
        return unique;
    }
    // The element of the root that the key at [from, to) belongs to (-1 the root object itself),
    // or kNoPick where the key is deeper or its object has had its pick already.
    static constexpr int32_t kNoPick = -2;
    int32_t pick_of(const char *from, const char *to, size_t depth) {
        int32_t element;
        if (depth == 1 && s_.open.at(0) == '{')
            element = -1;
        else if (depth == 2 && s_.open.at(0) == '[')
            element = elements_ - 1;
        else
            return kNoPick;
        if (last_pick_ == element) return kNoPick;
        std::string_view key(from, size_t(to - from));
        if (std::memchr(from, '\\', key.size()) != nullptr) {
            decode_key(from, to, &s_.scratch);
            key = s_.scratch;
        }
        return key == pick_key_ ? element : kNoPick;
    }
    void found(int32_t element, const char *from, const char *to) {
        if (picked_ >= room_ && picked_ < grow_limit_) {
            room_ =
                int32_t(std::min<int64_t>(std::max<int64_t>(16, 2 * int64_t(room_)), grow_limit_));
            found_ = static_cast<json_found *>(
                mem_realloc("json", found_, sizeof(json_found) * size_t(room_)));
            *grow_ = found_;
            *grow_room_ = room_;
        }
        if (picked_ < room_)
            found_[picked_] = {element, int32_t(from - begin_), int32_t(to - begin_)};
        picked_++;
        last_pick_ = element;
    }
    [[gnu::noinline]] void open(char c) {
        if (c == '{' && comparing_) s_.bases.push_back(s_.keys.size());
        s_.open.push(c);
    }

    // The arrays that open right inside the one whose opener is before p, blanks between them
    // allowed, each the first element of the one before, taken in one step: a run of openers
    // costs a step per byte, not a turn of the reader's loop each. Where the run ends. Only below
    // the root's elements, which the loop counts.
    [[gnu::noinline]] const char *open_arrays(const char *p, const char *end) {
        constexpr uint64_t kEight = 0x5B5B5B5B5B5B5B5Bull;  // "[[[[[[[["
        size_t n = 0;
        const char *q = p;
        while (q < end) {
            uint64_t word;
            for (; end - q >= 8 && (std::memcpy(&word, q, 8), word == kEight); q += 8) n += 8;
            if (q == end || (*q != '[' && !is(*q, kBlank))) break;
            n += *q++ == '[' ? 1 : 0;
        }
        if (n == 0) return p;
        tokens_ += int64_t(n);
        if (tokens_ > limit_) past_bound();
        s_.open.push_arrays(n);
        return q;
    }
    // The scalar at p, or the opening of a container pushed onto the stack; its end, or null.
    [[gnu::always_inline]] const char *scalar_or_open(const char *p, const char *end) {
        if (p >= end) return nullptr;
        count();
        if (*p == '{' || *p == '[') {
            open(*p);
            return *p == '[' && s_.open.size() >= 2 && p + 1 < end &&
                           (p[1] == '[' || is(p[1], kBlank))
                       ? open_arrays(p + 1, end)
                       : p + 1;
        }
        return scalar(p, end);
    }
    // The scalar at p < end: its end, or null.
    [[gnu::always_inline]] static const char *scalar(const char *p, const char *end) {
        bool plain;
        switch (*p) {
            case '"':
                return string(p, end, &plain);
            case 't':
                return word(p, end, "true");
            case 'f':
                return word(p, end, "false");
            case 'n':
                return word(p, end, "null");
            default:
                return number(p, end);
        }
    }
    // The innermost container closes: whether its keys were all different.
    bool close() {
        const bool object = s_.open.back() == '{';
        s_.open.pop_back();
        return !object || !comparing_ || close_object();
    }

    const char *value(const char *p) {
        const char *const end = end_;
        if ((p = scalar_or_open(p, end)) == nullptr) return nullptr;
        bool first = true;  // the innermost container has no member yet
        while (!s_.open.empty()) {
            p = blanks(p, end);
            if (p >= end) return nullptr;
            const char open = s_.open.back();
            // '}' and ']' each stand two codes after their opener.
            if (*p == open + 2) {
                p++;
                first = false;
                if (!close()) return nullptr;
                continue;
            }
            if (!first) {
                if (*p++ != ',') return nullptr;
                p = blanks(p, end);
            }
            first = false;
            const size_t depth = s_.open.size();
            if (depth == 1 && open == '[') elements_++;
            int32_t pick = kNoPick;
            if (open == '{') {
                if (p >= end || *p != '"') return nullptr;
                const char *key = p + 1;
                bool plain;
                if ((p = string(p, end, &plain)) == nullptr) return nullptr;
                count();
                if (comparing_) add_key(key, p - 1, plain);
                if (picking_ && depth <= 2) pick = pick_of(key, p - 1, depth);
                p = blanks(p, end);
                if (p >= end || *p++ != ':') return nullptr;
                p = blanks(p, end);
            }
            const char *from = p;
            if ((p = scalar_or_open(p, end)) == nullptr) return nullptr;
            if (s_.open.size() != depth)
                first = true;
            else if (pick != kNoPick)
                found(pick, from, p);
            else if (open == '[' && (p = scalars(p, end, depth == 1)) == nullptr)
                return nullptr;
        }
        return p;
    }
    // The scalars that follow one of an array, as long lists hold them, read without the
    // bookkeeping of containers: the end of the last, before a comma that a container follows, or
    // null for a scalar that is not one. root: the array is the root, whose elements are counted.
    const char *scalars(const char *p, const char *end, bool root) {
        for (;;) {
            const char *q = blanks(p, end);
            if (q >= end || *q != ',') return q;
            q = blanks(q + 1, end);
            if (q >= end || *q == '{' || *q == '[') return p;
            count();
            if (root) elements_++;
            if ((p = scalar(q, end)) == nullptr) return nullptr;
        }
    }

    Borrowed stacks_;
    Stacks &s_;
    const char *const begin_;
    const char *const end_;
    bool comparing_;  // the keys of each object are compared, until the bound
    int64_t limit_;   // the token count past which the text has too many
    int64_t tokens_ = 0;
    bool too_many_ = false;
    int32_t elements_ = 0;  // of the root array, so far
    bool picking_ = false;
    std::string_view pick_key_;
    json_found *found_ = nullptr;
    int32_t room_ = 0;
    json_found **grow_ = nullptr;
    int32_t *grow_room_ = nullptr;
    int32_t grow_limit_ = 0;
    int32_t picked_ = 0;
    int32_t last_pick_ = kNoPick;  // the element whose member was found last
};

bool strict(const char *text, int64_t size, bool unique_keys) {
    if (text == nullptr || size <= 0) return false;
    return StrictJson(text, size, unique_keys).whole();
}

}  // namespace

uint8_t json_strict_tokens(const char *text, int64_t size, int64_t max_tokens, int64_t *tokens,
                           const char *key, json_found **found, int32_t *room, int32_t limit,
                           int32_t *found_count) {
    *tokens = 0;
    if (found_count != nullptr) *found_count = -1;
    if (text == nullptr || size <= 0) return JSON_ERROR_INVALID;
    StrictJson check(text, size, true, max_tokens);
    // The places of what is found are offsets of 32 bits.
    const bool pick = key != nullptr && size <= INT32_MAX;
    if (pick) check.pick(key, *found, *room, found, room, limit);
    const bool whole = check.whole();
    *tokens = check.tokens();
    if (whole && found_count != nullptr && (pick || key == nullptr)) *found_count = check.picked();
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
    StrictJson check(text, size, false);
    check.pick(key, found, std::max(room, 0));
    if (!check.whole()) return -1;
    return check.picked();
}

// Token access: conversions, type tests, lookups by key, index and path, and the getters.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "mem.h"
#include "str_internal.h"

namespace {

bool has_text(const json_token *t) {
    return t && t->ctx;
}

bool is_container(const json_token &t) {
    return t.type == JSON_OBJECT || t.type == JSON_ARRAY;
}

// First byte of the token's text, 0 when it is empty.
unsigned char first_byte(const json_token *t) {
    return t->end > t->start ? static_cast<unsigned char>(t->ctx->text[t->start]) : 0;
}

// The token's text, terminated in place (the caller has checked has_text).
char *terminated(const json_token *t) {
    char *s = t->ctx->text;
    if (s[t->end]) s[t->end] = 0;
    return s + t->start;
}

// A conversion: the words false, null and true by their first byte, a missing value or an empty
// text as 0, else what `number` reads from the text.
template <class T, class Number>
T convert(const json_token *t, Number number) {
    if (!has_text(t)) return 0;
    switch (first_byte(t)) {
        case 0:
        case 'f':
        case 'n':
            return 0;
        case 't':
            return 1;
        default:
            return number(terminated(t));
    }
}

// The direct children of a container, found without a stack: tokens of its range whose parent
// is the container, each container child's subtree skipped whole. Checking the parent keeps the
// walk right on texts the tokenizer accepts leniently, where a key's value, a value hanging below
// a primitive ([1:2]) or a second value of a key sit between the children.
class Children {
   public:
    explicit Children(const json_token *c)
        : tokens_(c->ctx->tokens),
          self_(static_cast<int32_t>(c - tokens_)),
          last_(std::min(self_ + c->descendants, c->ctx->count - 1)),
          next_(self_ + 1) {}
    // The walk resumed after one of c's children: its subtree is skipped whole, and what hangs
    // below it in a lenient text is passed over by the parent check.
    Children(const json_token *c, const json_token *after) : Children(c) {
        next_ = static_cast<int32_t>(after - tokens_) + 1 + after->descendants;
    }

    // The next child, or null after the last.
    json_token *next() {
        while (next_ <= last_) {
            json_token *t = tokens_ + next_;
            next_ += 1 + t->descendants;
            if (t->parent == self_) return t;
        }
        return nullptr;
    }

    // The value of a key returned by next(): the token right after it, when that is its child.
    json_token *value_of(const json_token *key) const {
        const auto k = static_cast<int32_t>(key - tokens_);
        if (key->size == 0 || k + 1 > last_ || tokens_[k + 1].parent != k) return nullptr;
        return tokens_ + k + 1;
    }

   private:
    json_token *tokens_;
    int32_t self_;
    int32_t last_;
    int32_t next_;
};

bool c_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The index a key gives, read as strtoul reads it in base 10 (blanks, a sign, leading digits;
// text after them ignored). False for a key without digits and for an index no array can have.
bool read_index(const char *key, size_t n, int32_t *index) {
    size_t i = 0;
    while (i < n && c_space(key[i])) i++;
    bool negative = false;
    if (i < n && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
    if (i == n || key[i] < '0' || key[i] > '9') return false;
    int64_t v = 0;
    for (; i < n && key[i] >= '0' && key[i] <= '9'; i++) {
        v = v * 10 + (key[i] - '0');
        if (v > INT32_MAX) return false;
    }
    // strtoul negates a signed value modulo 2^64: only "-0" stays a possible index.
    if (negative && v != 0) return false;
    *index = static_cast<int32_t>(v);
    return true;
}

// Whether a child of an object read as a key is the key of n bytes to the lookups.
bool names(const json_token *k, const char *key, size_t n) {
    if (k->type != JSON_STRING && k->type != JSON_PRIMITIVE) return false;
    if (k->type == JSON_PRIMITIVE && first_byte(k) == 'n') return false;
    return static_cast<size_t>(k->end - k->start) == n &&
           memcmp(k->ctx->text + k->start, key, n) == 0;
}

json_token *member(const json_token *obj, const char *key, size_t n) {
    Children it(obj);
    while (json_token *k = it.next()) {
        if (!names(k, key, n)) continue;
        if (json_token *v = it.value_of(k)) return v;
    }
    return nullptr;
}

json_token *element(const json_token *arr, int32_t index) {
    Children it(arr);
    json_token *e;
    while ((e = it.next()) && index > 0) index--;
    return e;
}

json_token *child(const json_token *tok, const char *key, size_t n) {
    if (!has_text(tok)) return nullptr;
    if (tok->type == JSON_OBJECT) return member(tok, key, n);
    int32_t index;
    if (tok->type == JSON_ARRAY && read_index(key, n, &index)) return element(tok, index);
    return nullptr;
}

// A primitive never holds "," (it is a delimiter), but the rule is kept whole.
bool has_point(const json_token *tok) {
    const char *s = tok->ctx->text + tok->start;
    const auto n = static_cast<size_t>(tok->end - tok->start);
    return memchr(s, '.', n) || memchr(s, ',', n);
}

// A getter's result: the value converted, or def when it is missing. A present null value goes
// through the conversion like any other.
template <class T, class Conv>
T found_or(const json_token *v, Conv conv, T def) {
    return v ? conv(v) : def;
}

}  // namespace

char *json_toktostr(const json_token *tok) {
    if (!has_text(tok)) return nullptr;
    if (tok->type == JSON_PRIMITIVE && first_byte(tok) == 'n') return nullptr;
    return terminated(tok);
}

char *json_tos(const json_token *tok) {
    return json_toktostr(tok);
}

int32_t json_tol(const json_token *tok) {
    return tok ? tok->end - tok->start : 0;
}

const char *json_whole_str(const json_token *tok) {
    if (!json_is_str(tok)) return nullptr;
    const char *text = json_toktostr(tok);
    return text != nullptr && strlen(text) == size_t(json_tol(tok)) ? text : nullptr;
}

bool json_tob(const json_token *tok) {
    return convert<bool>(
        tok, [](const char *s) { return strtoll_l(s, nullptr, 10, str_c_locale()) != 0; });
}

int64_t json_toi(const json_token *tok) {
    return convert<int64_t>(tok, [](const char *s) {
        return strtoll_l(s, nullptr, s[0] == '0' && s[1] == 'x' ? 16 : 10, str_c_locale());
    });
}

uint64_t json_toui(const json_token *tok) {
    return convert<uint64_t>(
        tok, [](const char *s) { return strtoull_l(s, nullptr, 10, str_c_locale()); });
}

float json_tof(const json_token *tok) {
    return convert<float>(tok, [](const char *s) { return strtof_l(s, nullptr, str_c_locale()); });
}

double json_tod(const json_token *tok) {
    return convert<double>(tok, [](const char *s) {
        // The text ends at the token's end, so a comma found here is the token's own: the
        // element separator of [3,5] lies beyond the NUL.
        char *end;
        double v = strtod_l(s, &end, str_c_locale());
        if (end == s || *end != ',') return v;
        std::string copy(s);
        copy[static_cast<size_t>(end - s)] = '.';
        return strtod_l(copy.c_str(), nullptr, str_c_locale());
    });
}

bool json_is_object(const json_token *tok) {
    return tok && tok->type == JSON_OBJECT;
}

bool json_is_array(const json_token *tok) {
    return tok && tok->type == JSON_ARRAY;
}

bool json_is_str(const json_token *tok) {
    return tok && tok->type == JSON_STRING;
}

bool json_is_bool(const json_token *tok) {
    return json_is_true(tok) || json_is_false(tok);
}

bool json_is_true(const json_token *tok) {
    return has_text(tok) && tok->type == JSON_PRIMITIVE && first_byte(tok) == 't';
}

bool json_is_false(const json_token *tok) {
    return has_text(tok) && tok->type == JSON_PRIMITIVE && first_byte(tok) == 'f';
}

bool json_is_null(const json_token *tok) {
    if (!has_text(tok)) return true;
    return tok->type == JSON_PRIMITIVE && first_byte(tok) == 'n';
}

bool json_is_num(const json_token *tok) {
    if (!has_text(tok) || tok->type != JSON_PRIMITIVE) return false;
    unsigned char c = first_byte(tok);
    return c != 't' && c != 'f' && c != 'n';
}

bool json_is_int(const json_token *tok) {
    return json_is_num(tok) && !has_point(tok);
}

bool json_is_dbl(const json_token *tok) {
    return json_is_num(tok) && has_point(tok);
}

bool json_can_num(const json_token *tok) {
    if (!has_text(tok)) return false;
    if (tok->type == JSON_PRIMITIVE) return true;
    if (tok->type != JSON_STRING) return false;
    const char *s = tok->ctx->text + tok->start;
    const int32_t n = tok->end - tok->start;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (n >= 1 && digit(s[0])) return true;
    return n >= 2 && (s[0] == '+' || s[0] == '-') && digit(s[1]);
}

json_token *json_param_tok(const json_token *tok, const char *key) {
    return key ? child(tok, key, strlen(key)) : nullptr;
}

json_token *json_path_tok(const json_token *tok, const char *path) {
    if (!tok || !path) return nullptr;
    auto *t = const_cast<json_token *>(tok);
    for (const char *p = path; t && *p;) {
        const char *slash = strchr(p, '/');
        const size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
        if (n) t = child(t, p, n);
        p += n;
        if (*p) p++;
    }
    return t;
}

json_token *json_tok(const json_token *tok, const char *key_or_path) {
    if (!key_or_path) return nullptr;
    if (strchr(key_or_path, '/')) return json_path_tok(tok, key_or_path);
    return json_param_tok(tok, key_or_path);
}

json_token *json_parent(const json_token *tok) {
    if (!has_text(tok)) return nullptr;
    json_token *tokens = tok->ctx->tokens;
    // A key stands between a member's value and its object; in lenient texts a string or
    // primitive can carry children too ([1:2]). Either way the container is further up.
    for (int32_t p = tok->parent; p >= 0; p = tokens[p].parent) {
        if (is_container(tokens[p])) return tokens + p;
    }
    return nullptr;
}

json_token *json_first(const json_token *tok) {
    if (!has_text(tok) || !is_container(*tok)) return nullptr;
    return Children(tok).next();
}

json_token *json_next(const json_token *tok) {
    if (!has_text(tok) || tok->parent < 0) return nullptr;
    const json_token *container = tok->ctx->tokens + tok->parent;
    if (!is_container(*container)) return nullptr;
    return Children(container, tok).next();
}

json_token *json_value(const json_token *key) {
    // A container standing where a key should ({[1]}) holds elements, not a value.
    if (!has_text(key) || key->parent < 0 || is_container(*key)) return nullptr;
    const json_token *object = key->ctx->tokens + key->parent;
    if (object->type != JSON_OBJECT) return nullptr;
    return Children(object).value_of(key);
}

bool json_in_array(const json_token *array, const char *text) {
    if (!has_text(array) || array->type != JSON_ARRAY) return false;
    Children it(array);
    while (json_token *e = it.next()) {
        const char *s = json_toktostr(e);
        if (text ? s && strcmp(s, text) == 0 : !s) return true;
    }
    return false;
}

char *json_str(const json_token *tok, const char *key) {
    return json_toktostr(json_tok(tok, key));
}

char *json_strd(const json_token *tok, const char *key) {
    return str_dup(json_str(tok, key));
}

const char *json_str_def(const json_token *tok, const char *key, const char *def) {
    return found_or(json_tok(tok, key), json_toktostr, def);
}

char *json_strd_def(const json_token *tok, const char *key, const char *def) {
    return str_dup(json_str_def(tok, key, def));
}

int64_t json_int(const json_token *tok, const char *key) {
    return json_toi(json_tok(tok, key));
}

uint64_t json_uint(const json_token *tok, const char *key) {
    return json_toui(json_tok(tok, key));
}

double json_dbl(const json_token *tok, const char *key) {
    return json_tod(json_tok(tok, key));
}

bool json_bool(const json_token *tok, const char *key) {
    return json_tob(json_tok(tok, key));
}

int64_t json_int_def(const json_token *tok, const char *key, int64_t def) {
    return found_or(json_tok(tok, key), json_toi, def);
}

double json_dbl_def(const json_token *tok, const char *key, double def) {
    return found_or(json_tok(tok, key), json_tod, def);
}

bool json_bool_def(const json_token *tok, const char *key, bool def) {
    return found_or(json_tok(tok, key), json_tob, def);
}

int32_t json_size(const json_token *tok, const char *key) {
    return json_tol(json_tok(tok, key));
}

int32_t json_count(const json_token *tok, const char *key) {
    json_token *v = json_tok(tok, key);
    return v ? v->size : 0;
}

bool json_exist(const json_token *tok, const char *key) {
    return json_tok(tok, key) != nullptr;
}

char *json_param_stringify(const json_token *tok, const char *key) {
    return json_stringify(json_tok(tok, key), nullptr);
}

char *json_path_str(const json_token *tok, const char *path) {
    return json_toktostr(json_path_tok(tok, path));
}

int64_t json_path_int(const json_token *tok, const char *path) {
    return json_toi(json_path_tok(tok, path));
}

double json_path_dbl(const json_token *tok, const char *path) {
    return json_tod(json_path_tok(tok, path));
}

char *json_param_str(const json_token *tok, const char *key) {
    return json_toktostr(json_param_tok(tok, key));
}

const char *json_param_str_def(const json_token *tok, const char *key, const char *def) {
    return found_or(json_param_tok(tok, key), json_toktostr, def);
}

char *json_param_strd(const json_token *tok, const char *key) {
    return str_dup(json_param_str(tok, key));
}

char *json_param_strd_def(const json_token *tok, const char *key, const char *def) {
    return str_dup(json_param_str_def(tok, key, def));
}

int64_t json_param_int(const json_token *tok, const char *key) {
    return json_toi(json_param_tok(tok, key));
}

int64_t json_param_int_def(const json_token *tok, const char *key, int64_t def) {
    return found_or(json_param_tok(tok, key), json_toi, def);
}

float json_param_flt(const json_token *tok, const char *key) {
    return json_tof(json_param_tok(tok, key));
}

float json_param_flt_def(const json_token *tok, const char *key, float def) {
    return found_or(json_param_tok(tok, key), json_tof, def);
}

double json_param_dbl(const json_token *tok, const char *key) {
    return json_tod(json_param_tok(tok, key));
}

double json_param_dbl_def(const json_token *tok, const char *key, double def) {
    return found_or(json_param_tok(tok, key), json_tod, def);
}

bool json_param_bool(const json_token *tok, const char *key) {
    return json_tob(json_param_tok(tok, key));
}

bool json_param_bool_def(const json_token *tok, const char *key, bool def) {
    return found_or(json_param_tok(tok, key), json_tob, def);
}

// ---- A member set in place ----

namespace {

// Bytes [from, to) of a text.
struct Span {
    int32_t from;
    int32_t to;
};

// Where a key or value token stands in the text it was read from: a string from its opening
// quote to past its closing one, escapes as written (the parse decoded them in place, so its end
// is looked for in the text itself), any other token as far as it says.
Span written(const json_token *t, const char *text, int32_t size) {
    if (t->type != JSON_STRING) return {t->start, t->end};
    int32_t i = t->start;
    while (i < size && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return {t->start - 1, std::min(i + 1, size)};
}

struct Member {
    Span whole;          // the key, and the value when there is one
    int32_t value_from;  // where the value begins; -1 without one
    bool named;          // the key is the one looked for, and has a value
};

// The members of a parsed object root of text, in order; false where their places overlap, as
// the lenient grammar can make them overlap.
bool members_of(const json_token *root, const char *text, int32_t size, const char *key, size_t n,
                std::vector<Member> *out) {
    Children it(root);
    int32_t end = root->start + 1;
    while (json_token *k = it.next()) {
        Member m{written(k, text, size), -1, false};
        if (json_token *v = it.value_of(k)) {
            const Span value = written(v, text, size);
            m.value_from = value.from;
            m.whole.to = value.to;
            m.named = names(k, key, n);
        }
        if (m.whole.from < end || m.whole.to < m.whole.from) return false;
        end = m.whole.to;
        out->push_back(m);
    }
    return end < root->end;
}

// Whether the lookup of key in the text gives the value value as written, and no other member
// with a value has that key (with a null value: none has).
bool holds_once(const std::string &text, const char *key, size_t n, const char *value) {
    json_token *root = json_safe(text.data(), static_cast<int32_t>(text.size()));
    std::vector<Member> members;
    bool ok = json_is_object(root) &&
              members_of(root, text.data(), static_cast<int32_t>(text.size()), key, n, &members);
    int found = 0;
    for (const Member &m : members) {
        if (!m.named) continue;
        const std::string_view got(text.data() + m.value_from,
                                   static_cast<size_t>(m.whole.to - m.value_from));
        ok = ok && found++ == 0 && value != nullptr && got == value;
    }
    json_free(root);
    return ok && (found == 1 || value == nullptr);
}

}  // namespace

char *json_set_member(const char *text, int32_t size, const char *key, const char *value,
                      int32_t *len) {
    *len = 0;
    if (text == nullptr || key == nullptr) return nullptr;
    if (size < 0) size = static_cast<int32_t>(std::min<size_t>(strlen(text), INT32_MAX));
    const size_t n = strlen(key);
    json_token *root = json_safe(text, size);
    std::vector<Member> members;
    bool ok = json_is_object(root) && members_of(root, text, size, key, n, &members);
    const bool named =
        std::any_of(members.begin(), members.end(), [](const Member &m) { return m.named; });
    std::string out;
    if (ok && !named) {
        // None to change: the member comes first, so that the rest keeps its places.
        const auto at = static_cast<size_t>(root->start + 1);
        out.assign(text, at);
        if (value != nullptr) {
            out.append("\"").append(key, n).append("\":").append(value);
            if (!members.empty()) out.push_back(',');
        }
        out.append(text + at, static_cast<size_t>(size) - at);
    } else if (ok) {
        // The members kept, each after the separator that stood before it; a member left out
        // takes that separator with it (the first one the separator after it).
        out.assign(text, static_cast<size_t>(members.front().whole.from));
        bool set = false;
        const Member *last = nullptr;
        for (size_t i = 0; i < members.size(); i++) {
            const Member &m = members[i];
            if (m.named && (set || value == nullptr)) continue;
            if (last != nullptr) {
                const int32_t from = members[i - 1].whole.to;
                out.append(text + from, static_cast<size_t>(m.whole.from - from));
            }
            if (m.named) {
                set = true;
                out.append(text + m.whole.from, static_cast<size_t>(m.value_from - m.whole.from));
                out.append(value);
            } else {
                out.append(text + m.whole.from, static_cast<size_t>(m.whole.to - m.whole.from));
            }
            last = &m;
        }
        const int32_t tail = members.back().whole.to;
        out.append(text + tail, static_cast<size_t>(size - tail));
    }
    json_free(root);
    ok = ok && out.size() < INT32_MAX && holds_once(out, key, n, value);
    if (!ok) return nullptr;
    auto *copy = static_cast<char *>(mem_alloc("json", out.size() + 1));
    memcpy(copy, out.c_str(), out.size() + 1);
    *len = static_cast<int32_t>(out.size());
    return copy;
}

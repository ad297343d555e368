// Comparisons, wildcard match, template scan, delimited lists, edits and quick JSON lookups.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "str.h"
#include "str_internal.h"

namespace {

// The "blank" of the scanner and the JSON lookups: the space and every control character.
bool is_blank(unsigned char c) {
    return c >= 0x01 && c <= 0x20;
}

// The white space of isspace in the C locale, whatever locale the process has set.
bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The character an escape letter stands for; 0 for a letter that is no escape.
char unescaped(char c) {
    switch (c) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return '\0';
    }
}

bool usable_sep(const char *sep) {
    return sep && *sep;
}

// Removes the leading and trailing runs of the bytes `cut` accepts, in place.
template <class Cut>
void trim(char *text, Cut cut) {
    size_t n = strlen(text);
    while (n > 0 && cut(text[n - 1])) n--;
    size_t start = 0;
    while (start < n && cut(text[start])) start++;
    memmove(text, text + start, n - start);
    text[n - start] = '\0';
}

// The last separator met when the list is cut from left to right, so that the last element is
// the one str_list_item and str_list_count see; NULL when there is none.
const char *last_sep(const char *list, const char *sep) {
    size_t n = strlen(sep);
    const char *last = nullptr;
    for (const char *p = strstr(list, sep); p; p = strstr(p + n, sep)) last = p;
    return last;
}

}  // namespace

int str_cmp(const char *a, const char *b) {
    if (!a || !b) return a == b ? 0 : (a ? 1 : -1);
    return strcmp(a, b);
}

int str_diff(const char *a, const char *b) {
    return str_cmp(a, b);
}

int str_equal(const char *a, const char *b) {
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

const char *str_start(const char *text, const char *prefix) {
    if (!text || !prefix) return nullptr;
    return strncmp(text, prefix, strlen(prefix)) == 0 ? text : nullptr;
}

const char *str_end(const char *text, const char *suffix) {
    if (!text || !suffix) return nullptr;
    size_t tl = strlen(text), sl = strlen(suffix);
    if (sl > tl) return nullptr;
    const char *p = text + tl - sl;
    return memcmp(p, suffix, sl) == 0 ? p : nullptr;
}

const char *str_rstr(const char *text, const char *pattern) {
    if (!text || !pattern) return nullptr;
    size_t tl = strlen(text), pl = strlen(pattern);
    if (pl > tl) return nullptr;
    for (const char *p = text + tl - pl;; p--) {
        if (memcmp(p, pattern, pl) == 0) return p;
        if (p == text) return nullptr;
    }
}

const char *str_str(const char *text, const char *pattern) {
    if (!text || !pattern) return nullptr;
    return strstr(text, pattern);
}

int str_prefix(char *text, const char *prefix) {
    if (!str_start(text, prefix)) return 0;
    size_t n = strlen(prefix);
    memmove(text, text + n, strlen(text + n) + 1);
    return 1;
}

int str_is_subpath(const char *parent, const char *path) {
    if (!str_start(path, parent)) return 0;
    char next = path[strlen(parent)];
    return next == '\0' || next == '/';
}

// The matcher's rules read naturally as a recursion over (text position, pattern position), but
// a recursion backtracks exponentially on patterns like "*a*a*a*b" and nests as deep as the text.
// Every state depends only on states with a later text or pattern position, so filling the
// table from the ends backwards, one text row at a time, gives the same answer in
// O(len(text) * len(pattern)) steps with two rows of memory.
int str_match(const char *text, const char *pattern) {
    if (!text || !pattern) return 0;
    size_t n = strlen(text), m = strlen(pattern);
    std::vector<unsigned char> rows(2 * (m + 1));
    unsigned char *cur = rows.data();     // row i: matches of text + i
    unsigned char *next = cur + (m + 1);  // row i + 1
    for (size_t i = n + 1; i-- > 0;) {
        bool at_end = i == n;
        cur[m] = at_end;
        for (size_t j = m; j-- > 0;) {
            char c = pattern[j];
            bool r;
            if (c == '*') {
                if (at_end)
                    r = j + 1 == m;  // only a last star matches the empty rest
                else if (text[i] == '*')
                    r = next[j + 1];  // a literal star of the text takes this star
                else
                    r = cur[j + 1] || next[j];
            } else if (c == '?') {
                r = !at_end && next[j + 1];
            } else {
                r = !at_end && text[i] == c && next[j + 1];
            }
            cur[j] = r;
        }
        std::swap(cur, next);
    }
    return next[0];
}

int str_scan(const char *text, const char *tpl, char **names, char **values, int count) {
    if (count < 0) count = 0;
    for (int i = 0; i < count; i++) {
        if (names) names[i] = nullptr;
        if (values) values[i] = nullptr;
    }
    if (!text || !tpl) return -1;

    const auto *s = reinterpret_cast<const unsigned char *>(text);
    const auto *f = reinterpret_cast<const unsigned char *>(tpl);
    const unsigned char *name = nullptr;       // the opening "%" while a name is open
    const unsigned char *field = nullptr;      // start of the open field in the text
    const unsigned char *star = nullptr;       // the last "*" of the template passed
    const unsigned char *star_stop = nullptr;  // where that star's scan left the text
    int k = 0;
    auto store = [](char **arr, int at, int limit, const unsigned char *from, size_t len) {
        if (arr && at < limit) arr[at] = str_copy(reinterpret_cast<const char *>(from), len);
    };
    auto drop_name = [&] {
        if (names && k < count) {
            free(names[k]);
            names[k] = nullptr;
        }
    };

    for (;;) {
        if (name) {
            if (!*f) {
                drop_name();
                break;
            }
            if (*f++ != '%') continue;
            store(names, k, count, name, f - name);
            name = nullptr;
            while (is_blank(*f)) f++;
            while (is_blank(*s)) s++;
            field = s;
        } else if (field) {
            bool wild = *f == '*' || *f == '?';
            bool ends = wild ? !*s && !f[1] : (*s == *f && *f > ' ') || (!*s && !*f);
            if (ends) {
                store(values, k, count, field, s - field);
                k++;
                field = nullptr;
                // After a wildcard or at the very end both are spent; the walk stops next turn.
                if (!wild && *f) f++, s++;
            } else if (!*s) {
                drop_name();
                break;
            } else {
                s++;
            }
        } else if (*f == '%') {
            name = f++;
            field = s;
        } else if (*f == '*') {
            if (!*s) break;
            if (f[1] != '%')
                while (*s && *s != f[1] && *s < 0x80) s++;
            star = f++;
            star_stop = s;
        } else if (*f == '?') {
            if (!*s) break;
            f++, s++;
        } else if (*f == *s) {
            if (!*s) break;
            f++, s++;
        } else {
            if (!star) break;
            // A star's scan halts at a byte of 0x80 or more; when the template then fails right
            // there, going back to the star would halt at the same byte forever. Step over it.
            if (s == star_stop && *s) s++;
            f = star;
        }
    }
    if (k > 0) return k;
    return strcmp(text, tpl) == 0 ? 0 : -1;
}

char *str_scan_value(const char *text, const char *tpl) {
    char *value = nullptr;
    str_scan(text, tpl, nullptr, &value, 1);
    return value;
}

int64_t str_scan_value_int(const char *text, const char *tpl) {
    char *value = str_scan_value(text, tpl);
    int64_t r = str_to_int(value);
    free(value);
    return r;
}

int str_value_of_key(const char *key, const char *const *keys, const int *values, int count) {
    if (!key) return 0;
    for (int i = 0; i < count; i++)
        if (str_equal(key, keys[i])) return values[i];
    return 0;
}

int str_set_value_of_key(const char *key, int value, const char *const *keys, int *values,
                         int count) {
    if (!key) return 0;
    for (int i = 0; i < count; i++) {
        if (str_equal(key, keys[i])) {
            values[i] = value;
            return 1;
        }
    }
    return 0;
}

int str_free_arr(char **arr, int count) {
    if (!arr) return 0;
    for (int i = 0; i < count; i++) {
        free(arr[i]);
        arr[i] = nullptr;
    }
    return 0;
}

char *str_list(const char *sep, const char *first, ...) {
    if (!first) return nullptr;
    str_builder *b = str_init(0);
    str_append(b, first);
    va_list ap;
    va_start(ap, first);
    // Not str_append_list: an empty first text still takes the separator after it.
    for (const char *t; (t = va_arg(ap, const char *));) {
        str_append(b, sep);
        str_append(b, t);
    }
    va_end(ap);
    return str_to_text(b);
}

int str_list_count(const char *list, const char *sep) {
    if (!list) return 0;
    if (!usable_sep(sep)) return 1;
    size_t sl = strlen(sep);
    int n = 1;
    for (const char *p = strstr(list, sep); p; p = strstr(p + sl, sep)) n++;
    return n;
}

char *str_list_item(const char *list, const char *sep, int index) {
    if (!list || !usable_sep(sep) || index < 0) return nullptr;
    size_t sl = strlen(sep);
    const char *p = list;
    for (int i = 0; i < index; i++) {
        const char *q = strstr(p, sep);
        if (!q) return nullptr;
        p = q + sl;
    }
    const char *q = strstr(p, sep);
    return str_copy(p, q ? static_cast<size_t>(q - p) : strlen(p));
}

int str_inlist(const char *list, const char *item, const char *sep) {
    if (!list || !item || !usable_sep(sep)) return 0;
    size_t sl = strlen(sep), il = strlen(item);
    for (const char *p = list;;) {
        const char *q = strstr(p, sep);
        size_t len = q ? static_cast<size_t>(q - p) : strlen(p);
        if (len == il && memcmp(p, item, il) == 0) return 1;
        if (!q) return 0;
        p = q + sl;
    }
}

int str_list_index(const char *list, const char *item, const char *sep) {
    if (!list || !*list || !item || !*item || !usable_sep(sep)) return -1;
    size_t sl = strlen(sep), il = strlen(item);
    const char *p = list;
    for (int i = 0;; i++) {
        // The search starts at the element's second character, never past the terminator.
        const char *q = *p ? strstr(p + 1, sep) : nullptr;
        size_t len = q ? static_cast<size_t>(q - p) : strlen(p);
        if (len == il && memcmp(p, item, il) == 0) return i;
        if (!q) return -1;
        p = q + sl;
    }
}

int64_t str_list_last_int(const char *list, const char *sep) {
    if (!list || !usable_sep(sep)) return 0;
    const char *q = last_sep(list, sep);
    return str_to_int(q ? q + strlen(sep) : list);
}

int64_t str_list_pop_last_int(char *list, const char *sep) {
    if (!list || !usable_sep(sep)) return 0;
    char *q = const_cast<char *>(last_sep(list, sep));
    if (!q) return str_to_int(list);
    int64_t r = str_to_int(q + strlen(sep));
    *q = '\0';
    return r;
}

char *str_list_pop_last(char *list, const char *sep) {
    if (!list || !*list || !usable_sep(sep)) return nullptr;
    char *q = const_cast<char *>(last_sep(list, sep));
    char *r = str_dup(q ? q + strlen(sep) : list);
    *(q ? q : list) = '\0';
    return r;
}

char *str_list_pop_first(char *list, const char *sep) {
    if (!list || !*list || !usable_sep(sep)) return nullptr;
    char *q = strstr(list, sep);
    if (!q) return str_list_pop_last(list, sep);
    char *r = str_copy(list, q - list);
    const char *rest = q + strlen(sep);
    memmove(list, rest, strlen(rest) + 1);
    return r;
}

char *str_replace(const char *text, const char *pattern, const char *repl) {
    if (!text) return nullptr;
    if (!pattern || !*pattern) return str_copy_or_null(text, strlen(text));
    size_t tl = strlen(text), pl = strlen(pattern), rl = repl ? strlen(repl) : 0;
    size_t hits = 0;
    for (const char *p = strstr(text, pattern); p; p = strstr(p + pl, pattern)) hits++;
    // Occurrences never overlap, so tl - hits * pl cannot go below zero; the growth can overflow.
    size_t grown, total;
    if (__builtin_mul_overflow(hits, rl, &grown) ||
        __builtin_add_overflow(tl - hits * pl, grown, &total) || total == SIZE_MAX)
        return nullptr;
    char *out = static_cast<char *>(malloc(total + 1));
    if (!out) return nullptr;
    char *w = out;
    const char *p = text;
    for (const char *q = strstr(p, pattern); q; q = strstr(p, pattern)) {
        memcpy(w, p, q - p);
        w += q - p;
        if (rl) memcpy(w, repl, rl);
        w += rl;
        p = q + pl;
    }
    memcpy(w, p, strlen(p) + 1);
    return out;
}

char *str_unescape(const char *text) {
    if (!text) return nullptr;
    char *out = static_cast<char *>(malloc(strlen(text) + 1));
    if (!out) return nullptr;
    char *w = out;
    for (const char *p = text; *p; p++) {
        char decoded = *p == '\\' ? unescaped(p[1]) : '\0';
        if (decoded) {
            *w++ = decoded;
            p++;
        } else {
            *w++ = *p;
        }
    }
    *w = '\0';
    return out;
}

void str_trim(char *text) {
    if (text) trim(text, [](char c) { return is_space(static_cast<unsigned char>(c)); });
}

void str_trim_ex(char *text, char c) {
    if (text && c) trim(text, [c](char x) { return x == c; });
}

char *str_short(const char *text, int size) {
    if (!text || size < 1) return nullptr;
    size_t len = strlen(text), room = static_cast<size_t>(size);
    if (len < room) return str_copy_or_null(text, len);
    size_t keep = room - 1 >= 3 ? room - 4 : 0;
    char *out = str_copy_or_null(text, room - 1);
    if (out) memset(out + keep, '.', room - 1 - keep);
    return out;
}

char *str_next(const char *text) {
    if (!text) return nullptr;
    size_t len = strlen(text), digits = len;
    while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') digits--;
    if (digits == 0 || digits == len) return str_f_or_null("%s1", text);
    // The number is taken as unsigned 32-bit, as the names it numbers have always been.
    unsigned number = static_cast<unsigned>(strtoul(text + digits, nullptr, 10) + 1);
    return str_f_or_null("%.*s%u", static_cast<int>(digits), text, number);
}

void str_to_lower(char *text) {
    if (!text) return;
    for (char *p = text; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
}

void str_to_upper(char *text) {
    if (!text) return;
    for (char *p = text; *p; p++)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
}

char *str_colorize(const char *text, int colour) {
    if (!text) return nullptr;
    if (colour < 0 || colour > 15) return str_copy_or_null(text, strlen(text));
    unsigned bold = colour / 8, hue = colour % 8;
    return str_f_or_null("\033[%u;3%um%s\033[0m", bold, hue, text);
}

namespace {

// The position just past the closing quote of the first "\"name\"" in the JSON text.
const char *after_json_name(const char *json, const char *name) {
    if (!json || !name) return nullptr;
    size_t nl = strlen(name);
    if (nl < 1 || nl > 256) return nullptr;
    char needle[256 + 3];
    needle[0] = '"';
    memcpy(needle + 1, name, nl);
    needle[nl + 1] = '"';
    needle[nl + 2] = '\0';
    const char *hit = strstr(json, needle);
    return hit ? hit + nl + 2 : nullptr;
}

}  // namespace

int64_t str_fast_json_int(const char *json, const char *name) {
    const char *p = after_json_name(json, name);
    if (!p) return 0;
    if (*p) p++;  // the character after the quote, normally ":"; never past the terminator
    while (is_blank(static_cast<unsigned char>(*p)) || *p == ':') p++;
    // strtoll stops at the "," or "}" that ends the value, which are no digits.
    return strtoll(p, nullptr, 10);
}

char *str_fast_json_str(const char *json, const char *name) {
    const char *p = after_json_name(json, name);
    if (!p || !(p = strchr(p, '"'))) return nullptr;
    const char *start = ++p;
    // A backslash takes the character after it, so the quote of an escaped backslash ("\\")
    // still closes the string.
    for (; *p; p++) {
        if (*p == '\\') {
            if (!*++p) break;
        } else if (*p == '"') {
            return str_copy(start, p - start);
        }
    }
    return nullptr;
}

#include "lang.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json.h"

namespace {

struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The result buffer of langf, shared by every table.
char *buffer = nullptr;
size_t buffer_size = 0;

// Children of a container are the tokens of its subtree whose parent it is. Finding them by the
// parent link rather than by skipping subtrees keeps the walk inside the subtree whatever shape
// the lenient tokenizer gave it (a primitive may carry children of its own: {"a":1:2}).
template <class F>
void each_child(const json_token *tok, F f) {
    const json_token *all = tok->ctx->tokens;
    const int32_t self = static_cast<int32_t>(tok - all);
    for (int32_t i = self + 1; i <= self + tok->descendants; i++) {
        if (all[i].parent == self) f(&all[i]);
    }
}

bool is_scalar(const json_token *tok) {
    return tok->type == JSON_STRING || tok->type == JSON_PRIMITIVE;
}

// The value of a member: the key's only child, right after it. A key without one ({"a"}) has
// none, and neither has a container that stands where a key should ({[1]}).
const json_token *member_value(const json_token *key) {
    return is_scalar(key) && key->size > 0 ? key + 1 : nullptr;
}

// The text of a key: the unescaped text of a string (which ends early at a \u0000 it held), or a
// bare word as written. json_tos reads a bare word beginning with "n" as null, which would lose
// keys such as the language code no.
std::string_view token_text(const json_token *tok) {
    std::string_view s(tok->ctx->text + tok->start, static_cast<size_t>(tok->end - tok->start));
    return s.substr(0, s.find('\0'));
}

// Reads a length modifier at p and moves past it: the size of the integer a conversion then
// reads goes to *isize, and the result is the modifier ('q' for "ll", 0 for none). The C library
// reads "ll" and "q" as 'L' before a floating conversion: "%llf" takes a long double.
char length_modifier(const char *&p, size_t *isize) {
    char len = 0;
    switch (*p) {
        case 'h':
            len = 'h';
            p += p[1] == 'h' ? 2 : 1;
            break;
        case 'l':
            if (p[1] == 'l') {
                len = 'q', *isize = sizeof(long long), p += 2;
            } else {
                len = 'l', *isize = sizeof(long), p++;
            }
            break;
        case 'q':
            len = 'q', *isize = sizeof(long long), p++;
            break;
        case 'j':
            len = 'j', *isize = sizeof(intmax_t), p++;
            break;
        case 'z':
        case 'Z':
            len = 'z', *isize = sizeof(size_t), p++;
            break;
        case 't':
            len = 't', *isize = sizeof(ptrdiff_t), p++;
            break;
        case 'L':
            len = 'L', p++;
            break;
    }
    return len;
}

// Whether printf can take fmt with these arguments: every conversion takes the next argument,
// which must be there and of the type the conversion reads.
bool fits(const char *fmt, const lang_arg *args, int count) {
    int next = 0;
    auto take = [&](uint8_t kind, size_t size) {
        if (next >= count) return false;
        const lang_arg &a = args[next++];
        if (kind == LANG_ARG_POINTER) return a.kind == LANG_ARG_POINTER || a.kind == LANG_ARG_TEXT;
        return a.kind == kind && a.size == size;
    };
    auto digits = [](const char *&p) {
        while (*p >= '0' && *p <= '9') p++;
    };
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') continue;
        if (*++p == '%') continue;
        while (*p && strchr("-+ #0'", *p)) p++;
        if (*p == '*') {
            if (!take(LANG_ARG_INTEGER, sizeof(int))) return false;
            p++;
        } else {
            digits(p);
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                if (!take(LANG_ARG_INTEGER, sizeof(int))) return false;
                p++;
            } else {
                digits(p);
            }
        }
        size_t isize = sizeof(int);
        const char len = length_modifier(p, &isize);
        bool ok;
        switch (*p) {
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                ok = len != 'L' && take(LANG_ARG_INTEGER, isize);
                break;
            case 'c':
                ok = !len && take(LANG_ARG_INTEGER, sizeof(int));
                break;
            case 's':
                ok = !len && take(LANG_ARG_TEXT, 0);
                break;
            case 'p':
                ok = !len && take(LANG_ARG_POINTER, 0);
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                ok = len == 'L' || len == 'q' ? take(LANG_ARG_LONG_DOUBLE, 0)
                                              : (!len || len == 'l') && take(LANG_ARG_DOUBLE, 0);
                break;
            default:  // %n, argument numbers ("%1$s"), wide texts, anything unknown, a lone '%'
                ok = false;
        }
        if (!ok) return false;
    }
    return true;
}

bool reserve(size_t size) {
    if (size <= buffer_size) return true;
    char *b = static_cast<char *>(realloc(buffer, size));
    if (!b) return false;
    buffer = b;
    buffer_size = size;
    return true;
}

// Formats into the buffer, growing it to the text's length when it is too short; false when
// printf refuses the text or memory runs out.
bool format(const char *fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    const int n = vsnprintf(buffer, buffer_size, fmt, ap);
    bool ok = n >= 0;
    if (ok && static_cast<size_t>(n) >= buffer_size) {
        ok = reserve(static_cast<size_t>(n) + 1);
        if (ok) vsnprintf(buffer, buffer_size, fmt, again);
    }
    va_end(again);
    return ok;
}

}  // namespace

struct lang_table {
    std::unordered_map<std::string, std::string, text_hash, std::equal_to<>> texts;
};

void lang_init(lang_table **table, const char *path, const char *language) {
    *table = new lang_table;
    json_token *root = json_open(path);
    if (!root) return;
    if (root->type == JSON_OBJECT) {
        // The first member stands in until a member of the wanted name comes; a later one of
        // that name replaces an earlier one.
        const json_token *chosen = nullptr;
        each_child(root, [&](const json_token *key) {
            if (!chosen || (language && is_scalar(key) && token_text(key) == language))
                chosen = key;
        });
        const json_token *texts = chosen ? member_value(chosen) : nullptr;
        if (texts && texts->type == JSON_OBJECT) {
            each_child(texts, [&](const json_token *key) {
                const json_token *value = member_value(key);
                // Null has no text; the entry is left out, so the key stands for itself.
                const char *text = value && is_scalar(value) ? json_tos(value) : nullptr;
                if (!text) return;
                // emplace keeps an existing entry, so the first occurrence of a key wins.
                (*table)->texts.emplace(token_text(key), text);
            });
        }
    }
    json_free(root);
}

const char *lang(lang_table **table, const char *key) {
    if (!key || !table || !*table) return key;
    const auto it = (*table)->texts.find(std::string_view(key));
    return it == (*table)->texts.end() ? key : it->second.c_str();
}

void lang_free(lang_table **table) {
    if (table) {
        delete *table;
        *table = nullptr;
    }
    free(buffer);
    buffer = nullptr;
    buffer_size = 0;
}

const char *lang_format(lang_table **table, const char *key, const lang_arg *kinds, int count,
                        ...) {
    if (!key) return nullptr;
    const char *text = lang(table, key);
    va_list ap;
    va_start(ap, count);
    const char *result = nullptr;
    for (const char *fmt : {text, key}) {
        if (!fits(fmt, kinds, count)) continue;
        va_list one;
        va_copy(one, ap);
        const bool ok = format(fmt, one);
        va_end(one);
        if (ok) {
            result = buffer;
            break;
        }
    }
    va_end(ap);
    if (result) return result;
    // Neither text can be trusted as a format: show the key as it is.
    const size_t n = strlen(key);
    if (!reserve(n + 1)) return key;
    memcpy(buffer, key, n + 1);
    return buffer;
}

// lang: the texts a process shows to people, in one language, from a "lang.json" file: a JSON
// object whose members are named by language code, each an object mapping a key to its text (a
// printf format where the text takes arguments). A key without a text stands for itself, so an
// untranslated text shows its key rather than nothing.
// A table owns copies of its keys and texts; the process keeps a handle to it (the server's
// `lng`) and passes the handle's address. langf formats into one buffer shared by the whole
// process. Not for use from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

struct lang_table;

// Makes a new table in *table and fills it from the file at path with the texts of language:
// of the file's top-level object the last member named exactly language, or the first member
// when none is; of that member's object every member whose value is a string (its unescaped
// text), a number, true or false (its text as written), the first occurrence of a key winning.
// Members whose value is null, an object or an array are left out. A missing, unreadable or
// invalid file, or one whose top level is not an object, gives an empty table; a table is made
// in every case. *table must not hold a table already (lang_free it first).
void lang_init(lang_table **table, const char *path, const char *language);

// The key's text, or the key itself when the table has none (also when *table holds no table);
// null for a null key. A text belongs to the table and lives until lang_free.
const char *lang(lang_table **table, const char *key);

// Frees every key and text, the table, and the shared buffer of langf; sets *table to null.
void lang_free(lang_table **table);

// What printf receives for one argument, after the default argument promotions.
struct lang_arg {
    uint8_t kind;  // LANG_ARG_*
    uint8_t size;  // bytes of an integer argument; 0 for the other kinds
};
enum : uint8_t {
    LANG_ARG_INTEGER = 1,
    LANG_ARG_DOUBLE,
    LANG_ARG_LONG_DOUBLE,
    LANG_ARG_TEXT,     // a pointer to char
    LANG_ARG_POINTER,  // any other pointer, or nullptr
};

template <class T>
constexpr lang_arg lang_arg_of() {
    static_assert(std::is_arithmetic_v<T> || (std::is_enum_v<T> && std::is_convertible_v<T, int>) ||
                      std::is_pointer_v<T> || std::is_null_pointer_v<T>,
                  "langf takes only what printf takes: numbers, texts and pointers");
    if constexpr (std::is_pointer_v<T>) {
        using P = std::remove_cv_t<std::remove_pointer_t<T>>;
        constexpr bool text = std::is_same_v<P, char> || std::is_same_v<P, signed char> ||
                              std::is_same_v<P, unsigned char>;
        return {text ? LANG_ARG_TEXT : LANG_ARG_POINTER, 0};
    } else if constexpr (std::is_null_pointer_v<T>) {
        return {LANG_ARG_POINTER, 0};
    } else if constexpr (std::is_floating_point_v<T>) {
        return {std::is_same_v<T, long double> ? LANG_ARG_LONG_DOUBLE : LANG_ARG_DOUBLE, 0};
    } else {
        // Integers and unscoped enumerations arrive promoted: bool, char and short as int.
        return {LANG_ARG_INTEGER, static_cast<uint8_t>(sizeof(decltype(+std::declval<T>())))};
    }
}

// The engine of langf, which passes the kinds of its count arguments and then the arguments.
const char *lang_format(lang_table **table, const char *key, const lang_arg *kinds, int count, ...);

// The key's text (as lang gives it) used as a printf format with the arguments. The result lies
// in the process-wide buffer, which grows to the longest text formatted so far, and is valid
// until the next langf call or lang_free. Null for a null key.
// A text is used as a format only when every conversion in it takes the matching argument (in
// order, of a fitting type and size, no more conversions than arguments) and it asks for no
// "%n", no "%1$"-style argument numbers and nothing unknown. Otherwise the key is used as the
// format when it fits by the same rule, and else shown as it is: a broken translation file, or a
// key with a stray "%", can garble a text but never make printf read a missing argument.
template <class... Args>
const char *langf(lang_table **table, const char *key, Args... args) {
    static constexpr lang_arg kinds[] = {lang_arg_of<Args>()..., lang_arg{}};
    return lang_format(table, key, kinds, static_cast<int>(sizeof...(Args)), args...);
}

/*
 * Keeps name/value text pairs in a growable array, where each item's flags tell whether the list
 * frees its name, its value, both or neither. Lookups scan linearly and return the first match,
 * either exact or case-insensitive, and the typed getters parse the matched value's text. kv_set
 * replaces a match in place and otherwise appends, while kv_push always appends, so a name stays
 * unique only when it is added through kv_set.
 */
#include "kv.h"

#include "mem.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace {

void free_texts(kv_item *it) {
    // Only texts flagged as owned are freed; the others stay the caller's.
    if (it->flags & KV_OWN_NAME) free(it->name);
    if (it->flags & KV_OWN_VALUE) free(it->value);
}

template <typename Cmp>
int32_t find(const kv_list *list, const char *name, Cmp cmp) {
    if (list == nullptr || name == nullptr) return -1;
    for (int32_t i = 0; i < list->count; i++)
        if (list->items[i].name != nullptr && cmp(list->items[i].name, name) == 0) return i;
    return -1;
}

int64_t to_int(const char *v) {
    // A null or empty value reads as 0; strtoll stops at the first non-digit, so "42px" reads as
    // 42 and "abc" as 0.
    return v == nullptr || v[0] == 0 ? 0 : strtoll(v, nullptr, 10);
}

double to_dbl(const char *v) {
    return v == nullptr || v[0] == 0 ? 0.0 : strtod(v, nullptr);
}

}  // namespace

void kv_init(kv_list *list, int32_t capacity) {
    *list = kv_list{};
    kv_realloc(list, capacity);
}

void kv_realloc(kv_list *list, int32_t n) {
    // A request no larger than the capacity of an allocated array, or any n of 0 or less, changes
    // nothing.
    if (list->capacity >= n && list->items != nullptr) return;
    if (n <= 0) return;
    auto *p = static_cast<kv_item *>(mem_realloc("kv", list->items, sizeof(kv_item) * size_t(n)));
    list->items = p;
    list->capacity = n;
}

void kv_free(kv_list *list) {
    if (list == nullptr) return;
    for (int32_t i = 0; i < list->count; i++) free_texts(&list->items[i]);
    // The owned texts go first, then the array; count and capacity are left as they were.
    free(list->items);
    list->items = nullptr;
}

void kv_push(kv_list *list, const char *name, const char *value, int32_t flags) {
    if (list == nullptr || name == nullptr) return;
    if (list->count + 1 > list->capacity || list->items == nullptr)
        kv_realloc(list, 2 * (list->count + 1));
    // The pointers are stored as given; the flags decide whether kv_free or kv_set frees them
    // later.
    list->items[list->count++] = {const_cast<char *>(name), const_cast<char *>(value), flags};
}

void kv_set(kv_list *list, const char *name, const char *value, int32_t flags) {
    if (list == nullptr || name == nullptr) return;
    const int32_t i = kv_index(list, name);
    if (i < 0) {
        kv_push(list, name, value, flags);
        return;
    }
    // The old pair's owned texts are freed before the new pair takes the same index.
    free_texts(&list->items[i]);
    list->items[i] = {const_cast<char *>(name), const_cast<char *>(value), flags};
}

int32_t kv_index(const kv_list *list, const char *name) {
    return find(list, name, strcmp);
}

int32_t kv_index_ci(const kv_list *list, const char *name) {
    return find(list, name, strcasecmp);
}

int64_t kv_value_int(const kv_list *list, const char *name, int64_t def) {
    const int32_t i = kv_index(list, name);
    // def covers only a missing name; a present name with a null value gives 0.
    return i < 0 ? def : to_int(list->items[i].value);
}

int64_t kv_value_int_ci(const kv_list *list, const char *name, int64_t def) {
    const int32_t i = kv_index_ci(list, name);
    return i < 0 ? def : to_int(list->items[i].value);
}

double kv_value_dbl(const kv_list *list, const char *name, double def) {
    const int32_t i = kv_index(list, name);
    return i < 0 ? def : to_dbl(list->items[i].value);
}

double kv_value_dbl_ci(const kv_list *list, const char *name, double def) {
    const int32_t i = kv_index_ci(list, name);
    return i < 0 ? def : to_dbl(list->items[i].value);
}

const char *kv_value_str(const kv_list *list, const char *name, const char *def) {
    const int32_t i = kv_index(list, name);
    // A present name returns its value even when that value is null, not def.
    return i < 0 ? def : list->items[i].value;
}

const char *kv_value_str_ci(const kv_list *list, const char *name, const char *def) {
    const int32_t i = kv_index_ci(list, name);
    return i < 0 ? def : list->items[i].value;
}

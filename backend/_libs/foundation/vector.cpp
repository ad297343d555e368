/*
 * Keeps an array of untyped pointers in a heap-allocated holder. The array grows through make_room
 * under one of two growth rules and shrinks after deletions. After vector_init, vector_resize is
 * the only call that reallocates the array: insertions reach it through make_room, and deletions
 * call it directly.
 */
#include "vector.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr int32_t kMaxSlots = std::numeric_limits<int32_t>::max();

size_t bytes_for(int32_t slots) {
    return static_cast<size_t>(slots) * sizeof(void *);
}

// Makes room for one more item in a full vector, growing to the capacity `grow` gives.
int make_room(vector *v, int32_t (*grow)(int32_t capacity)) {
    // Returns early while a free slot remains, so the capacity changes only when count equals
    // capacity.
    if (v->count < v->capacity) return 0;
    if (v->capacity == kMaxSlots) return ENOMEM;
    // A capacity of 0 doubles to 0, which vector_resize raises to 1, so doubling runs 0, 1, 2, 4,
    // 8.
    return vector_resize(v, grow(v->capacity));
}

int32_t doubled(int32_t capacity) {
    // Caps at INT32_MAX instead of overflowing when the capacity is above half of it.
    return capacity > kMaxSlots / 2 ? kMaxSlots : capacity * 2;
}

int32_t plus_one(int32_t capacity) {
    return capacity + 1;
}

}  // namespace

vector *vector_init(int32_t capacity) {
    auto *v = static_cast<vector *>(malloc(sizeof(vector)));
    if (v == nullptr) return nullptr;
    v->count = 0;
    v->capacity = capacity > 0 ? capacity : 0;
    v->items = nullptr;
    if (v->capacity > 0) {
        v->items = static_cast<void **>(malloc(bytes_for(v->capacity)));
        if (v->items == nullptr) {
            free(v);
            return nullptr;
        }
    }
    return v;
}

int vector_resize(vector *v, int32_t n) {
    // Refuses to drop slots in use; when realloc fails the old array and capacity are kept.
    if (n < v->count) return EINVAL;
    if (n < 1) n = 1;
    auto *items = static_cast<void **>(realloc(v->items, bytes_for(n)));
    if (items == nullptr) return ENOMEM;
    v->items = items;
    v->capacity = n;
    return 0;
}

int vector_add(vector *v, void *item) {
    // Insertion at count moves zero slots, so this appends with the doubling growth of
    // vector_insert.
    return vector_insert(v, v->count, item);
}

int vector_append(vector *v, void *item) {
    if (int rc = make_room(v, plus_one)) return rc;
    v->items[v->count++] = item;
    return 0;
}

int vector_insert(vector *v, int32_t index, void *item) {
    if (index < 0 || index > v->count) return EINVAL;
    if (int rc = make_room(v, doubled)) return rc;
    // Shifts count - index slots up by one: with count 3 and index 1, slots 1 and 2 move to 2 and
    // 3.
    memmove(v->items + index + 1, v->items + index, bytes_for(v->count - index));
    v->items[index] = item;
    v->count++;
    return 0;
}

void vector_delete(vector *v, int32_t index) {
    if (index < 0 || index >= v->count) return;
    memmove(v->items + index, v->items + index + 1, bytes_for(v->count - index - 1));
    // Nulls the top slot, which still held a copy of the last pointer. The shrink below then
    // turns, for example, count 2 with capacity 8 into capacity 4.
    v->items[--v->count] = nullptr;
    // A failed shrink leaves the larger array in place, which is harmless.
    if (v->count > 0 && v->count == v->capacity / 4) vector_resize(v, v->capacity / 2);
}

void *vector_get(const vector *v, int32_t index) {
    if (index < 0 || index >= v->count) return nullptr;
    return v->items[index];
}

void vector_set(vector *v, int32_t index, void *item) {
    if (index < 0 || index >= v->count) return;
    v->items[index] = item;
}

void vector_clear(vector *v) {
    v->count = 0;
}

void vector_sort(vector *v, int (*cmp)(const void *, const void *)) {
    // qsort wants a non-null base even for no items.
    if (v->count < 2) return;
    qsort(v->items, static_cast<size_t>(v->count), sizeof(void *), cmp);
}

int vector_enum(const vector *v, int (*cb)(int32_t index, void *item)) {
    // If cb deletes the item at i, the next item moves into i and the loop then goes on at i + 1,
    // so that item is not visited.
    for (int32_t i = 0; i < v->count; i++) {
        if (int rc = cb(i, v->items[i])) return rc;
    }
    return 0;
}

void vector_free(vector *v) {
    if (v == nullptr) return;
    free(v->items);
    free(v);
}

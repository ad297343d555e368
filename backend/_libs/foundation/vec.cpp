/*
 * Keeps a growable array of fixed-size items in one block from malloc and realloc, laid out so
 * that callers index data directly. vec_init must come first. vec_add is the only call that grows
 * the block, and vec_free releases the block without clearing the fields.
 */
#include "vec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

size_t bytes_for(const vec *v, int64_t items) {
    // Multiplies in size_t rather than int32_t, so the byte size is not limited to 32 bits.
    return static_cast<size_t>(items) * static_cast<size_t>(v->item_size);
}

}  // namespace

int vec_init(vec *v, int32_t item_size, int32_t capacity) {
    v->count = 0;
    v->item_size = item_size;
    v->capacity = capacity > 0 ? capacity : 0;
    v->data = nullptr;
    if (v->capacity == 0) return 0;
    v->data = static_cast<uint8_t *>(malloc(bytes_for(v, v->capacity)));
    if (v->data == nullptr) {
        v->capacity = 0;
        return ENOMEM;
    }
    return 0;
}

void *vec_add(vec *v, const void *item) {
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    // Counts in 64 bits so the check below sees a count past INT32_MAX instead of a wrapped
    // negative one.
    const int64_t count = int64_t{v->count} + 1;
    if (count > kMax) return nullptr;
    if (count > v->capacity) {
        // The item may be one of our own; find it again in the moved memory.
        const auto src = reinterpret_cast<uintptr_t>(item);
        const auto base = reinterpret_cast<uintptr_t>(v->data);
        const bool inside =
            v->data != nullptr && src >= base && src - base < bytes_for(v, v->capacity);
        // The offset is taken before realloc, which may move the block and leave item pointing at
        // freed memory.
        const size_t offset = inside ? src - base : 0;
        // The capacity becomes twice the new count, capped at INT32_MAX: a full vec of 4 items
        // grows to 10.
        const int64_t capacity = count * 2 > kMax ? kMax : count * 2;
        auto *data = static_cast<uint8_t *>(realloc(v->data, bytes_for(v, capacity)));
        // realloc keeps the old block when it fails, so count, capacity and data are left as they
        // were.
        if (data == nullptr) return nullptr;
        v->data = data;
        v->capacity = static_cast<int32_t>(capacity);
        if (inside) item = data + offset;
    }
    uint8_t *slot = v->data + bytes_for(v, v->count);
    if (item != nullptr) memmove(slot, item, static_cast<size_t>(v->item_size));
    v->count = static_cast<int32_t>(count);
    return slot;
}

void vec_reset(vec *v) {
    v->count = 0;
}

void vec_sort(vec *v, int (*cmp)(const void *, const void *)) {
    // qsort wants a non-null base even for no items.
    if (v->count < 2) return;
    qsort(v->data, static_cast<size_t>(v->count), static_cast<size_t>(v->item_size), cmp);
}

void vec_free(vec *v) {
    free(v->data);
}

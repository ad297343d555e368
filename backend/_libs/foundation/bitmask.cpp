#include "bitmask.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Entry k is the number of 1 bits in k.
constexpr std::array<uint8_t, 256> bit_count_table = [] {
    std::array<uint8_t, 256> t{};
    for (int k = 1; k < 256; k++) t[k] = static_cast<uint8_t>((k & 1) + t[k >> 1]);
    return t;
}();

size_t byte_count(int32_t nbits) {
    return static_cast<size_t>(ceili(nbits, 8));
}

// The bits of the last, partial byte that lie inside the set; 0xFF for a whole last byte.
uint8_t last_byte_mask(int32_t nbits) {
    const int r = nbits % 8;
    return r == 0 ? 0xFF : static_cast<uint8_t>((1u << r) - 1);
}

}  // namespace

int32_t ceili(int32_t a, int32_t b) {
    return a / b + (a > 0 && a % b != 0 ? 1 : 0);
}

void bitmask_init(bitmask *m) {
    m->nbits = 0;
    m->bits = nullptr;
}

int bitmask_resize(bitmask *m, int32_t n) {
    if (n <= 0) {
        // An emptied set drops its array, so no old bit can come back by a later growth.
        free(m->bits);
        m->bits = nullptr;
        m->nbits = 0;
        return 0;
    }
    const size_t old_bytes = byte_count(m->nbits);
    const size_t new_bytes = byte_count(n);
    if (new_bytes > old_bytes) {
        auto *bits = static_cast<uint8_t *>(realloc(m->bits, new_bytes));
        if (bits == nullptr) return ENOMEM;
        memset(bits + old_bytes, 0, new_bytes - old_bytes);
        m->bits = bits;
    } else if (new_bytes < old_bytes) {
        // A failed shrink keeps the larger array, which still holds every kept bit.
        if (auto *bits = static_cast<uint8_t *>(realloc(m->bits, new_bytes))) m->bits = bits;
    }
    m->nbits = n;
    return 0;
}

int bitmask_get(const bitmask *m, int32_t i) {
    if (i < 0 || i >= m->nbits) return 0;
    return (m->bits[i / 8] >> (i % 8)) & 1;
}

void bitmask_set(bitmask *m, int32_t i, int value) {
    if (i < 0 || i >= m->nbits) return;
    const auto mask = static_cast<uint8_t>(1u << (i % 8));
    if (value != 0) {
        m->bits[i / 8] |= mask;
    } else {
        m->bits[i / 8] &= static_cast<uint8_t>(~mask);
    }
}

void bitmask_reset(bitmask *m) {
    if (m->bits != nullptr) memset(m->bits, 0, byte_count(m->nbits));
}

int32_t bitmask_sum(const bitmask *m) {
    const size_t bytes = byte_count(m->nbits);
    if (bytes == 0) return 0;
    int32_t sum = 0;
    for (size_t k = 0; k + 1 < bytes; k++) sum += bit_count_table[m->bits[k]];
    return sum + bit_count_table[m->bits[bytes - 1] & last_byte_mask(m->nbits)];
}

int bitmask_bool(const bitmask *m) {
    const size_t bytes = byte_count(m->nbits);
    if (bytes == 0) return 0;
    size_t k = 0;
    // Eight bytes per step, copied out so the array needs no particular alignment.
    for (; k + 8 < bytes; k += 8) {
        uint64_t word;
        memcpy(&word, m->bits + k, sizeof word);
        if (word != 0) return 1;
    }
    for (; k + 1 < bytes; k++) {
        if (m->bits[k] != 0) return 1;
    }
    return (m->bits[bytes - 1] & last_byte_mask(m->nbits)) != 0 ? 1 : 0;
}

void bitmask_free(bitmask *m) {
    free(m->bits);
}

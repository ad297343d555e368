// bitmask_: a bit set whose size is chosen at run time. The holder belongs to the caller; the
// module owns only the byte array. Bit i lives in byte i / 8 under the mask 1 << (i % 8).
// Positions past the size in the last byte are never reported as set.
#pragma once

#include <cstdint>

struct bitmask {
    // Read-only for callers; changed through the functions below.
    int32_t nbits;  // bits in the set
    uint8_t *bits;  // ceili(nbits, 8) bytes; nullptr while there are none
};

// a / b rounded up, for b > 0.
int32_t ceili(int32_t a, int32_t b);

// Makes the set empty: 0 bits and no array.
void bitmask_init(bitmask *m);

// Gives the set n bits in ceili(n, 8) bytes; 0 or fewer bits leave 0 bits and no array. Whole
// bytes added by growth are zero and kept bits keep their values. Shrinking within the last
// byte, and growing back within it, leaves that byte's bits past the old size as they were.
// Returns 0, or ENOMEM with the set unchanged when growth cannot allocate.
int bitmask_resize(bitmask *m, int32_t n);

// Bit i, 0 or 1; 0 for an index outside the set.
int bitmask_get(const bitmask *m, int32_t i);

// Sets bit i when value is nonzero, else clears it; an index outside the set is ignored
// (resize first).
void bitmask_set(bitmask *m, int32_t i, int value);

// Clears every bit; the size stays.
void bitmask_reset(bitmask *m);

// The number of set bits among bits 0 to nbits - 1.
int32_t bitmask_sum(const bitmask *m);

// 1 when any of bits 0 to nbits - 1 is set, else 0.
int bitmask_bool(const bitmask *m);

// Frees the array. The fields are not cleared: only bitmask_init may follow.
void bitmask_free(bitmask *m);

// sha256_: SHA-256 (FIPS 180-4), HMAC-SHA-256 (RFC 2104), their hexadecimal text forms, random
// tokens and file digests. Used for change detection of configuration files, keyed password
// hashes, session tokens and salts. Results go to caller buffers, except sha256_hash, which
// returns a static text; nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

// Running state of the block interface; the caller owns it, usually on its stack.
struct sha256_ctx {
    uint32_t h[8];    // hash words
    uint64_t length;  // bits processed so far
};

// ---- Block interface: lengths in bits ----

// Initial hash words, length 0.
void sha256_init(sha256_ctx *ctx);

// Processes one 64-byte block and adds 512 to the length.
void sha256_nextBlock(sha256_ctx *ctx, const void *block);

// Closes the message with its last length_b bits at block: whole 512-bit blocks first, then the
// remainder, the padding and the total length. A partial last byte is taken from its leading
// length_b % 8 bits. Afterwards ctx->length is the message's length in bits and
// sha256_ctx2hash gives the digest.
void sha256_lastBlock(sha256_ctx *ctx, const void *block, uint16_t length_b);

// Writes the eight hash words big-endian as the 32-byte digest.
void sha256_ctx2hash(void *dest, const sha256_ctx *ctx);

// 32-byte digest of a message of length_b bits. A null msg leaves dest untouched.
void sha256_bits(void *dest, const void *msg, uint64_t length_b);

// 32-byte digest of len bytes at msg. A null msg leaves dest untouched.
void sha256(void *dest, const void *msg, size_t len);

// Keyed hashing in steps. hmac_init hashes the inner key block into ctx; the caller then feeds
// the message with sha256_nextBlock and closes it with sha256_lastBlock; hmac_final, given the
// same key, turns ctx into the outer hash, from which sha256_ctx2hash gives the MAC. A key of
// more than 512 bits is replaced by its digest.
void sha256_hmac_init(sha256_ctx *ctx, const void *key, uint64_t keylength_b);
void sha256_hmac_final(sha256_ctx *ctx, const void *key, uint64_t keylength_b);

// One-shot HMAC-SHA-256 of msglen bytes under keylen bytes of key into 32 bytes at dest.
void sha256_hmac(void *dest, const void *key, size_t keylen, const void *msg, size_t msglen);

// ---- Text forms and tokens ----

// Digest of the text as 64 hexadecimal digits and a NUL into out (at least 65 bytes). A len of
// 0 or less means up to the NUL. A null text leaves out untouched.
void sha256_str(char *out, const char *text, int64_t len);

// sha256_str into a static 65-byte buffer, which is returned and overwritten by the next call.
// A null text leaves the buffer as it was.
const char *sha256_hash(const char *text, int64_t len);

// HMAC-SHA-256 of data under key as 64 hexadecimal digits and a NUL into out (at least 65
// bytes). A negative length means up to the NUL; a null key or data counts as empty.
void sha256_hmac_str(char *out, const char *key, int64_t keylen, const char *data, int64_t datalen);

// A fresh random token of 64 hexadecimal digits and a NUL into out (at least 65 bytes): the
// digest of 32 bytes from the kernel's random source. It does not use or reseed the rand()
// generator. Aborts the process when the kernel cannot supply random bytes, since a guessable
// token or salt must never be handed out.
void sha256_random(char *out);

// 32-byte digest of the content of the file at path. dest is zeroed first and stays zero on
// failure. Returns 0, -1 when the file cannot be opened (or path is null), -2 when reading it
// fails part-way.
int sha256_file(void *dest, const char *path);

// ---- Small tools ----

// Stores value big-endian in buf[0..3].
void sha256_u32(void *buf, uint32_t value);
// value rotated right by n bits (n taken modulo 32).
uint32_t sha256_rotr32(uint32_t value, unsigned n);
// value with its four bytes in reverse order.
uint32_t sha256_change_endian32(uint32_t value);

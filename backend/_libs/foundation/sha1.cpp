/*
 * Computes SHA-1 through a private streaming context. begin loads the initial words, update packs
 * input into 64-byte blocks and compresses each full one, and finish pads, writes the digest
 * big-endian and wipes the context. Every public function runs begin, update and finish on its own
 * stack context, so calls share no state. HMAC makes two such passes, first with the inner key pad
 * and then with the outer one.
 */
#include "sha1.h"

#include <bit>
#include <cstring>

#include "hton.h"

namespace {

constexpr char sha1_hex_str[] = "0123456789abcdef";

// The bit count is 64-bit so that messages of 512 MiB and more are padded with their true
// length.
struct sha1_ctx {
    uint32_t state[5];
    uint64_t bits;
    // Bytes not yet compressed; how many are valid is never stored but derived from bits.
    uint8_t block[64];
};

// ntohlb reads the same, but as a call into another file; the block loop wants it inlined.
inline uint32_t load_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void compress(uint32_t state[5], const uint8_t *block) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
    // Expands the 16 message words to 80: each new word is four earlier words XORed and rotated
    // left by one.
    for (int i = 16; i < 80; i++) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        // The 80 rounds fall into four groups of 20, each with its own mixing function and
        // constant.
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = t;
    }
    // The block's result is added onto the running state rather than replacing it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void begin(sha1_ctx *ctx) {
    *ctx = {{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}, 0, {}};
}

void update(sha1_ctx *ctx, const void *data, size_t len) {
    if (!len) return;
    auto p = static_cast<const uint8_t *>(data);
    // Bytes already waiting in block; for example, after 70 bytes bits is 560 and used is 6.
    size_t used = (ctx->bits / 8) % 64;
    ctx->bits += uint64_t(len) * 8;
    if (used) {
        size_t take = len < 64 - used ? len : 64 - used;
        memcpy(ctx->block + used, p, take);
        p += take;
        len -= take;
        // The block is still short of 64 bytes, so nothing is compressed yet.
        if (used + take < 64) return;
        compress(ctx->state, ctx->block);
    }
    // Whole blocks are compressed straight from the caller's memory without a copy.
    for (; len >= 64; p += 64, len -= 64) compress(ctx->state, p);
    if (len) memcpy(ctx->block, p, len);
}

// Pads and closes the digest, then wipes the context so no message bytes stay on the stack.
void finish(sha1_ctx *ctx, uint8_t *digest) {
    uint64_t bits = ctx->bits;
    size_t used = (bits / 8) % 64;
    ctx->block[used++] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes. After 55 message bytes used becomes 56 and
    // one block is enough; after 60 it becomes 61 and the length goes into an extra zeroed block.
    if (used > 56) {
        memset(ctx->block + used, 0, 64 - used);
        compress(ctx->state, ctx->block);
        used = 0;
    }
    memset(ctx->block + used, 0, 56 - used);
    htonllb(ctx->block + 56, bits);
    compress(ctx->state, ctx->block);
    for (int i = 0; i < 5; i++) htonlb(digest + 4 * i, ctx->state[i]);
    explicit_bzero(ctx, sizeof *ctx);
}

}  // namespace

void sha1(uint8_t *digest, const void *data, size_t len) {
    sha1_batch(1, &data, &len, digest);
}

void sha1_batch(int count, const void *const *datas, const size_t *lens, uint8_t *digest) {
    sha1_ctx ctx;
    begin(&ctx);
    for (int i = 0; i < count; i++) update(&ctx, datas[i], lens[i]);
    finish(&ctx, digest);
}

void sha1_hmac(const void *key, size_t keylen, const void *data, size_t datalen, uint8_t *digest) {
    uint8_t pad[64] = {};
    // A key over 64 bytes is replaced by its 20-byte digest, and the rest of pad stays zero.
    if (keylen > sizeof pad) {
        sha1(pad, key, keylen);
    } else if (keylen) {
        memcpy(pad, key, keylen);
    }
    for (auto &b : pad) b ^= 0x36;
    uint8_t inner[20];
    sha1_ctx ctx;
    begin(&ctx);
    update(&ctx, pad, sizeof pad);
    update(&ctx, data, datalen);
    finish(&ctx, inner);
    // XORing with both constants removes the inner pad value and applies the outer one, so the key
    // is not copied again.
    for (auto &b : pad) b ^= 0x36 ^ 0x5C;
    begin(&ctx);
    update(&ctx, pad, sizeof pad);
    update(&ctx, inner, sizeof inner);
    finish(&ctx, digest);
    explicit_bzero(pad, sizeof pad);
}

void sha1_str(char *out, const char *text, int64_t len) {
    if (!text) return;
    uint8_t digest[20];
    sha1(digest, text, len > 0 ? size_t(len) : strlen(text));
    for (int i = 0; i < 20; i++) {
        // High nibble first, so the byte 0xA7 becomes "a7".
        out[2 * i] = sha1_hex_str[digest[i] >> 4];
        out[2 * i + 1] = sha1_hex_str[digest[i] & 15];
    }
    out[40] = 0;
}

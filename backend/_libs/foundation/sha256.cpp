/*
 * Implements SHA-256 on top of one block function, compress, which folds 64 bytes into eight hash
 * words. The sha256_ctx interface adds bit counting: nextBlock takes whole blocks, and lastBlock
 * takes the remaining bits, pads them and appends the total length, after which ctx2hash reads out
 * the digest. The one-shot, HMAC and file functions feed whole blocks from their input through
 * nextBlock and finish with lastBlock. HMAC builds its keyed blocks with key_block, and the text
 * forms pass the digest through to_hex.
 */
#include "sha256.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hton.h"

namespace {

constexpr char sha256_hex_str[] = "0123456789abcdef";

// Round constants of the standard, indexed by round number in compress.
constexpr uint32_t sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr uint32_t sha256_init_vector[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

constexpr size_t kBlock = 64;
constexpr size_t kFileChunk = 65536;
// Keeps the file read buffer a whole number of blocks.
static_assert(kFileChunk % kBlock == 0);

// ntohlb reads the same, but as a call into another file; the block loop wants it inlined.
inline uint32_t load_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void compress(uint32_t h[8], const uint8_t *block) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = load_be32(block + 4 * i);
    // Expands the 16 message words to 64 using two mixes of rotations and shifts of earlier words.
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = hh + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) +
                      ((e & f) ^ (~e & g)) + sha256_k[i] + w[i];
        uint32_t t2 =
            (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Each block's result is added onto the hash words, not stored over them.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

// Writes 64 digits and a NUL, so out needs 65 bytes.
void to_hex(char *out, const uint8_t *digest) {
    for (int i = 0; i < 32; i++) {
        out[2 * i] = sha256_hex_str[digest[i] >> 4];
        out[2 * i + 1] = sha256_hex_str[digest[i] & 15];
    }
    out[64] = 0;
}

// The HMAC key block: the key itself zero-padded to 64 bytes, or its digest when longer.
void key_block(uint8_t *out, const void *key, uint64_t keylength_b) {
    memset(out, 0, kBlock);
    // The key length is in bits: more than 512 bits is hashed, and the 32-byte digest then fills
    // half the block.
    if (keylength_b > kBlock * 8) {
        sha256_bits(out, key, keylength_b);
    } else if (keylength_b) {
        // Bits round up to whole bytes; for example, 12 bits copy 2 bytes.
        memcpy(out, key, (keylength_b + 7) / 8);
    }
}

// Shared by every sha256_hash call; each call overwrites it.
char temp_buf[65];

}  // namespace

void sha256_init(sha256_ctx *ctx) {
    memcpy(ctx->h, sha256_init_vector, sizeof ctx->h);
    ctx->length = 0;
}

void sha256_nextBlock(sha256_ctx *ctx, const void *block) {
    compress(ctx->h, static_cast<const uint8_t *>(block));
    // Only full blocks pass here, so length always grows by 512.
    ctx->length += kBlock * 8;
}

void sha256_lastBlock(sha256_ctx *ctx, const void *block, uint16_t length_b) {
    auto p = static_cast<const uint8_t *>(block);
    // Lets a caller pass a tail of 512 bits or more; only the last partial block is padded.
    for (; length_b >= kBlock * 8; length_b -= kBlock * 8, p += kBlock) sha256_nextBlock(ctx, p);
    uint8_t buf[kBlock] = {};
    size_t bytes = (length_b + 7u) / 8;
    if (bytes) memcpy(buf, p, bytes);
    // Worked example: length_b of 3 keeps the top three bits of byte 0 (mask 0xE0) and sets the
    // padding bit 0x10 right behind them.
    unsigned partial = length_b % 8;
    // Bits behind the message's last bit are cleared here so a caller's stray bits cannot
    // change the digest.
    if (partial) buf[length_b / 8] &= uint8_t(0xFF00 >> partial);
    buf[length_b / 8] |= uint8_t(0x80 >> partial);
    // The stored length covers every block hashed into ctx, including the HMAC key block.
    ctx->length += length_b;
    // The padding bit and the 64-bit length need 65 bits behind the message; when the block
    // cannot hold them, the padding spills into one more block that is not message length.
    if (length_b >= (kBlock - 8) * 8) {
        // The spill case: from 448 bits on, for example 56 bytes, the padding bit fills this block
        // and the length goes alone into a cleared one.
        compress(ctx->h, buf);
        memset(buf, 0, sizeof buf);
    }
    // The 64-bit bit count is written big-endian as two words at bytes 56 to 63.
    sha256_u32(buf + 56, uint32_t(ctx->length >> 32));
    sha256_u32(buf + 60, uint32_t(ctx->length));
    compress(ctx->h, buf);
}

void sha256_ctx2hash(void *dest, const sha256_ctx *ctx) {
    auto out = static_cast<uint8_t *>(dest);
    for (int i = 0; i < 8; i++) sha256_u32(out + 4 * i, ctx->h[i]);
}

void sha256_bits(void *dest, const void *msg, uint64_t length_b) {
    if (!msg) return;
    sha256_ctx ctx;
    sha256_init(&ctx);
    auto p = static_cast<const uint8_t *>(msg);
    for (; length_b >= kBlock * 8; length_b -= kBlock * 8, p += kBlock) sha256_nextBlock(&ctx, p);
    // After the loop fewer than 512 bits are left, so the uint16_t cast loses nothing.
    sha256_lastBlock(&ctx, p, uint16_t(length_b));
    sha256_ctx2hash(dest, &ctx);
}

void sha256(void *dest, const void *msg, size_t len) {
    sha256_bits(dest, msg, uint64_t(len) * 8);
}

void sha256_hmac_init(sha256_ctx *ctx, const void *key, uint64_t keylength_b) {
    uint8_t pad[kBlock];
    key_block(pad, key, keylength_b);
    for (auto &b : pad) b ^= 0x36;
    sha256_init(ctx);
    // The inner key block counts as 512 message bits, as HMAC requires.
    sha256_nextBlock(ctx, pad);
}

void sha256_hmac_final(sha256_ctx *ctx, const void *key, uint64_t keylength_b) {
    uint8_t pad[kBlock];
    key_block(pad, key, keylength_b);
    for (auto &b : pad) b ^= 0x5C;
    sha256_ctx outer;
    sha256_init(&outer);
    sha256_nextBlock(&outer, pad);
    uint8_t inner[32];
    // Reads ctx as it stands, so the message must already be closed with sha256_lastBlock.
    sha256_ctx2hash(inner, ctx);
    // The inner digest is 256 bits and closes the outer message; ctx is then replaced by the outer
    // state.
    sha256_lastBlock(&outer, inner, 256);
    *ctx = outer;
}

void sha256_hmac(void *dest, const void *key, size_t keylen, const void *msg, size_t msglen) {
    sha256_ctx ctx;
    sha256_hmac_init(&ctx, key, uint64_t(keylen) * 8);
    auto p = static_cast<const uint8_t *>(msg);
    // Whole 64-byte blocks go straight through; the tail of under 64 bytes is closed with its bit
    // count.
    for (; msglen >= kBlock; msglen -= kBlock, p += kBlock) sha256_nextBlock(&ctx, p);
    sha256_lastBlock(&ctx, p, uint16_t(msglen * 8));
    sha256_hmac_final(&ctx, key, uint64_t(keylen) * 8);
    sha256_ctx2hash(dest, &ctx);
}

void sha256_str(char *out, const char *text, int64_t len) {
    if (!text) return;
    uint8_t digest[32];
    // Here a len of 0 means up to the NUL, unlike sha256_hmac_str, where 0 means empty.
    sha256(digest, text, len > 0 ? size_t(len) : strlen(text));
    to_hex(out, digest);
}

const char *sha256_hash(const char *text, int64_t len) {
    sha256_str(temp_buf, text, len);
    return temp_buf;
}

void sha256_hmac_str(char *out, const char *key, int64_t keylen, const char *data,
                     int64_t datalen) {
    // A null pointer counts as empty, a negative length means strlen, and 0 hashes nothing.
    size_t kl = !key ? 0 : keylen < 0 ? strlen(key) : size_t(keylen);
    size_t dl = !data ? 0 : datalen < 0 ? strlen(data) : size_t(datalen);
    uint8_t mac[32];
    sha256_hmac(mac, key, kl, data, dl);
    to_hex(out, mac);
}

void sha256_random(char *out) {
    uint8_t seed[32];
    // getrandom may return fewer bytes than asked, so the loop runs until all 32 have arrived.
    for (size_t got = 0; got < sizeof seed;) {
        ssize_t n = getrandom(seed + got, sizeof seed - got, 0);
        // A signal interrupting the call is retried; any other error, or 0 bytes, stops the
        // process.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            fprintf(stderr, "sha256_random: getrandom failed: %s\n", strerror(errno));
            abort();
        }
        got += size_t(n);
    }
    sha256_str(out, reinterpret_cast<const char *>(seed), sizeof seed);
    // The raw seed is wiped, so only its digest leaves the function.
    explicit_bzero(seed, sizeof seed);
}

int sha256_file(void *dest, const char *path) {
    // Zeroed before any return, so both error paths leave a zero digest.
    memset(dest, 0, 32);
    FILE *f = path ? fopen(path, "rb") : nullptr;
    if (!f) return -1;
    sha256_ctx ctx;
    sha256_init(&ctx);
    uint8_t buf[kFileChunk];
    // have counts the bytes not yet hashed; only whole blocks are hashed before the end, so a
    // short read in the middle cannot misplace the padding.
    size_t have = 0;
    int rc = 0;
    for (;;) {
        // Reading resumes behind the bytes carried over from the last chunk, which fill fewer than
        // 64.
        size_t n = fread(buf + have, 1, sizeof buf - have, f);
        if (n == 0) {
            if (ferror(f)) rc = -2;
            break;
        }
        have += n;
        // For example, 100 bytes read: 64 are hashed, and the 36 left over move to the front.
        size_t whole = have - have % kBlock;
        for (size_t off = 0; off < whole; off += kBlock) sha256_nextBlock(&ctx, buf + off);
        memmove(buf, buf + whole, have - whole);
        have -= whole;
    }
    fclose(f);
    if (rc) return rc;
    // Under 64 bytes remain, so the bit count fits uint16_t; an empty file closes with 0 bits.
    sha256_lastBlock(&ctx, buf, uint16_t(have * 8));
    sha256_ctx2hash(dest, &ctx);
    return 0;
}

void sha256_u32(void *buf, uint32_t value) {
    htonlb(buf, value);
}

uint32_t sha256_rotr32(uint32_t value, unsigned n) {
    // Taking n modulo 32 maps any count to 0 to 31; for example, 33 rotates by 1.
    return std::rotr(value, int(n % 32));
}

uint32_t sha256_change_endian32(uint32_t value) {
    // For example, 0x11223344 becomes 0x44332211.
    return (value >> 24) | ((value >> 8) & 0xFF00) | ((value << 8) & 0xFF0000) | (value << 24);
}

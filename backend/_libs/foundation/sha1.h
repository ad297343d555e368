// sha1_: SHA-1 (FIPS 180-4) and HMAC-SHA-1 (RFC 2104), for the WebSocket handshake and the
// names of cached compressed files. Results go to caller buffers: 20 raw bytes, or 40
// lower-case hexadecimal digits and a NUL. Nothing is allocated and nothing kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

// 20-byte digest of len bytes at data (data may be null when len is 0).
void sha1(uint8_t *digest, const void *data, size_t len);

// 20-byte digest of the concatenation of count buffers datas[i] of lens[i] bytes; a count of
// 0 or less gives the digest of nothing. The WebSocket accept key is the digest of the client's
// key followed by the protocol's fixed GUID.
void sha1_batch(int count, const void *const *datas, const size_t *lens, uint8_t *digest);

// HMAC-SHA-1 of data under key into 20 bytes at digest. A key longer than the 64-byte block
// is replaced by its digest first.
void sha1_hmac(const void *key, size_t keylen, const void *data, size_t datalen, uint8_t *digest);

// Digest of the text as 40 hexadecimal digits and a NUL into out (at least 41 bytes). A len of
// 0 or less means up to the NUL. A null text leaves out untouched.
void sha1_str(char *out, const char *text, int64_t len);

/*
 * Computes the reflected CRC-32 (polynomial 0xEDB88320, start and final XOR 0xFFFFFFFF) and the
 * Modbus CRC-16 (start 0xFFFF). Every lookup table is built at compile time, and static_asserts
 * pin known entries. crc32 processes 64 bytes per loop pass with sixteen sliced tables, then
 * finishes byte by byte. crc32_hex formats into one static buffer, which each call overwrites.
 */
#include "crc.h"

#include <cstdio>

namespace {

using crc32_tables = std::array<std::array<uint32_t, 256>, 16>;

// Row 0 is the classic byte table. Row k gives the effect of a byte followed by k zero bytes, so
// one round can fold 16 bytes at once.
constexpr crc32_tables make_crc32_table() {
    crc32_tables t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; bit++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < t.size(); k++) {
        // Each row is the previous row advanced by one more zero byte through row 0.
        for (size_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
}

// Entry i of the reflected CRC-16 table (polynomial 0xA001); the Modbus tables are its low and
// high bytes, named after the register byte they are XORed into.
constexpr uint16_t crc16_entry(uint32_t i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; bit++) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
    return static_cast<uint16_t>(c);
}

// A shift of 0 keeps the entry's low byte (auchCRCHi), and a shift of 8 keeps its high byte
// (auchCRCLo).
constexpr std::array<uint8_t, 256> make_crc16_table(int shift) {
    std::array<uint8_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) t[i] = static_cast<uint8_t>(crc16_entry(i) >> shift);
    return t;
}

// Little-endian word read composed from bytes: the same on any host, and compilers turn it
// into one load where that is allowed.
inline uint32_t load_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Eight hex digits plus the NUL.
char temp_buf[9];

}  // namespace

constexpr crc32_tables crc32_table = make_crc32_table();
constexpr std::array<uint8_t, 256> auchCRCHi = make_crc16_table(0);
constexpr std::array<uint8_t, 256> auchCRCLo = make_crc16_table(8);

static_assert(crc32_table[0][1] == 0x77073096 && crc32_table[0][255] == 0x2D02EF8D);
static_assert(auchCRCHi[0] == 0x00 && auchCRCHi[1] == 0xC1 && auchCRCHi[2] == 0x81 &&
              auchCRCHi[3] == 0x40 && auchCRCHi[255] == 0x40);
static_assert(auchCRCLo[0] == 0x00 && auchCRCLo[1] == 0xC0 && auchCRCLo[2] == 0xC1 &&
              auchCRCLo[3] == 0x01 && auchCRCLo[255] == 0x40);

// The result is already final-XORed. To continue over more data, pass result ^ 0xFFFFFFFF back in
// as crc. Null data returns 0 whatever len is.
uint32_t crc32_ex(uint32_t crc, const void *data, uint32_t len) {
    if (!data) return 0;
    const auto &t = crc32_table;
    auto p = static_cast<const uint8_t *>(data);
    while (len >= 64) {
        for (int step = 0; step < 4; step++, p += 16) {
            // Only the first word meets the register. Its first byte is followed by 15 more, so it
            // uses t[15].
            uint32_t w0 = load_le32(p) ^ crc, w1 = load_le32(p + 4), w2 = load_le32(p + 8),
                     w3 = load_le32(p + 12);
            crc = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^
                  t[12][w0 >> 24] ^ t[11][w1 & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^
                  t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^ t[7][w2 & 0xFF] ^
                  t[6][(w2 >> 8) & 0xFF] ^ t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24] ^
                  t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^ t[1][(w3 >> 16) & 0xFF] ^
                  t[0][w3 >> 24];
        }
        len -= 64;
    }
    while (len--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

uint32_t crc32(const void *data, uint32_t len) {
    return crc32_ex(0xFFFFFFFFu, data, len);
}

const char *crc32_hex(const void *data, uint32_t len) {
    snprintf(temp_buf, sizeof temp_buf, "%08X", static_cast<unsigned>(crc32(data, len)));
    return temp_buf;
}

// Null data counts as empty, giving 0xFFFF.
uint16_t crc16(const void *data, uint32_t len) {
    uint8_t hi = 0xFF, lo = 0xFF;
    auto p = static_cast<const uint8_t *>(data);
    if (!p) len = 0;
    while (len--) {
        uint8_t index = lo ^ *p++;
        lo = hi ^ auchCRCHi[index];
        hi = auchCRCLo[index];
    }
    // lo goes into the high byte and hi into the low byte.
    return static_cast<uint16_t>(lo << 8 | hi);
}

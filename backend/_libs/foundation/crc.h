// crc_: the checksums of stored and transmitted bytes: the standard CRC-32 (write-ahead-log
// entries, generated files) and the Modbus RTU CRC-16. Pure functions over caller buffers;
// only crc32_hex keeps state, a static result text.
#pragma once

#include <array>
#include <cstdint>

// Slicing-by-16 tables of the reflected CRC-32 polynomial 0xEDB88320. Table 0 is the byte
// table; entry i of table k is (entry i of table k-1) >> 8 XOR table 0 at its low byte.
// Built by the compiler, so they are constant data with no start-up cost.
extern const std::array<std::array<uint32_t, 256>, 16> crc32_table;

// The two byte tables of the Modbus CRC-16, as the Modbus serial-line documents print them
// (auchCRCHi begins 00 C1 81 40, auchCRCLo begins 00 C0 C1 01).
extern const std::array<uint8_t, 256> auchCRCHi;
extern const std::array<uint8_t, 256> auchCRCLo;

// Runs the CRC-32 register crc over len bytes and returns it inverted. Start a checksum with
// crc = 0xFFFFFFFF; to continue one over a further buffer pass the previous result inverted
// (~result). A null data pointer returns 0 whatever len says.
uint32_t crc32_ex(uint32_t crc, const void *data, uint32_t len);

// Standard CRC-32 (IEEE 802.3, zlib): crc32("123456789", 9) == 0xCBF43926. Empty or null
// data gives 0.
uint32_t crc32(const void *data, uint32_t len);

// crc32 as 8 upper-case hexadecimal digits. Returns a static 9-byte buffer that the next call
// overwrites.
const char *crc32_hex(const void *data, uint32_t len);

// CRC-16/MODBUS (initial 0xFFFF, no final XOR) with its two bytes exchanged: written high byte
// first, the result gives the bytes in the order a Modbus RTU frame carries them.
// crc16("123456789", 9) == 0x374B; empty or null data gives 0xFFFF.
uint16_t crc16(const void *data, uint32_t len);

// hton: numbers between host order and big-endian order, as values or in byte buffers.
// Buffers may sit at any alignment: every access copies bytes. A float is carried as its 32-bit
// IEEE 754 pattern and a double as its 64-bit one, most significant byte (the sign) first.
// A reordered float or double pattern is carried as an integer, never as a floating value, so
// that no pattern (a signalling NaN, a subnormal) can be altered on the way.
#pragma once

#include <cstdint>

// The value with its eight bytes in the other order on a little-endian host; each is its own
// inverse.
uint64_t htonll(uint64_t v);
uint64_t ntohll(uint64_t v);

// The pattern of f in network order, meaningful only to be stored or sent, and back.
uint32_t htonf(float f);
float ntohf(uint32_t pattern);
uint64_t htond(double d);
double ntohd(uint64_t pattern);

// Writers: exactly the width shown, most significant byte first.
void htonsb(void *buf, uint16_t v);
void htonlb(void *buf, uint32_t v);
void htonllb(void *buf, uint64_t v);
// v rounded to single precision, then its four bytes.
void htonfb(void *buf, double v);
void htondb(void *buf, double v);

// Readers: exactly the width shown, most significant byte first.
int16_t ntohsb(const void *buf);
uint32_t ntohlb(const void *buf);
uint64_t ntohllb(const void *buf);
float ntohfb(const void *buf);
double ntohdb(const void *buf);

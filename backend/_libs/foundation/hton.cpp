/*
 * Converts numbers between host order and big-endian order, either as reordered values or as bytes
 * in a buffer. Every value conversion goes through one byte-reversing helper that is its own
 * inverse, so the hton and ntoh forms are identical. Buffer access goes byte by byte through
 * put_be and get_be, independent of alignment.
 */
#include "hton.h"

#include <bit>
#include <limits>

// std::bit_cast yields the IEEE 754 pattern the records store only on hosts whose floating types
// use that format.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "stored records carry IEEE 754 patterns");
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "mixed-endian hosts are not supported");

namespace {

template <typename U>
U to_other_order(U v) {
    // On a big-endian host, native order already is network order.
    if constexpr (std::endian::native == std::endian::big) return v;
    U out = 0;
    for (unsigned k = 0; k < sizeof(U); k++) {
        // Shifts the lowest byte of v in each pass, so 0x0102 becomes 0x0201.
        out = static_cast<U>(out << 8) | static_cast<U>(v & 0xFF);
        v = static_cast<U>(v >> 8);
    }
    return out;
}

template <typename U>
void put_be(void *buf, U v) {
    auto *p = static_cast<unsigned char *>(buf);
    // Fills from the last byte backwards: 0x0102 gives p[1]=0x02, then p[0]=0x01.
    for (unsigned k = sizeof(U); k-- > 0;) {
        p[k] = static_cast<unsigned char>(v & 0xFF);
        v = static_cast<U>(v >> 8);
    }
}

template <typename U>
U get_be(const void *buf) {
    const auto *p = static_cast<const unsigned char *>(buf);
    U v = 0;
    for (unsigned k = 0; k < sizeof(U); k++) v = static_cast<U>(v << 8) | p[k];
    return v;
}

}  // namespace

uint64_t htonll(uint64_t v) {
    return to_other_order(v);
}
uint64_t ntohll(uint64_t v) {
    return to_other_order(v);
}

uint32_t htonf(float f) {
    return to_other_order(std::bit_cast<uint32_t>(f));
}
float ntohf(uint32_t pattern) {
    return std::bit_cast<float>(to_other_order(pattern));
}
uint64_t htond(double d) {
    return to_other_order(std::bit_cast<uint64_t>(d));
}
double ntohd(uint64_t pattern) {
    return std::bit_cast<double>(to_other_order(pattern));
}

void htonsb(void *buf, uint16_t v) {
    put_be(buf, v);
}
void htonlb(void *buf, uint32_t v) {
    put_be(buf, v);
}
void htonllb(void *buf, uint64_t v) {
    put_be(buf, v);
}
void htonfb(void *buf, double v) {
    // The value is rounded to single precision first, so exactly four bytes are written.
    put_be(buf, std::bit_cast<uint32_t>(static_cast<float>(v)));
}
void htondb(void *buf, double v) {
    put_be(buf, std::bit_cast<uint64_t>(v));
}

int16_t ntohsb(const void *buf) {
    // The pattern is read as signed, so the bytes FF FE give -2.
    return static_cast<int16_t>(get_be<uint16_t>(buf));
}
uint32_t ntohlb(const void *buf) {
    return get_be<uint32_t>(buf);
}
uint64_t ntohllb(const void *buf) {
    return get_be<uint64_t>(buf);
}
float ntohfb(const void *buf) {
    return std::bit_cast<float>(get_be<uint32_t>(buf));
}
double ntohdb(const void *buf) {
    return std::bit_cast<double>(get_be<uint64_t>(buf));
}

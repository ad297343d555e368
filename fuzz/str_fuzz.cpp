// libFuzzer target for the text layer's parsers: the input is split at its first NUL into a text
// and a pattern (or template, separator, key). Each parser gets a buffer of exactly the size its
// contract promises, so the sanitizers catch any byte written or read beyond it; decoders that
// have an encoder must give the bytes back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "str.h"

namespace {

void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "str_fuzz: %s\n", what);
    abort();
}

// n bytes that end where their heap block ends, so that ASan reports the first byte read or
// written past them: the room of an output, or a copy of an input for the functions that take a
// length and must not read past it (no terminator to stop them). With n = 0 they lie behind a
// block of one byte, since ASan lets the byte of a 0-byte block be used unreported.
struct Block {
    explicit Block(size_t n)
        : base(static_cast<char *>(malloc(n == 0 ? 1 : n))), p(base + (n == 0 ? 1 : 0)) {
        check(base != nullptr, "out of memory");
    }
    explicit Block(const std::string &s) : Block(s.size()) {
        if (!s.empty()) memcpy(p, s.data(), s.size());
    }
    ~Block() { free(base); }
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
    char *base;
    char *p;
};

void codecs(const std::string &raw, const char *text) {
    const auto n = static_cast<int32_t>(raw.size());
    const auto tlen = static_cast<int32_t>(strlen(text));

    // Decoders that shrink their input: n + 1 bytes of output, from a span with no terminator.
    {
        Block in(raw);
        Block out(raw.size() + 1);
        str_urldecode(out.p, in.p, n);
        check(strlen(out.p) <= raw.size(), "urldecode grew");
        str_u16_decode(out.p, in.p, n);
        char *a = str_u16_decode_a(in.p, n);
        free(a);
    }
    // In place, as callers decode a request path.
    {
        char *copy = strdup(text);
        str_urldecode(copy, copy, -1);
        free(copy);
    }

    // Base64: a decode buffer of 3 bytes per 4 kept characters, as the contract sizes it.
    {
        Block in(raw);
        int32_t kept = 0;
        for (int32_t i = 0; i < n; i++) {
            kept += str_base64_decode_table[static_cast<uint8_t>(raw[i])] != 128;
        }
        {
            Block out(static_cast<size_t>(kept / 4 * 3));
            const int32_t got = str_base64_decode_buf(out.p, in.p, n);
            check(got >= 0 && got <= kept / 4 * 3, "base64 decode beyond its room");
        }
        int32_t len = -1;
        uint8_t *d = str_base64_decode(in.p, n, &len);
        check(!d || (len > 0 && len <= kept / 4 * 3), "base64 decode length");
        free(d);

        char *enc = str_base64_encode(in.p, n);
        check(enc != nullptr, "base64 encode");
        len = -1;
        d = str_base64_decode(enc, -1, &len);
        check(n == 0 ? !d : d && len == n && memcmp(d, raw.data(), raw.size()) == 0,
              "base64 round trip");
        free(d);
        free(enc);
    }

    // Hexadecimal: exactly the capacity given, and a round trip of the bytes.
    {
        Block in(raw);
        // A length of 0 would make the span a text, which it is not.
        if (n > 0) {
            Block out(static_cast<size_t>(n / 2));
            check(str_hextobin_ex(out.p, n / 2, in.p, n) == n / 2, "hextobin count");
        }
        char *hex = str_hexa(in.p, n);
        int32_t len = -1;
        uint8_t *back = str_hextobin(hex, &len);
        check(len == n && memcmp(back, raw.data(), raw.size()) == 0, "hex round trip");
        free(back);
        free(hex);
    }

    // URL encoding round trip.
    {
        Block in(raw);
        char *enc = str_urlencode_a(in.p, n);
        auto *dec = static_cast<char *>(malloc(strlen(enc) + 1));
        str_urldecode(dec, enc, -1);
        check(strncmp(dec, text, static_cast<size_t>(tlen)) == 0, "url round trip");
        free(dec);
        free(enc);
    }

    // UTF-8.
    {
        const char *bad = str_utf8_check(text);
        check(!bad || (bad >= text && bad < text + tlen), "utf8_check position");
        int32_t len = -1;
        uint8_t *u16 = str_utf8tou16(text, &len);
        check(u16 && len >= 0 && len <= 2 * tlen && len % 2 == 0, "utf8tou16 length");
        free(u16);
    }

    // Numbers.
    str_to_int(text);
    str_to_uint(text);
    str_to_flt(text);
    str_to_dbl(text);
    str_to_bool(text);
    str_is_int(text);
    str_is_float(text);
    str_is_num(text);
    str_is_hex(text);
    str_is_mac(text);
}

void lists(const char *text, const char *pat) {
    str_match(text, pat);

    char *names[4];
    char *values[4];
    str_scan(text, pat, names, values, 4);
    str_free_arr(names, 4);
    str_free_arr(values, 4);
    free(str_scan_value(text, pat));

    str_list_count(text, pat);
    free(str_list_item(text, pat, 0));
    free(str_list_item(text, pat, 3));
    str_inlist(text, "a", pat);
    str_list_index(text, "a", pat);
    str_list_last_int(text, pat);
    {
        char *copy = strdup(text);
        free(str_list_pop_first(copy, pat));
        free(str_list_pop_last(copy, pat));
        str_list_pop_last_int(copy, pat);
        free(copy);
    }
    free(str_replace(text, pat, "xy"));
    free(str_unescape(text));
    str_rstr(text, pat);
    str_end(text, pat);
    free(str_next(text));
    {
        char *copy = strdup(text);
        str_trim(copy);
        str_trim_ex(copy, pat[0]);
        free(copy);
    }

    str_fast_json_int(text, pat);
    char *s = str_fast_json_str(text, pat);
    check(!s || strlen(s) < strlen(text), "fast_json_str longer than its text");
    free(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 17)) return 0;
    const std::string all(reinterpret_cast<const char *>(data), size);
    const size_t cut = all.find('\0');
    const std::string text = all.substr(0, cut);
    const std::string pat = cut == std::string::npos ? std::string() : all.substr(cut + 1);

    codecs(all, text.c_str());
    // Templates and patterns are the program's own, short texts; the text is the peer's.
    if (pat.size() <= 64) lists(text.c_str(), pat.c_str());
    return 0;
}

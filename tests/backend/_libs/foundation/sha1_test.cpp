/*
 * Checks the SHA-1 routines against literal hex digests: one-shot hashing, hashing a message
 * handed over as several buffers, HMAC, and the hex-string form that takes a length or runs to the
 * NUL. Every result is turned into hex text by test::hex, so an expectation reads as a plain
 * string. The batch tests are checked against the one-shot sha1 of the same bytes, so an error in
 * how state carries from one buffer to the next shows up as a mismatch with the single-buffer
 * digest.
 */
#include "sha1.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testutil.h"

namespace {

// Hashes the whole string in one call into a 20-byte digest. It uses size(), so embedded NUL bytes
// are counted, and returns hex text so the tests can compare it with a literal.
std::string sha1_hex(const std::string &m) {
    uint8_t d[20];
    sha1(d, m.data(), m.size());
    return test::hex(d, sizeof d);
}

// Expected digests: FIPS 180-4 examples, and hashlib for the lengths around the 64-byte block
// (55 still fits the length, 56 needs an extra closing block).
struct DigestCase {
    std::string msg;
    const char *want;
};
// Lengths 63, 64 and 65, and 127 and 128, put the end of the message just before, on and just
// after a block boundary. The million-byte case runs many full blocks through the hash.
const DigestCase kDigests[] = {
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     "a49b2446a02c645bf419f995b67091253a04a259"},
    {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
    {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
    {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
    {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
    {std::string(127, 'a'), "89d95fa32ed44a7c610b7ee38517ddf57e0bb975"},
    {std::string(128, 'a'), "ad5b3fdbcb526778c2839d2f151ea753995e26a0"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(Sha1, KnownDigests) {
    for (const auto &c : kDigests) {
        // Only the length goes into the trace, because one message is a million bytes long.
        SCOPED_TRACE(c.msg.size());
        EXPECT_EQ(c.want, sha1_hex(c.msg));
    }
}

// The running state must carry partial blocks between buffers of any size.
TEST(Sha1, BatchEqualsOneBufferForEverySplit) {
    // At 130 bytes the message runs past two 64-byte blocks, so the cut points land before, inside
    // and across block boundaries.
    const std::string m(130, 'a');
    // a steps 0, 13, ..., 130 and b steps up from a by 29. a = 0 empties the first part and b = a
    // empties the middle one. Only a = b = 130 also empties the last part, since no other a leaves
    // 130 - a a multiple of 29.
    for (size_t a = 0; a <= m.size(); a += 13) {
        for (size_t b = a; b <= m.size(); b += 29) {
            SCOPED_TRACE(testing::Message() << a << "," << b);
            // The three pointers are back-to-back slices of m, so the parts joined together are
            // exactly m.
            const void *parts[] = {m.data(), m.data() + a, m.data() + b};
            const size_t lens[] = {a, b - a, m.size() - b};
            uint8_t d[20];
            sha1_batch(3, parts, lens, d);
            EXPECT_EQ(sha1_hex(m), test::hex(d, 20));
        }
    }
}

TEST(Sha1, BatchOfNothingIsTheEmptyDigest) {
    uint8_t d[20];
    // A count of 0 or -1 with null arrays must read nothing and still write the digest of the
    // empty message.
    for (int count : {0, -1}) {
        sha1_batch(count, nullptr, nullptr, d);
        EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709", test::hex(d, 20));
    }
}

// The WebSocket handshake example: the raw digest behind the accept key
// "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=".
TEST(Sha1, WebSocketAcceptKeyDigest) {
    // strlen leaves out each array's NUL, so only the text is hashed.
    const char key[] = "dGhlIHNhbXBsZSBub25jZQ==";
    const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    const void *parts[] = {key, guid};
    const size_t lens[] = {strlen(key), strlen(guid)};
    uint8_t d[20];
    // Key and fixed text go in as two parts with nothing between them, so the digest is that of
    // the two strings joined.
    sha1_batch(2, parts, lens, d);
    EXPECT_EQ("b37a4f2cc0624f1690f64606cf385945b2bec4ea", test::hex(d, 20));
}

TEST(Sha1, HmacVectors) {
    struct Case {
        std::string key, msg;
        const char *want;
    };
    // RFC 2202 cases 1-7, then keys of exactly one block and one byte more (values from
    // Python's hmac).
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
         "\x17\x18\x19",
         std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation",
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {std::string(64, 'k'), std::string(56, 'a'), "64c8185ae8c9ceb678964e0174f11b76b2be9f71"},
        {std::string(65, 'k'), std::string(64, 'a'), "012f9dabec40232b300ef699287d5eb884ba7b84"},
    };
    // The 80-byte keys are longer than a block, so they exercise the path where the key is first
    // hashed down.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << c.key.size() << " msg " << c.msg.size());
        uint8_t d[20];
        // Key and message come first and the output last, the reverse of sha1, which takes the
        // digest buffer first.
        sha1_hmac(c.key.data(), c.key.size(), c.msg.data(), c.msg.size(), d);
        EXPECT_EQ(c.want, test::hex(d, 20));
    }
}

TEST(Sha1, StrTakesLengthOrRunsToNul) {
    struct Case {
        const char *text;
        int64_t len;
        const char *want;
    };
    // A length of 0 or -1 hashes up to the NUL, so "abc" with either length, and "abcdef" cut to
    // 3, all give the same digest.
    const Case cases[] = {
        {"abc", 0, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abc", -1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdef", 3, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", 0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " " << c.len);
        // 41 bytes hold 40 hex digits and the terminating NUL.
        char out[41];
        sha1_str(out, c.text, c.len);
        EXPECT_STREQ(c.want, out);
    }
    char out[41] = "untouched";
    // A null text with a nonzero length must leave the buffer as it was, terminator included.
    sha1_str(out, nullptr, 3);
    EXPECT_STREQ("untouched", out);
}

}  // namespace

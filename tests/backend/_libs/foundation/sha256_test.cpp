/*
 * Checks the SHA-256 routines: one-shot and string-returning digests, the block-by-block context
 * interface, HMAC in one call and in steps, salted password strings, random hex tokens, file
 * hashing, and the byte-order and rotate helpers. The stepwise tests push the same tables through
 * sha256_init, sha256_nextBlock and sha256_lastBlock and must agree with the one-shot call. For
 * HMAC the order is sha256_hmac_init, the message blocks, sha256_lastBlock, then
 * sha256_hmac_final, and only after that is the result read with sha256_ctx2hash.
 */
#include "sha256.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testutil.h"
#include "tmpdir.h"

namespace {

// Hashes the whole string, embedded NULs included, and returns the digest as hex for comparison
// with literals.
std::string sha256_hex(const std::string &m) {
    uint8_t d[32];
    sha256(d, m.data(), m.size());
    return test::hex(d, sizeof d);
}

// Shared expected digests for the zero-length message and for "abc", used by the table and by the
// length-rule tests.
const char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Expected digests: FIPS 180-4 examples, and hashlib for the lengths around the 64-byte block
// (55 still fits the length, 56 needs an extra closing block).
struct DigestCase {
    std::string msg;
    const char *want;
};
// Lengths 63, 64, 65, 127 and 128 sit around block boundaries. The million-byte case is left out
// of the stepwise test below.
const DigestCase kDigests[] = {
    {"abc", kAbc},
    {"", kEmpty},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {std::string(127, 'a'), "c57e9278af78fa3cab38667bef4ce29d783787a2f731d4e12200270f0c32320a"},
    {std::string(128, 'a'), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownDigests) {
    for (const auto &c : kDigests) {
        SCOPED_TRACE(c.msg.size());
        EXPECT_EQ(c.want, sha256_hex(c.msg));
        // sha256_hash returns hex text rather than filling a byte buffer. It is copied into a
        // std::string at once, because a later call may reuse the buffer.
        EXPECT_EQ(c.want, std::string(sha256_hash(c.msg.c_str(), int64_t(c.msg.size()))));
    }
}

// Feeding some blocks one by one and handing the rest, longer than a block or not, to
// lastBlock must give the one-shot digest and leave the message length in the context.
TEST(Sha256, BlockInterfaceInSteps) {
    for (const auto &c : kDigests) {
        // Only the million-byte message is over 200 bytes, so this skip keeps the nested loop
        // small.
        if (c.msg.size() > 200) continue;
        // blocks runs from 0 up to the number of whole blocks. For 128 bytes, blocks = 0 hands
        // lastBlock all 128 bytes, more than a block, and blocks = 2 hands it an empty tail of 0
        // bits.
        for (size_t blocks = 0; blocks * 64 <= c.msg.size(); blocks++) {
            SCOPED_TRACE(testing::Message() << c.msg.size() << " bytes, " << blocks << " blocks");
            sha256_ctx ctx;
            sha256_init(&ctx);
            for (size_t i = 0; i < blocks; i++) sha256_nextBlock(&ctx, c.msg.data() + 64 * i);
            // The tail length goes in bits as a 16-bit count. At most 200 bytes reach this point,
            // which is 1600 bits and fits.
            sha256_lastBlock(&ctx, c.msg.data() + 64 * blocks,
                             uint16_t((c.msg.size() - 64 * blocks) * 8));
            // ctx.length is the total message length in bits, so it includes the whole blocks fed
            // before lastBlock.
            EXPECT_EQ(c.msg.size() * 8, ctx.length);
            uint8_t d[32];
            sha256_ctx2hash(d, &ctx);
            EXPECT_EQ(c.want, test::hex(d, 32));
        }
    }
}

TEST(Sha256, NullMessageLeavesOutputUntouched) {
    uint8_t d[32];
    memset(d, 0xAB, sizeof d);
    // sha256_bits and sha256 with a null message must not write to d at all, so the 0xAB fill
    // survives.
    sha256_bits(d, nullptr, 24);
    sha256(d, nullptr, 3);
    for (uint8_t b : d) EXPECT_EQ(0xAB, b);

    char out[65] = "untouched";
    sha256_str(out, nullptr, 3);
    EXPECT_STREQ("untouched", out);
    const char *before = sha256_hash("abc", 3);
    // sha256_hash gives back the same buffer each time. A null text leaves the previous result,
    // the digest of "abc", in place, and with length 0 it returns the very pointer returned
    // before.
    EXPECT_STREQ(kAbc, sha256_hash(nullptr, 3));
    EXPECT_EQ(before, sha256_hash(nullptr, 0));
}

TEST(Sha256, StrTakesLengthOrRunsToNul) {
    struct Case {
        const char *text;
        int64_t len;
        const char *want;
    };
    const Case cases[] = {
        {"abc", 0, kAbc}, {"abc", -1, kAbc}, {"abcdef", 3, kAbc}, {"", 0, kEmpty}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " " << c.len);
        char out[65];
        sha256_str(out, c.text, c.len);
        EXPECT_STREQ(c.want, out);
        // sha256_hash follows the same length rules as sha256_str.
        EXPECT_STREQ(c.want, sha256_hash(c.text, c.len));
    }
}

// One table feeds both HMAC tests, so the one-shot and stepwise forms are held to the same
// vectors.
struct HmacCase {
    std::string key, msg;
    const char *want;
};
// RFC 4231 cases 1-7 (case 5 in full, not truncated), then keys of exactly one block and one
// byte more (values from Python's hmac).
const HmacCase kHmacs[] = {
    {std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {std::string(20, '\xaa'), std::string(50, '\xdd'),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16"
     "\x17\x18\x19",
     std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {std::string(20, '\x0c'), "Test With Truncation",
     "a3b6167473100ee06e0c796c2955552bfa6f7c0a6a8aef8b93f860aab0cd20c5"},
    {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {std::string(131, '\xaa'),
     "This is a test using a larger than block-size key and a larger than block-size data. The "
     "key needs to be hashed before being used by the HMAC algorithm.",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {std::string(64, 'k'), std::string(56, 'a'),
     "f786c3cc682a86e4ba7987cf43bccefa04b9824f75e1456f9ed4c656d1f6cc62"},
    {std::string(65, 'k'), std::string(64, 'a'),
     "43938807b24b2b286952dc2f405a89d756b7af9fb70a1144eee04d9e222bd6ef"},
};

TEST(Sha256Hmac, Vectors) {
    for (const auto &c : kHmacs) {
        SCOPED_TRACE(testing::Message() << "key " << c.key.size() << " msg " << c.msg.size());
        uint8_t d[32];
        // The order here is output, key, message, unlike sha1_hmac, which puts the output last.
        sha256_hmac(d, c.key.data(), c.key.size(), c.msg.data(), c.msg.size());
        EXPECT_EQ(c.want, test::hex(d, 32));

        char out[65];
        // The string form takes signed 64-bit lengths and writes 64 hex digits and a NUL.
        sha256_hmac_str(out, c.key.data(), int64_t(c.key.size()), c.msg.data(),
                        int64_t(c.msg.size()));
        EXPECT_STREQ(c.want, out);
    }
}

TEST(Sha256Hmac, InStepsEqualsOneShot) {
    for (const auto &c : kHmacs) {
        SCOPED_TRACE(testing::Message() << "key " << c.key.size() << " msg " << c.msg.size());
        // The stepwise HMAC calls take the key length in bits, not bytes: a 20-byte key is 160.
        const uint64_t key_bits = c.key.size() * 8;
        sha256_ctx ctx;
        sha256_hmac_init(&ctx, c.key.data(), key_bits);
        size_t off = 0;
        // Whole 64-byte blocks go through nextBlock, and the loop stops with 0 to 63 bytes left. A
        // 50-byte message feeds no block and passes 400 bits to lastBlock.
        for (; c.msg.size() - off >= 64; off += 64) sha256_nextBlock(&ctx, c.msg.data() + off);
        sha256_lastBlock(&ctx, c.msg.data() + off, uint16_t((c.msg.size() - off) * 8));
        // The key is passed again to the final step, and after it the context holds the HMAC
        // rather than the inner hash, so ctx2hash reads out the HMAC.
        sha256_hmac_final(&ctx, c.key.data(), key_bits);
        uint8_t d[32];
        sha256_ctx2hash(d, &ctx);
        EXPECT_EQ(c.want, test::hex(d, 32));
    }
}

// Password hashing: the salt text is the key, the password text the message.
TEST(Sha256Hmac, StrLengthsAndNullTexts) {
    struct Case {
        const char *key;
        int64_t keylen;
        const char *data;
        int64_t datalen;
        const char *want;
    };
    // kPass is shared by the first two cases. Lengths 8 and 13 cut "4f1c0e7aXX" and "correct horse
    // battery" down to the same key and message as the -1 case.
    const char kPass[] = "c54a9bbab376aa8e4ee29d92d07f4144abe51e9c5e09381213d3dcd3e92c2877";
    const char kSaltOnly[] = "379d7f7966f400cb6e3c0b2cca4bf8a2db03b8c81fef8020015b5a3103c30460";
    // Here a data length of 0 means empty, unlike sha256_str, where 0 runs to the NUL. "ignored"
    // with 0, an empty text and a null text must all match the salt-only digest.
    const Case cases[] = {
        {"4f1c0e7a", -1, "correct horse", -1, kPass},
        {"4f1c0e7aXX", 8, "correct horse battery", 13, kPass},
        {"salt", -1, "", -1, kSaltOnly},
        {"salt", -1, "ignored", 0, kSaltOnly},
        {"salt", -1, nullptr, -1, kSaltOnly},
        {nullptr, -1, nullptr, -1,
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.key ? c.key : "(null)") << " " << c.keylen);
        char out[65];
        sha256_hmac_str(out, c.key, c.keylen, c.data, c.datalen);
        EXPECT_STREQ(c.want, out);
    }
}

TEST(Sha256Random, FreshLowerHexTokensWithoutTouchingRand) {
    // Seeding and then calling rand once records the first value of a known sequence. After
    // reseeding, two sha256_random calls must leave the next rand() at that same value, so rand()
    // cannot be what supplies the tokens.
    srand(1234);
    const int expected = rand();
    srand(1234);
    char a[65], b[65];
    sha256_random(a);
    sha256_random(b);
    EXPECT_EQ(expected, rand()) << "the shared rand() generator was used or reseeded";
    // The only check that the tokens are fresh is that two of them differ. Each must be 64
    // lowercase hex digits.
    EXPECT_STRNE(a, b);
    for (const char *t : {a, b}) {
        ASSERT_EQ(64u, strlen(t));
        EXPECT_EQ(64u, strspn(t, "0123456789abcdef")) << t;
    }
}

TEST(Sha256File, DigestOfContent) {
    test::TempDir dir;
    // The sizes cover an empty file, a short one, exactly 65536 bytes, and 65536 plus 65, which
    // ends with a partial block past that size.
    for (size_t size : {size_t(0), size_t(100), size_t(65536), size_t(65536 + 65)}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        // i * 31 + 5 wraps around through the byte values, so the file holds zero and high bytes,
        // not just text.
        for (size_t i = 0; i < size; i++) content[i] = char(i * 31 + 5);
        dir.write_file("f.bin", content);
        uint8_t d[32];
        ASSERT_EQ(0, sha256_file(d, dir.file("f.bin").c_str()));
        EXPECT_EQ(sha256_hex(content), test::hex(d, 32));
    }
}

// A file that cannot be opened or read yields an error and no digest, never that of a prefix.
TEST(Sha256File, FailuresLeaveZeroDigest) {
    test::TempDir dir;
    struct Case {
        std::string path;
        int want;
    };
    // A path that does not exist must give -1 and a directory must give -2.
    const Case cases[] = {{dir.file("missing"), -1}, {dir.path(), -2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        uint8_t d[32];
        memset(d, 0xAB, sizeof d);
        EXPECT_EQ(c.want, sha256_file(d, c.path.c_str()));
        // After a failure the digest must be all zero, overwriting the 0xAB fill, so no digest of
        // a partly read file is left behind.
        EXPECT_EQ(std::string(64, '0'), test::hex(d, 32));
    }
    uint8_t d[32];
    EXPECT_EQ(-1, sha256_file(d, nullptr));
}

TEST(Sha256Tools, ByteOrderAndRotation) {
    uint8_t buf[4];
    // sha256_u32 stores big-endian: the high byte 01 comes first.
    sha256_u32(buf, 0x01020304);
    EXPECT_EQ("01020304", test::hex(buf, 4));
    EXPECT_EQ(0x04030201u, sha256_change_endian32(0x01020304));
    // sha256_rotr32(value, count) rotates right. 1 by 2 wraps bit 0 round to bit 30, giving
    // 0x40000000. 3 by 1 sends bit 0 to bit 31 and moves bit 1 into bit 0, giving 0x80000001.
    EXPECT_EQ(0x40000000u, sha256_rotr32(1, 2));
    EXPECT_EQ(0x80000001u, sha256_rotr32(0x00000003, 1));
    EXPECT_EQ(0x12345678u, sha256_rotr32(0x12345678, 0));
}

}  // namespace

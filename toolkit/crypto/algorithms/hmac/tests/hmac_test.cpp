// HMAC through the public operations: RFC 2202 (SHA-1, MD5) and RFC 4231 (SHA-256) cases, keys
// longer than a block included, fed whole and in pieces.
#include <gtest/gtest.h>

#include "crypto/algorithms/block/tests/symfixture.h"

namespace tarn::testing {
namespace {

// Checks HMAC objects in two ways: against published MAC values, and against each other where the
// key length decides how the key is used. Cases() supplies the table, and PublishedCases runs each
// row with several piece sizes on one MAC object and key. The second test compares MACs made under
// related keys, then confirms that unsuitable digests and keys are turned away with the expected
// error.
struct HmacCase {
    std::string_view name;
    TnImplFunction digest;
    Bytes key, data;
    std::string_view mac;
};

// Takes the byte first and the count second, the reverse of the constructor it calls: Rep(0x0b,
// 20) is twenty bytes of 0x0b.
Bytes Rep(std::uint8_t b, std::size_t n)
{
    return Bytes(n, b);
}

// The 80-byte and 131-byte keys exceed the 64-byte block of these digests and so take the path
// that hashes the key first. The name and mac views point at string literals, so they stay valid
// after the function returns.
std::vector<HmacCase> Cases()
{
    // The 25 bytes 0x01 to 0x19, all different, so a misplaced key byte would change the MAC.
    const Bytes k25 = Hex("0102030405060708090a0b0c0d0e0f10111213141516171819");
    const Bytes hashFirst = Text("Test Using Larger Than Block-Size Key - Hash Key First");
    // At 73 bytes the message itself also runs past one 64-byte block.
    const Bytes largerData = Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
    const Bytes rfc4231_7 = Text(
        "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
        "hashed before being used by the HMAC algorithm.");
    return {
        {"2202 sha1 1", TnAlgorithmImplSHA1, Rep(0x0b, 20), Text("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"2202 sha1 2", TnAlgorithmImplSHA1, Text("Jefe"), Text("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {"2202 sha1 3", TnAlgorithmImplSHA1, Rep(0xaa, 20), Rep(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {"2202 sha1 4", TnAlgorithmImplSHA1, k25, Rep(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {"2202 sha1 5", TnAlgorithmImplSHA1, Rep(0x0c, 20), Text("Test With Truncation"),
         "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {"2202 sha1 6", TnAlgorithmImplSHA1, Rep(0xaa, 80), hashFirst, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"2202 sha1 7", TnAlgorithmImplSHA1, Rep(0xaa, 80), largerData, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
        {"2202 md5 1", TnAlgorithmImplMD5, Rep(0x0b, 16), Text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {"2202 md5 2", TnAlgorithmImplMD5, Text("Jefe"), Text("what do ya want for nothing?"),
         "750c783e6ab0b503eaa86e310a5db738"},
        {"2202 md5 3", TnAlgorithmImplMD5, Rep(0xaa, 16), Rep(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
        {"2202 md5 4", TnAlgorithmImplMD5, k25, Rep(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
        {"2202 md5 6", TnAlgorithmImplMD5, Rep(0xaa, 80), hashFirst, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {"2202 md5 7", TnAlgorithmImplMD5, Rep(0xaa, 80), largerData, "6f630fad67cda0ee1fb1f562db3aa53e"},
        {"4231 1", TnAlgorithmImplSHA256, Rep(0x0b, 20), Text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4231 2", TnAlgorithmImplSHA256, Text("Jefe"), Text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"4231 3", TnAlgorithmImplSHA256, Rep(0xaa, 20), Rep(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4231 4", TnAlgorithmImplSHA256, k25, Rep(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"4231 6", TnAlgorithmImplSHA256, Rep(0xaa, 131), hashFirst,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"4231 7", TnAlgorithmImplSHA256, Rep(0xaa, 131), rfc4231_7,
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
}

class HmacObject : public SymTest {};

// The same MAC object and key serve all four piece sizes, so each later run also shows that init
// starts cleanly after a finished message.
TEST_F(HmacObject, PublishedCases)
{
    for (const auto& c : Cases()) {
        TnHMACInfo info{c.digest, nullptr};
        TnAlgorithmObject* mac = Alg(TnAlgorithmImplHMAC, &info);
        TnKeyObject* key = Key(TnKeyParamHMAC, c.key);
        for (std::size_t piece : {0u, 1u, 5u, 16u}) {
            EXPECT_EQ(ToHex(Mac(mac, key, c.data, piece)), c.mac) << c.name << " piece " << piece;
        }
    }
}

TEST_F(HmacObject, KeyBlockBoundaryAndRefusals)
{
    TnHMACInfo info{TnAlgorithmImplSHA256, nullptr};
    TnAlgorithmObject* mac = Alg(TnAlgorithmImplHMAC, &info);
    // 64 bytes are used as they stand, 65 are hashed first: the same as keying with their digest.
    TnAlgorithmObject* sha = Alg(TnAlgorithmImplSHA256, nullptr);
    const Bytes data = Text("boundary");
    const Bytes k64 = Rep(0x42, 64), k65 = Rep(0x42, 65);
    // The digest of k64 is a 32-byte key, used directly. If a 64-byte key were hashed too, both
    // sides would have the same pads and the MACs would match.
    EXPECT_NE(Mac(mac, Key(TnKeyParamHMAC, k64), data, 0), Mac(mac, Key(TnKeyParamHMAC, Digest(sha, k64, 0)), data, 0));
    // Here the 65-byte key is reduced to the same 32 bytes that the right-hand side passes in, so
    // the MACs must agree.
    EXPECT_EQ(Mac(mac, Key(TnKeyParamHMAC, k65), data, 0), Mac(mac, Key(TnKeyParamHMAC, Digest(sha, k65, 0)), data, 0));
    // An empty key is an all-zero key block.
    TnKeyObject* empty = nullptr;
    ASSERT_EQ(TnCreateKeyObject(lib, nullptr, nullptr, &empty), 0);
    Own(empty);
    unsigned char none = 0;
    // The item points at a real byte but has length 0, so the length alone makes the key empty.
    TnItem item{&none, 0};
    ASSERT_EQ(TnSetKeyParam(empty, TnKeyParamHMAC, &item), 0);
    // XOR with zero changes nothing, so no key bytes and 64 zero bytes both leave the pads at
    // their plain constants.
    EXPECT_EQ(Mac(mac, empty, data, 0), Mac(mac, Key(TnKeyParamHMAC, Rep(0, 64)), data, 0));
    // The inner HMAC is valid and gets created, but it is a MAC rather than a digest, so the outer
    // set fails. Missing info on the next line fails earlier with the same code.
    TnHMACInfo nested{TnAlgorithmImplHMAC, &info};
    Alg(TnAlgorithmImplHMAC, &nested, TN_ERROR_INVALID_ASSOCIATED_INFO);
    Alg(TnAlgorithmImplHMAC, nullptr, TN_ERROR_INVALID_ASSOCIATED_INFO);
    // Sixteen bytes would be a usable HMAC key length; the key's type alone causes the refusal.
    EXPECT_EQ(TnMACInit(mac, Key(TnKeyParamAES, Rep(1, 16))), TN_ERROR_INVALID_KEY_OBJ);
}

}  // namespace
}  // namespace tarn::testing

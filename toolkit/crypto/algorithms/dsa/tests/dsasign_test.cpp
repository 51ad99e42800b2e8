// Signing and verification: known answers, interoperability with OpenSSL, the strict reading of
// signatures and the argument errors.
#include <openssl/bn.h>

#include <array>
#include <cstring>

#include "crypto/algorithms/dsa/dsa.h"
#include "crypto/algorithms/dsa/dsasigform.h"
#include "crypto/api/mpctx.h"
#include "dsa_fixture.h"

namespace dsatest {
namespace {

using dsaref::FromHex;

// Tests signing and verifying against the published example, against OpenSSL in both directions,
// and with bad signatures and arguments. Digest hashes a text for the toolkit or OpenSSL to sign.
// Der and Tlv build well-formed signatures from r and s, and Add makes values beyond q, so that a
// test can tell a value out of range from a malformed encoding. The first gives result 0 with
// status 0, the second an error status. The last test follows the progress events of both
// operations.
Bytes Digest(const char* text)
{
    return dsaref::Sha1(Bytes(text, text + strlen(text)));
}

class DsaSignTest : public DsaTest {};

// One short-form element.
Bytes Tlv(uint8_t tag, const Bytes& content)
{
    Bytes out;
    out.reserve(content.size() + 2);
    out.push_back(tag);
    // The length is a single byte, which in DER is valid up to 127; the signatures built here stay
    // well below that.
    out.push_back(static_cast<uint8_t>(content.size()));
    for (uint8_t b : content) out.push_back(b);
    return out;
}

// The minimal DER signature of r and s.
Bytes Der(const Bytes& r, const Bytes& s)
{
    // Trims first and then adds a zero only if the top bit is set: 00 8b stays 00 8b, while 00 41
    // becomes 41. Trim keeps one byte of a zero value, so v[0] exists for any non-empty input.
    auto integer = [](Bytes v) {
        v = Trim(v);
        if (v[0] & 0x80) v.insert(v.begin(), 0);
        return Tlv(0x02, v);
    };
    Bytes body = integer(r), si = integer(s);
    body.insert(body.end(), si.begin(), si.end());
    return Tlv(0x30, body);
}

// a + b as big-endian unsigned values.
Bytes Add(const Bytes& a, const Bytes& b)
{
    BIGNUM* x = BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr);
    BIGNUM* y = BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
    BN_add(x, x, y);
    // The sum of two 20-byte values can need 21 bytes, so the size is taken from the result.
    Bytes out(BN_num_bytes(x));
    BN_bn2bin(x, out.data());
    BN_free(x);
    BN_free(y);
    return out;
}

TEST_F(DsaSignTest, Fips186ExampleVerifiesAndSignsWithItsK)
{
    Fips186Example ex;
    ASSERT_EQ(dsaref::Sha1(Bytes{'a', 'b', 'c'}), ex.digest);
    // The example's p has 512 bits: public keys take it, so the published signature verifies.
    TnKeyObject* pub = PublicKeyFrom(dsaref::Key{ex.p, ex.q, ex.g, ex.y, {}});
    // The raw form is r followed by s, 20 bytes each.
    Bytes raw = ex.r;
    raw.insert(raw.end(), ex.s.begin(), ex.s.end());
    EXPECT_EQ(Verify(pub, ex.digest, raw, TN_DSA_SIGNATURE_RAW), 1);
    EXPECT_EQ(Verify(pub, ex.digest, Der(ex.r, ex.s), TN_DSA_SIGNATURE_DER), 1);
    Bytes otherDigest = ex.digest;
    // Changes the digest by one, the smallest possible difference.
    otherDigest[19] ^= 1;
    EXPECT_EQ(Verify(pub, otherDigest, raw, TN_DSA_SIGNATURE_RAW), 0);

    // The signing step itself, given the example's k.
    const TnMpIntOps* ops = TnGetMpIntOps(mp);
    TnMpInt *p = nullptr, *q = nullptr, *g = nullptr, *x = nullptr, *k = nullptr, *r = nullptr, *s = nullptr;
    TnMpInt** all[] = {&p, &q, &g, &x, &k, &r, &s};
    for (TnMpInt** v : all) ASSERT_EQ(ops->create(mp, v), 0);
    ASSERT_EQ(ops->octetStringToMpInt(0, ex.p.data(), U(ex.p), p), 0);
    ASSERT_EQ(ops->octetStringToMpInt(0, ex.q.data(), U(ex.q), q), 0);
    ASSERT_EQ(ops->octetStringToMpInt(0, ex.g.data(), U(ex.g), g), 0);
    ASSERT_EQ(ops->octetStringToMpInt(0, ex.x.data(), U(ex.x), x), 0);
    ASSERT_EQ(ops->octetStringToMpInt(0, ex.k.data(), U(ex.k), k), 0);
    int ok = 0;
    // k + q and H + t are summed in fixed-width limbs: the integer library's plain addition, whose
    // time follows the operands' limb counts, is never called while signing.
    const auto plainAdd = mp->ops.add;
    // The replacement returns an error, so a call to the plain addition would surface as a failed
    // signing status.
    mp->ops.add = [](const TnMpInt*, const TnMpInt*, TnMpInt*) { return TN_ERROR_MP_PROVIDER; };
    const int signStatus = TarnDsaSignWithK(mp, p, q, g, x, k, ex.digest.data(), r, s, &ok);
    // Restored before the status is asserted, because a failing ASSERT leaves the test at once and
    // would keep the replacement in mp.
    mp->ops.add = plainAdd;
    ASSERT_EQ(signStatus, 0);
    EXPECT_EQ(ok, 1);
    unsigned char buf[32];
    uint32_t len = 0;
    int negative = 0;
    ASSERT_EQ(ops->mpIntToOctetString(r, &negative, buf, sizeof buf, &len), 0);
    // r and s have non-zero first bytes, 8b and 41, so the shortest form returned here equals the
    // 20-byte values of the example.
    EXPECT_EQ(Bytes(buf, buf + len), ex.r);
    ASSERT_EQ(ops->mpIntToOctetString(s, &negative, buf, sizeof buf, &len), 0);
    EXPECT_EQ(Bytes(buf, buf + len), ex.s);
    for (TnMpInt** v : all) ops->destroy(v);
}

TEST_F(DsaSignTest, SignaturesInteroperateWithOpenssl)
{
    const dsaref::Key& key = SharedOpensslKey();
    TnKeyObject* pri = PrivateKeyFrom(key);
    TnKeyObject* pub = PublicKeyFrom(key);
    // The empty text is included: its digest has 20 bytes like the others.
    for (const char* text : {"abc", "", "the quick brown fox"}) {
        Bytes digest = Digest(text);
        Bytes ours = Sign(pri, digest, TN_DSA_SIGNATURE_DER);
        EXPECT_EQ(dsaref::Verify(key, digest, ours), 1) << text;
        Bytes theirs = dsaref::Sign(key, digest);
        EXPECT_EQ(Verify(pub, digest, theirs, TN_DSA_SIGNATURE_DER), 1) << text;
        Bytes wrong = digest;
        // Changes the digest by exactly 2^159. q has 160 bits and is larger than that, so the
        // digest also differs modulo q and the signature cannot match.
        wrong[0] ^= 0x80;
        EXPECT_EQ(Verify(pub, wrong, theirs, TN_DSA_SIGNATURE_DER), 0) << text;
    }
}

TEST_F(DsaSignTest, FormatsAndFreshSecrets)
{
    const dsaref::Key& key = SharedOpensslKey();
    TnKeyObject* pri = PrivateKeyFrom(key);
    TnKeyObject* pub = PublicKeyFrom(key);
    Bytes digest = Digest("abc");
    Bytes a = Sign(pri, digest, TN_DSA_SIGNATURE_RAW);
    Bytes b = Sign(pri, digest, TN_DSA_SIGNATURE_RAW);
    ASSERT_EQ(a.size(), 40u);
    ASSERT_EQ(b.size(), 40u);
    // The key and digest are the same, so the signatures differ only through the random k chosen
    // for each call. A repeated k would give equal signatures here and, used on two different
    // digests, would reveal the private key.
    EXPECT_NE(a, b);
    EXPECT_EQ(Verify(pub, digest, a, TN_DSA_SIGNATURE_RAW), 1);
    EXPECT_EQ(Verify(pub, digest, b, TN_DSA_SIGNATURE_RAW), 1);
    // The raw values, written as DER, are what OpenSSL checks.
    EXPECT_EQ(dsaref::Verify(key, digest, Der(Bytes(a.begin(), a.begin() + 20), Bytes(a.begin() + 20, a.end()))), 1);
    // The DER length varies with r and s, so several signatures are made. Two full values take 46
    // bytes, each sign byte adds one up to 48, and leading zero bytes in r or s make it shorter.
    for (int i = 0; i < 8; ++i) {
        Bytes der = Sign(pri, digest, TN_DSA_SIGNATURE_DER);
        EXPECT_GE(der.size(), 40u);
        EXPECT_LE(der.size(), 48u);
        // The second byte counts what follows the two header bytes, which holds because the length
        // stays in the short form.
        EXPECT_EQ(der[1], der.size() - 2);
    }
    // One flipped bit in r or in s.
    for (size_t at : {size_t{5}, size_t{25}}) {
        Bytes bad = a;
        bad[at] ^= 0x04;
        EXPECT_EQ(Verify(pub, digest, bad, TN_DSA_SIGNATURE_RAW), 0);
    }
}

TEST_F(DsaSignTest, ValuesOutsideOneToQMinusOneDoNotVerify)
{
    const dsaref::Key& key = SharedOpensslKey();
    TnKeyObject* pub = PublicKeyFrom(key);
    Bytes digest = Digest("abc");
    Bytes sig = dsaref::Sign(key, digest);
    // OpenSSL's signature parsed back into r and s.
    const unsigned char *rv, *sv;
    uint32_t rl, sl;
    ASSERT_EQ(TarnDsaDecodeSignature(2, sig.data(), U(sig), &rv, &rl, &sv, &sl), 0);
    // Copied out so that the cases below can be built from them; a sign byte may be included,
    // which Der trims and adds again as needed.
    Bytes r(rv, rv + rl), s(sv, sv + sl);
    // The unchanged pair must verify after being written again, so that the refusals below come
    // from the altered values and not from the encoding.
    ASSERT_EQ(Verify(pub, digest, Der(r, s), TN_DSA_SIGNATURE_DER), 1);
    Bytes zero{0};
    struct Case {
        const char* what;
        Bytes r, s;
    } cases[] = {
        {"r = 0", zero, s},  {"s = 0", r, zero},          {"r = q", key.q, s},
        {"s = q", r, key.q}, {"r + q", Add(r, key.q), s}, {"s + q (same inverse mod q)", r, Add(s, key.q)},
    };
    // s + q has the same inverse modulo q as s, so the verification equation alone would accept
    // it; the range check has to refuse it. Without that check one signature could be turned into
    // a second valid one.
    for (const Case& c : cases) {
        int status = -1;
        Bytes der = Der(c.r, c.s);
        if (der.size() > 2 + 2 * 23) continue;  // a sum that no longer fits 21 bytes
        EXPECT_EQ(Verify(pub, digest, der, TN_DSA_SIGNATURE_DER, &status), 0) << c.what;
        // A value out of range in a well-formed signature counts as a mismatch and not as an
        // error.
        EXPECT_EQ(status, 0) << c.what;
        Bytes raw(40);
        Bytes tr = Trim(c.r), ts = Trim(c.s);
        // A sum with q can need 21 bytes, which the raw form cannot hold; such a case is tried in
        // DER only.
        if (tr.size() <= 20 && ts.size() <= 20) {
            // Right-aligned in a buffer of zeros: a one-byte value goes to index 19 for r or 39
            // for s.
            std::copy(tr.begin(), tr.end(), raw.begin() + static_cast<long>(20 - tr.size()));
            std::copy(ts.begin(), ts.end(), raw.begin() + static_cast<long>(40 - ts.size()));
            EXPECT_EQ(Verify(pub, digest, raw, TN_DSA_SIGNATURE_RAW, &status), 0) << c.what;
            EXPECT_EQ(status, 0) << c.what;
        }
    }
}

TEST_F(DsaSignTest, DerIsReadStrictlyButTheFixedPaddedFormVerifies)
{
    const dsaref::Key& key = SharedOpensslKey();
    TnKeyObject* pub = PublicKeyFrom(key);
    Bytes digest = Digest("padded");
    Bytes sig = dsaref::Sign(key, digest);
    const unsigned char *rv, *sv;
    uint32_t rl, sl;
    ASSERT_EQ(TarnDsaDecodeSignature(2, sig.data(), U(sig), &rv, &rl, &sv, &sl), 0);
    Bytes r = Trim(Bytes(rv, rv + rl)), s = Trim(Bytes(sv, sv + sl));
    // 30 2E 02 15 <r in 21 bytes> 02 15 <s in 21 bytes>
    Bytes padded{0x30, 0x2E, 0x02, 0x15};
    // A 20-byte r gets one zero and a 19-byte r gets two, so the content has 21 bytes in either
    // case.
    padded.insert(padded.end(), 21 - r.size(), 0);
    padded.insert(padded.end(), r.begin(), r.end());
    padded.insert(padded.end(), {0x02, 0x15});
    padded.insert(padded.end(), 21 - s.size(), 0);
    padded.insert(padded.end(), s.begin(), s.end());
    EXPECT_EQ(Verify(pub, digest, padded, TN_DSA_SIGNATURE_DER), 1);

    // INTEGER contents taken verbatim.
    auto rawDer = [](const Bytes& rc, const Bytes& sc) {
        Bytes body = Tlv(0x02, rc), second = Tlv(0x02, sc);
        for (uint8_t b : second) body.push_back(b);
        return Tlv(0x30, body);
    };
    // s is given its correct minimal form, so that r is the only fault in both signatures below.
    Bytes sContent = s;
    if (sContent[0] & 0x80) sContent.insert(sContent.begin(), 0);
    int status = 0;
    Bytes needlessZero = r;
    // Two zeros, because a single one would be correct DER whenever r has its top bit set.
    needlessZero.insert(needlessZero.begin(), {0, 0});
    EXPECT_EQ(Verify(pub, digest, rawDer(needlessZero, sContent), TN_DSA_SIGNATURE_DER, &status), 0);
    EXPECT_EQ(status, TN_ERROR_INVALID_INPUT) << "non-minimal r";
    Bytes negative = r;
    // A set top bit without a zero in front makes the DER INTEGER negative.
    negative[0] |= 0x80;
    EXPECT_EQ(Verify(pub, digest, rawDer(negative, sContent), TN_DSA_SIGNATURE_DER, &status), 0);
    EXPECT_EQ(status, TN_ERROR_INVALID_INPUT) << "negative r";
}

TEST_F(DsaSignTest, ArgumentErrors)
{
    const dsaref::Key& key = SharedOpensslKey();
    TnKeyObject* pri = PrivateKeyFrom(key);
    TnKeyObject* pub = PublicKeyFrom(key);
    Bytes digest = Digest("abc");
    int status = 0;

    // The buffer size comes first from a null buffer.
    TnAlgorithmObject* signer = NewAlg(TnAlgorithmImplDSASign, TN_DSA_SIGNATURE_DER);
    uint32_t len = 0;
    // With a null buffer the call reports the largest DER size, 2 + 2 * (2 + 21) = 48, rather than
    // the length of a particular signature.
    EXPECT_EQ(TnSign(signer, pri, nullptr, 1, digest.data(), 20, nullptr, 0, &len), TN_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 48u);
    Bytes digest32(32, 1);
    unsigned char buf[64];
    // The buffer is large enough, so the 32-byte digest is what gets refused; DSA here takes the
    // 20 bytes of a SHA-1 digest.
    EXPECT_EQ(TnSign(signer, pri, nullptr, 1, digest32.data(), 32, buf, sizeof buf, &len),
              TN_ERROR_INVALID_INPUT_LENGTH);
    EXPECT_EQ(TnSign(signer, pri, nullptr, 256, digest.data(), 20, buf, sizeof buf, &len), TN_ERROR_INVALID_INPUT);
    EXPECT_EQ(TnSign(signer, pub, nullptr, 1, digest.data(), 20, buf, sizeof buf, &len), TN_ERROR_INVALID_KEY_OBJ);

    Bytes sig = Sign(pri, digest, TN_DSA_SIGNATURE_RAW);
    // A private key object is refused for verifying, although it contains the public values.
    EXPECT_EQ(Verify(pri, digest, sig, TN_DSA_SIGNATURE_RAW, &status), 0);
    EXPECT_EQ(status, TN_ERROR_INVALID_KEY_OBJ);
    Bytes longer = sig;
    // A 41-byte raw signature: the extra byte must be refused, not ignored.
    longer.push_back(0);
    Verify(pub, digest, longer, TN_DSA_SIGNATURE_RAW, &status);
    EXPECT_EQ(status, TN_ERROR_INVALID_INPUT_LENGTH);

    // Impl infos.
    TnAlgorithmObject* a = nullptr;
    // Neither the raw nor the DER format. The refusal has to come when the object is created,
    // before any key is involved.
    uint32_t format = 3;
    EXPECT_EQ(TnCreateAlgorithmObject(lib, TnAlgorithmImplDSASign, &format, &a), TN_ERROR_INVALID_ASSOCIATED_INFO);
    EXPECT_EQ(TnCreateAlgorithmObject(lib, TnAlgorithmImplDSAVerify, nullptr, &a), TN_ERROR_INVALID_ASSOCIATED_INFO);
    // Neither failed creation may leave an object behind, so there is nothing to add to the owned
    // list.
    EXPECT_EQ(a, nullptr);
}

TEST_F(DsaSignTest, SurrenderEventsAndCancel)
{
    const dsaref::Key& key = SharedOpensslKey();
    TnKeyObject* pri = PrivateKeyFrom(key);
    TnKeyObject* pub = PublicKeyFrom(key);
    Bytes digest = Digest("events");
    EventLog log;
    TnSurrenderInfo info = log.Info();
    // One object serves both operations, so the single callback set below sees the events of
    // signing and of verifying in one log.
    TnAlgorithmObject* signer = NewAlg(TnAlgorithmImplDSASignVerify, TN_DSA_SIGNATURE_DER);
    ASSERT_EQ(TnSetAlgorithmParam(signer, TnAlgorithmParamSurrenderCtx, &info), 0);
    unsigned char buf[64];
    uint32_t len = 0;
    ASSERT_EQ(TnSign(signer, pri, nullptr, 1, digest.data(), 20, buf, sizeof buf, &len), 0);
    int result = 0;
    // Takes len from the signing call, since the DER length varies from one signature to the next.
    ASSERT_EQ(TnVerifySignature(signer, pub, nullptr, 1, digest.data(), 20, buf, len, &result), 0);
    EXPECT_EQ(result, 1);
    std::vector<std::array<int, 3>> seen;
    for (const TnSurrenderEvent& e : log.events) seen.push_back({e.event, e.value, e.step});
    // Signing reports 0x102 and verifying 0x103, with steps 1 to 3 in order and the value 3 each
    // time.
    std::vector<std::array<int, 3>> expected{{0x102, 3, 1}, {0x102, 3, 2}, {0x102, 3, 3},
                                             {0x103, 3, 1}, {0x103, 3, 2}, {0x103, 3, 3}};
    EXPECT_EQ(seen, expected);

    // The callback compares cancelAt with the size of the log. Six events are already in it, so
    // without clearing the count would go on at 7 and never equal 2.
    log.events.clear();
    log.cancelAt = 2;
    // cancelValue was left at its default, so that is the status the signing call must return.
    EXPECT_EQ(TnSign(signer, pri, nullptr, 1, digest.data(), 20, buf, sizeof buf, &len), TN_ERROR_SURRENDER_CANCEL);
}

}  // namespace
}  // namespace dsatest

/*
 * Converts the byte-vector Key to OpenSSL EVP_PKEY objects and back, so that DSA keys, signatures
 * and DER encodings can be made and checked through OpenSSL 3's parameter interface. Sign, Verify
 * and EncodeDer start from Build; generated and decoded keys come back through Extract. An empty x
 * is what marks a key as public on both paths. Setup failures end in Fail, which throws, while a
 * rejected signature or a refused encoding is an ordinary result and leaves OpenSSL's error queue
 * empty. The hex, digest and temporary-file helpers at the end do not depend on the key code.
 */
#include "openssl_ref.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/dsa.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace dsaref {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
// Uses the clearing variant because a private x also passes through Bn.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Printing also empties OpenSSL's error queue, so the next failure does not repeat these entries.
[[noreturn]] void Fail(const char* what)
{
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
}

// Returns an empty vector when the key lacks the parameter, and a single zero byte when the value
// is zero, so the two cases stay distinct. The value 256 gives the two bytes 01 00.
Bytes BnBytes(const EVP_PKEY* k, const char* name)
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) {
        ERR_clear_error();
        return {};
    }
    Bn bn(raw);
    Bytes out(BN_num_bytes(bn.get()));
    BN_bn2bin(bn.get(), out.data());
    if (out.empty()) out.push_back(0);
    return out;
}

Key Extract(const EVP_PKEY* k, bool withPrivate)
{
    Key key;
    key.p = BnBytes(k, OSSL_PKEY_PARAM_FFC_P);
    key.q = BnBytes(k, OSSL_PKEY_PARAM_FFC_Q);
    key.g = BnBytes(k, OSSL_PKEY_PARAM_FFC_G);
    key.y = BnBytes(k, OSSL_PKEY_PARAM_PUB_KEY);
    if (withPrivate) key.x = BnBytes(k, OSSL_PKEY_PARAM_PRIV_KEY);
    return key;
}

// Without withKeys only p, q and g are loaded, which is enough for key generation. With it y is
// required, and x decides between a public key and a key pair.
Pkey Build(const Key& key, bool withKeys)
{
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    // The builder stores only pointers to the numbers, so they must live until
    // OSSL_PARAM_BLD_to_param has run. Growth of the vector moves the owners, not the BIGNUMs.
    std::vector<Bn> keep;
    auto push = [&](const char* name, const Bytes& v) {
        keep.emplace_back(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
        OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get());
    };
    push(OSSL_PKEY_PARAM_FFC_P, key.p);
    push(OSSL_PKEY_PARAM_FFC_Q, key.q);
    push(OSSL_PKEY_PARAM_FFC_G, key.g);
    int selection = EVP_PKEY_KEY_PARAMETERS;
    if (withKeys) {
        push(OSSL_PKEY_PARAM_PUB_KEY, key.y);
        selection = EVP_PKEY_PUBLIC_KEY;
        if (!key.x.empty()) {
            push(OSSL_PKEY_PARAM_PRIV_KEY, key.x);
            selection = EVP_PKEY_KEYPAIR;
        }
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* raw = nullptr;
    bool ok =
        ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 && EVP_PKEY_fromdata(ctx.get(), &raw, selection, params) == 1;
    // fromdata has copied the values by now. Freeing before the check keeps the array from leaking
    // when Fail throws.
    OSSL_PARAM_free(params);
    if (!ok) Fail("EVP_PKEY_fromdata");
    return Pkey(raw);
}

// Borrows params, of which only the domain values are used; the caller still owns it.
Key KeygenFrom(EVP_PKEY* params)
{
    Ctx kc(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!kc || EVP_PKEY_keygen_init(kc.get()) != 1 || EVP_PKEY_keygen(kc.get(), &raw) != 1) Fail("EVP_PKEY_keygen");
    Pkey key(raw);
    return Extract(key.get(), true);
}

}  // namespace

Key GenerateKey()
{
    Ctx pc(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* raw = nullptr;
    // The order is fixed: init comes first, then both sizes, then the generation that uses them.
    if (!pc || EVP_PKEY_paramgen_init(pc.get()) != 1 || EVP_PKEY_CTX_set_dsa_paramgen_bits(pc.get(), 1024) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pc.get(), 160) != 1 || EVP_PKEY_paramgen(pc.get(), &raw) != 1)
        Fail("EVP_PKEY_paramgen");
    Pkey params(raw);
    return KeygenFrom(params.get());
}

Key GenerateKeyWithParams(const Bytes& p, const Bytes& q, const Bytes& g)
{
    Key k{p, q, g, {}, {}};
    Pkey params = Build(k, false);
    return KeygenFrom(params.get());
}

Bytes Sign(const Key& key, const Bytes& digest)
{
    Pkey pk = Build(key, true);
    Ctx sc(EVP_PKEY_CTX_new_from_pkey(nullptr, pk.get(), nullptr));
    // The first EVP_PKEY_sign call, with a null buffer, only reports the largest possible size.
    size_t len = 0;
    if (!sc || EVP_PKEY_sign_init(sc.get()) != 1 ||
        EVP_PKEY_sign(sc.get(), nullptr, &len, digest.data(), digest.size()) != 1)
        Fail("EVP_PKEY_sign");
    Bytes sig(len);
    if (EVP_PKEY_sign(sc.get(), sig.data(), &len, digest.data(), digest.size()) != 1) Fail("EVP_PKEY_sign");
    // DER integers vary in length, so the real signature may be shorter than the bound. With a
    // 160-bit q the bound is 48 bytes, but r and s of 20 bytes each without a top bit need only
    // 46.
    sig.resize(len);
    return sig;
}

int Verify(const Key& key, const Bytes& digest, const Bytes& signature)
{
    Key pub = key;
    // Dropping x makes Build load a public key, so the check cannot lean on the private value.
    pub.x.clear();
    Pkey pk = Build(pub, true);
    Ctx vc(EVP_PKEY_CTX_new_from_pkey(nullptr, pk.get(), nullptr));
    if (!vc || EVP_PKEY_verify_init(vc.get()) != 1) Fail("EVP_PKEY_verify_init");
    int rc = EVP_PKEY_verify(vc.get(), signature.data(), signature.size(), digest.data(), digest.size());
    // A rejected signature may queue errors; clearing them keeps a later Fail from printing them.
    ERR_clear_error();
    return rc == 1 ? 1 : (rc == 0 ? 0 : -1);
}

Key ParseDer(const Bytes& der, bool isPrivate, bool* ok)
{
    *ok = false;
    EVP_PKEY* raw = nullptr;
    OSSL_DECODER_CTX* dctx =
        OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", isPrivate ? "PrivateKeyInfo" : "SubjectPublicKeyInfo", "DSA",
                                      isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    if (!dctx) Fail("OSSL_DECODER_CTX_new_for_pkey");
    const unsigned char* data = der.data();
    size_t len = der.size();
    int rc = OSSL_DECODER_from_data(dctx, &data, &len);
    OSSL_DECODER_CTX_free(dctx);
    ERR_clear_error();
    // The decoder lowers len by what it consumed, so a nonzero rest means trailing bytes, which
    // count as a refusal. A key may already exist then, and no owner holds it yet, hence the
    // explicit free.
    if (rc != 1 || !raw || len != 0) {
        EVP_PKEY_free(raw);
        return {};
    }
    Pkey key(raw);
    *ok = true;
    return Extract(key.get(), isPrivate);
}

Bytes EncodeDer(const Key& key, bool isPrivate)
{
    Pkey pk = Build(key, true);
    OSSL_ENCODER_CTX* ectx =
        OSSL_ENCODER_CTX_new_for_pkey(pk.get(), isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, "DER",
                                      isPrivate ? "PrivateKeyInfo" : "SubjectPublicKeyInfo", nullptr);
    // A null out makes the encoder allocate the buffer, which must go back through OPENSSL_free
    // once copied.
    unsigned char* out = nullptr;
    size_t len = 0;
    int rc = ectx ? OSSL_ENCODER_to_data(ectx, &out, &len) : 0;
    OSSL_ENCODER_CTX_free(ectx);
    if (rc != 1) Fail("OSSL_ENCODER_to_data");
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

Bytes Sha1(const Bytes& data)
{
    Bytes out(20);
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1) Fail("EVP_Digest");
    return out;
}

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // Holds the high digit of a byte until its partner arrives; -1 means none is waiting. For
    // "4f", 4 waits and 4 * 16 + 15 gives 79. Input needs an even number of hex digits.
    int pending = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\n') continue;
        // Setting bit 0x20 folds upper case to lower: 'F' (0x46) becomes 'f' (0x66), which gives
        // 15.
        int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        if (pending < 0) {
            pending = v;
        } else {
            out.push_back(static_cast<uint8_t>(pending * 16 + v));
            pending = -1;
        }
    }
    return out;
}

std::string ToHex(const Bytes& b)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

TempFile::TempFile(const Bytes& contents)
{
    // mkstemp writes the chosen name into this array, so it must be writable and is copied to
    // path_ only afterwards.
    char tmpl[] = "/tmp/toolkit_dsa_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp");
    path_ = tmpl;
    size_t done = 0;
    // write may accept fewer bytes than asked, so each round continues after those already
    // written.
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

TempFile::~TempFile()
{
    unlink(path_.c_str());
}

}  // namespace dsaref

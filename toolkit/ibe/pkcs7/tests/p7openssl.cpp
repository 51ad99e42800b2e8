/*
 * Supplies the tests with DSA signers and signed-data rewriting that rely on OpenSSL alone. One
 * process-wide DSA key is generated on first use, and each signer built from it carries a CA
 * certificate, a leaf certificate, the PEM texts and the raw key numbers. Finished signers are
 * cached under a lock, so repeated requests return the same object. The rewriting path parses a
 * signed message, shortens each signer's signature integers to minimal DER and encodes the whole
 * message again. Temporary files carry data to and from other programs by path.
 */
#include "p7openssl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace p7test {

namespace {

// BN_bn2bin writes big-endian bytes without leading zeros, so a number with a zero top byte comes
// out shorter than its nominal width. OpenSSL allocates bn because it starts null, hence the
// BN_free. A parameter the key lacks gives an empty vector.
OBytes BnBytes(const EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
    OBytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

std::string Pem(int (*write)(BIO*, void*), void* object)
{
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, object);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The memory BIO owns the bytes behind data, so they are copied out before BIO_free.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

// Domain parameters whose q starts with at least 0xE0, so that a fair share of signatures have r
// and s of 160 bits and the signed-data writer finds its 48-byte minimal DER signature quickly
// (with q just above 2^159 almost none do, and the writer falls back to the padded form, which
// OpenSSL refuses as not DER).
EVP_PKEY* ParamsWithHighQ()
{
    for (;;) {
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY* params = nullptr;
        EVP_PKEY_paramgen_init(pctx);
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024);
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160);
        EVP_PKEY_paramgen(pctx, &params);
        EVP_PKEY_CTX_free(pctx);
        if (!params) return nullptr;
        // A 160-bit q has its top bit set, so its first byte lies between 0x80 and 0xFF. The
        // accepted range 0xE0 to 0xFF is a quarter of that, so about four parameter generations
        // are needed on average.
        if (BnBytes(params, OSSL_PKEY_PARAM_FFC_Q)[0] >= 0xE0) return params;
        EVP_PKEY_free(params);
    }
}

// The static initialiser runs once, even with several threads. Callers borrow the key and must not
// free it. A null result is kept too, so a failed generation is not retried.
EVP_PKEY* SharedKey()
{
    static EVP_PKEY* key = [] {
        EVP_PKEY* params = ParamsWithHighQ();
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
        EVP_PKEY* k = nullptr;
        EVP_PKEY_keygen_init(kctx);
        EVP_PKEY_keygen(kctx, &k);
        EVP_PKEY_CTX_free(kctx);
        EVP_PKEY_free(params);
        return k;
    }();
    return key;
}

X509_NAME* Name(const std::string& commonName)
{
    X509_NAME* name = X509_NAME_new();
    // Length -1 takes the text up to its terminating zero; location -1 with set 0 appends the
    // entry as an RDN of its own.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    return name;
}

OBytes Der(X509* cert)
{
    int n = i2d_X509(cert, nullptr);
    OBytes out(n > 0 ? n : 0);
    // i2d_X509 advances the pointer it is given, so a separate p is passed and out.data() stays at
    // the start. The first call, with null, only measured the length.
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// Signs with the same key it certifies. That suits the self-signed CA and also the leaf
// certificates, because CA and signers share one key and differ only in names, serial and
// extensions. The caller owns the result.
X509* MakeCert(EVP_PKEY* key, long serial, const std::string& subject, const std::string& issuer,
               const std::vector<std::pair<int, const char*>>& extensions)
{
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means version 3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_NAME* s = Name(subject);
    X509_NAME* i = Name(issuer);
    X509_set_subject_name(cert, s);
    X509_set_issuer_name(cert, i);
    // The certificate took copies of both names, so the originals are released here.
    X509_NAME_free(s);
    X509_NAME_free(i);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const auto& e : extensions) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, e.first, e.second);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it.
    X509_sign(cert, key, EVP_sha1());
    return cert;
}

const char* const kCaName = "Test District CA";

DsaSigner Make(long serial, const std::string& commonName)
{
    DsaSigner s;
    EVP_PKEY* key = SharedKey();
    // Without a key the signer is returned with all fields empty, which a test can detect by an
    // empty certDer.
    if (!key) return s;
    X509* ca = MakeCert(key, 1, kCaName, kCaName,
                        {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
    s.caCertDer = Der(ca);
    X509_free(ca);
    X509* cert = MakeCert(key, serial, commonName, kCaName, {{NID_key_usage, "digitalSignature,nonRepudiation"}});
    s.certDer = Der(cert);
    s.certPem = Pem(reinterpret_cast<int (*)(BIO*, void*)>(PEM_write_bio_X509), cert);
    X509_free(cert);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    s.keyPem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
    s.p = BnBytes(key, OSSL_PKEY_PARAM_FFC_P);
    s.q = BnBytes(key, OSSL_PKEY_PARAM_FFC_Q);
    s.g = BnBytes(key, OSSL_PKEY_PARAM_FFC_G);
    s.y = BnBytes(key, OSSL_PKEY_PARAM_PUB_KEY);
    s.x = BnBytes(key, OSSL_PKEY_PARAM_PRIV_KEY);
    return s;
}

}  // namespace

// The cache is keyed by serial and name together, so one serial with two names gives two signers.
// The lock is held while a signer is made, so two threads cannot build the same one. Entries are
// never removed, which keeps the returned reference valid until process exit.
const DsaSigner& SharedSigner(long serial, const std::string& commonName)
{
    static std::mutex lock;
    static std::map<std::pair<long, std::string>, std::unique_ptr<DsaSigner>> made;
    std::lock_guard<std::mutex> guard(lock);
    auto& slot = made[{serial, commonName}];
    if (!slot) slot = std::make_unique<DsaSigner>(Make(serial, commonName));
    return *slot;
}

TempPath::TempPath(const OBytes& contents)
{
    // mkstemp replaces the X characters in place, so the name must be a writable array and not a
    // string literal.
    char name[] = "/tmp/p7testXXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
        if (!contents.empty() && write(fd, contents.data(), contents.size()) < 0) path_.clear();
        close(fd);
        path_ = name;
    }
}

TempPath::~TempPath()
{
    // An empty path means no file was created, so there is nothing to remove.
    if (!path_.empty()) unlink(path_.c_str());
}

OBytes ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector, the same as an empty file.
    return OBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

// Walks the INTEGERs after the two-byte SEQUENCE header, taking all lengths as single bytes. A
// leading zero goes only while the next byte has its top bit clear, since otherwise the number
// would turn negative: 02 15 00 7F.. becomes 02 14 7F.., while 02 15 00 80.. keeps its 21 bytes.
OBytes MinimalDsaSignature(const unsigned char* sig, int length)
{
    OBytes out;
    for (int pos = 2; pos + 2 <= length;) {
        int n = sig[pos + 1];
        const unsigned char* v = sig + pos + 2;
        int skip = 0;
        while (n - skip > 1 && v[skip] == 0 && !(v[skip + 1] & 0x80)) ++skip;
        out.push_back(0x02);
        out.push_back(static_cast<unsigned char>(n - skip));
        out.insert(out.end(), v + skip, v + n);
        pos += 2 + n;
    }
    // The size is taken before the header goes in, so it counts the two INTEGERs alone: at 21
    // bytes each that is 2 * 23 = 46, or 0x2E.
    out.insert(out.begin(), {0x30, static_cast<unsigned char>(out.size())});
    return out;
}

}  // namespace

OBytes WithMinimalDsaSignatures(const OBytes& signedDer)
{
    const unsigned char* p = signedDer.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(signedDer.size()));
    if (!p7) return {};
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
    // For a message type without signers the stack is null and its count is -1, so the loop does
    // not run.
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
        ASN1_OCTET_STRING* value = sk_PKCS7_SIGNER_INFO_value(signers, i)->enc_digest;
        OBytes minimal = MinimalDsaSignature(ASN1_STRING_get0_data(value), ASN1_STRING_length(value));
        ASN1_OCTET_STRING_set(value, minimal.data(), static_cast<int>(minimal.size()));
    }
    unsigned char* der = nullptr;
    // Encoding the whole structure again also corrects the enclosing lengths, which shrink with
    // the signatures.
    const int length = i2d_PKCS7(p7, &der);
    PKCS7_free(p7);
    OBytes rewritten(der, der + (length > 0 ? length : 0));
    OPENSSL_free(der);
    return rewritten;
}

}  // namespace p7test

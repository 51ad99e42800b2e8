/*
 * Builds DSA keys and DER-encoded X.509 certificates with OpenSSL for the tests to feed to the
 * toolkit. NewDsaKey makes a key pair over one shared parameter set, and MakeCert takes two such
 * keys, one to certify and one to sign with; the same key twice plus an empty issuer name gives a
 * self-signed certificate. The helpers append extensions to the unfinished certificate, so they
 * have to run before it is signed. Certificates leave as plain bytes, which keeps OpenSSL
 * certificate objects inside MakeCert.
 */
#include "certgen.h"

#include "ibe/district/distobj.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace certgen {

namespace {

// Returns the number as big-endian bytes without leading zeros, so the length can vary from key to
// key; a parameter the key lacks gives an empty vector.
Bytes BnBytes(const EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    // OpenSSL allocates the number because bn starts as null, so it is freed here.
    if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Takes OpenSSL's configuration syntax, where a leading "critical," sets the critical flag. An
// empty value leaves the extension out.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    if (value.empty()) return;
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // X509_add_ext stores a copy, appended at the end for -1, so the original is still ours to
    // free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Puts the bytes into the extension unparsed, which allows contents that the text syntax of
// AddExtension cannot express.
void AddRawExtension(X509* cert, const char* oid, bool critical, const Bytes& value)
{
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(octets, value.data(), static_cast<int>(value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, object, critical ? 1 : 0, octets);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(octets);
    ASN1_OBJECT_free(object);
}

std::string Base64(const Bytes& bytes)
{
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends: 5 bytes need 4 * 2 + 1 = 9, and the resize to n = 8 drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

Key::~Key()
{
    EVP_PKEY_free(pkey);
}

std::shared_ptr<Key> NewDsaKey()
{
    // Built once, on the first call, and kept for the life of the process.
    static EVP_PKEY* params = [] {
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        // The toolkit's own built-in set, so keys made here fit what requests carry.
        const TarnDsaSet set = TarnBuiltInDsaSet();
        BIGNUM* p = BN_bin2bn(set.p, static_cast<int>(set.pLength), nullptr);
        BIGNUM* q = BN_bin2bn(set.q, static_cast<int>(set.qLength), nullptr);
        BIGNUM* g = BN_bin2bn(set.g, static_cast<int>(set.gLength), nullptr);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_Q, q);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
        // The builder holds only pointers to p, q and g until this call copies them, so they must
        // not be freed earlier.
        OSSL_PARAM* list = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY* out = nullptr;
        EVP_PKEY_fromdata_init(ctx);
        EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_KEY_PARAMETERS, list);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(list);
        OSSL_PARAM_BLD_free(bld);
        BN_free(p);
        BN_free(q);
        BN_free(g);
        return out;
    }();
    auto key = std::make_shared<Key>();
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(params, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key->pkey);
    EVP_PKEY_CTX_free(kctx);
    key->p = BnBytes(key->pkey, OSSL_PKEY_PARAM_FFC_P);
    key->q = BnBytes(key->pkey, OSSL_PKEY_PARAM_FFC_Q);
    key->g = BnBytes(key->pkey, OSSL_PKEY_PARAM_FFC_G);
    key->y = BnBytes(key->pkey, OSSL_PKEY_PARAM_PUB_KEY);
    key->x = BnBytes(key->pkey, OSSL_PKEY_PARAM_PRIV_KEY);
    return key;
}

Bytes MakeCert(const CertProfile& profile, const Key& subjectKey, const Key& issuerKey)
{
    X509* cert = X509_new();
    // The encoded version counts from zero: 2 means v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), profile.serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), profile.notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(cert), profile.notAfterOffset);
    X509_NAME* subject = X509_NAME_new();
    // With a bare ASN.1 tag as type, OpenSSL stores the bytes unconverted under that tag.
    X509_NAME_add_entry_by_NID(subject, NID_commonName, profile.nameType,
                               reinterpret_cast<const unsigned char*>(profile.commonName.c_str()), -1, -1, 0);
    X509_set_subject_name(cert, subject);
    // Without an issuer name both pointers share one object; the comparison before the frees below
    // keeps it from being freed twice.
    X509_NAME* issuer = subject;
    if (!profile.issuerName.empty()) {
        issuer = X509_NAME_new();
        X509_NAME_add_entry_by_NID(issuer, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(profile.issuerName.c_str()), -1, -1, 0);
    }
    X509_set_issuer_name(cert, issuer);
    X509_set_pubkey(cert, subjectKey.pkey);
    AddExtension(cert, cert, NID_basic_constraints, profile.basicConstraints);
    if (!profile.basicConstraintsRaw.empty()) AddRawExtension(cert, "2.5.29.19", true, profile.basicConstraintsRaw);
    AddExtension(cert, cert, NID_key_usage, profile.keyUsage);
    if (!profile.keyUsageRaw.empty()) AddRawExtension(cert, "2.5.29.15", true, profile.keyUsageRaw);
    if (!profile.identityEncoding.empty()) {
        // The extension value is itself DER: a PrintableString holding the Base64 text, wrapped in
        // the extension's octet string.
        std::string text = Base64(profile.identityEncoding);
        ASN1_STRING* printable = ASN1_STRING_type_new(V_ASN1_PRINTABLESTRING);
        ASN1_STRING_set(printable, text.data(), static_cast<int>(text.size()));
        unsigned char* der = nullptr;
        int n = i2d_ASN1_PRINTABLESTRING(printable, &der);
        AddRawExtension(cert, "2.16.840.1.114334.3.1", false, Bytes(der, der + n));
        OPENSSL_free(der);
        ASN1_STRING_free(printable);
    }
    // The signature covers the names, dates, key and extensions, so nothing may change after this.
    X509_sign(cert, issuerKey.pkey, EVP_sha1());
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    Bytes out;
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
    if (issuer != subject) X509_NAME_free(issuer);
    X509_NAME_free(subject);
    X509_free(cert);
    return out;
}

std::string TempFile(const Bytes& bytes)
{
    // mkstemp overwrites the X characters in place, so this must be a writable array.
    char path[] = "/tmp/toolkit_cert_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    // A short write counts as failure too: the partial file is removed and the path comes back
    // empty.
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        close(fd);
        unlink(path);
        return {};
    }
    close(fd);
    return path;
}

}  // namespace certgen

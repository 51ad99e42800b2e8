/*
 * Makes the server's keys and certificates with OpenSSL, signs data as PKCS#7, and turns a user's
 * PKCS#10 request into a certificate. The TLS side uses P-256 and SHA-256, the district side DSA
 * and SHA-1. Certificates here start in NewCert, then get their names and extensions, and are
 * signed last, because the signature covers everything set before it. A failure of the library's
 * work throws through Check, while a request that does not fit the identity is turned down by
 * IssueUserCert with a reason and no value.
 */
#include "pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "der.h"

namespace krdistrict {

const char kIdentityExtensionOid[] = "2.16.840.1.114334.3.1";

namespace {

// Empties the thread's OpenSSL error queue before throwing, so that old entries are not taken for
// the result of a later, unrelated call.
void Check(bool ok, const char* what)
{
    if (!ok) {
        ERR_clear_error();
        throw std::runtime_error(std::string("district pki: ") + what);
    }
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* bio)
{
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied out while the BIO still
    // lives.
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}

BioPtr ReadBio(const std::string& text)
{
    // The BIO reads from text's memory without copying it, so text must outlive the returned
    // pointer.
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Appends one extension, written in OpenSSL's configuration syntax. The context lets a value be
// worked out from the certificates: "hash" needs the public key already set in cert, and "keyid"
// takes the key identifier from issuer. For a self-signed certificate both arguments are the same.
void AddExt(X509* cert, X509* issuer, int nid, const char* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

void SetSerial(X509* cert)
{
    Bytes r = RandomBytes(8);
    // The first byte ends up between 0x01 and 0x7F: 0x80 becomes 0x01 and 0xFE becomes 0x7F. The
    // serial is therefore positive, never zero, and exactly eight bytes long in DER.
    r[0] &= 0x7F;
    r[0] |= 0x01;
    BIGNUM* bn = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
}

// Gives back an unsigned certificate with serial, validity and public key; names, extensions and
// signature are the caller's part. The certificate takes its own reference to subjectKey, so the
// caller keeps its one.
X509Ptr NewCert(EVP_PKEY* subjectKey, time_t notBefore, time_t notAfter)
{
    X509Ptr cert(X509_new());
    Check(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    SetSerial(cert.get());
    Check(X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &notBefore) != nullptr &&
              X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, &notAfter) != nullptr,
          "validity");
    X509_set_pubkey(cert.get(), subjectKey);
    return cert;
}

// Takes over ctx and frees it whether or not the generation worked. The check comes after the free
// so that a throw does not leak it, and a null ctx ends there as a failure too.
PkeyPtr GenerateFrom(EVP_PKEY_CTX* ctx)
{
    EVP_PKEY* key = nullptr;
    bool ok = ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_keygen(ctx, &key) > 0;
    EVP_PKEY_CTX_free(ctx);
    Check(ok, "key generation");
    return PkeyPtr(key);
}

Bytes BnParam(EVP_PKEY* key, const char* name)
{
    BIGNUM* bn = nullptr;
    Check(EVP_PKEY_get_bn_param(key, name, &bn) == 1, "DSA number");
    // The number is written big-endian in as few bytes as it needs: a 160-bit q takes 20 bytes,
    // while a g with a zero top byte comes out shorter than p.
    Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

}  // namespace

std::string CertPem(X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    Check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher or passphrase is given, so the private key is written unencrypted.
    Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    return BioText(bio.get());
}

std::string ParamsPem(EVP_PKEY* params)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    Check(PEM_write_bio_Parameters(bio.get(), params) == 1, "parameters PEM");
    return BioText(bio.get());
}

// Text that holds no readable certificate gives a null pointer and not an exception; the two
// readers below do the same for keys and parameters.
X509Ptr CertFromPem(const std::string& pem)
{
    BioPtr bio = ReadBio(pem);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr KeyFromPem(const std::string& pem)
{
    BioPtr bio = ReadBio(pem);
    return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr ParamsFromPem(const std::string& pem)
{
    BioPtr bio = ReadBio(pem);
    return PkeyPtr(PEM_read_bio_Parameters(bio.get(), nullptr));
}

Bytes CertDer(X509* cert)
{
    unsigned char* der = nullptr;
    // With a null pointer to start from, i2d_X509 allocates the buffer itself, which is why it has
    // to go back through OPENSSL_free.
    int n = i2d_X509(cert, &der);
    Check(n > 0, "certificate DER");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

KeyAndCert MakeTlsAuthority(const std::string& name)
{
    KeyAndCert ca;
    ca.key.reset(EVP_EC_gen("P-256"));
    Check(ca.key != nullptr, "authority key");
    const time_t now = time(nullptr);
    // Dated a day back, so that a client whose clock is a little behind still accepts it.
    // IssueTlsServerCert does the same.
    ca.cert = NewCert(ca.key.get(), now - 86400, now + 10L * 365 * 86400);
    X509_NAME* subject = X509_get_subject_name(ca.cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(ca.cert.get(), subject);
    AddExt(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExt(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // The key identifier has to be in the authority's certificate before a server certificate is
    // issued, since the "keyid" extension there is copied from it.
    AddExt(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    Check(X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) > 0, "authority signature");
    return ca;
}

KeyAndCert IssueTlsServerCert(const KeyAndCert& ca, const std::string& host)
{
    KeyAndCert out;
    out.key.reset(EVP_EC_gen("P-256"));
    Check(out.key != nullptr, "server key");
    const time_t now = time(nullptr);
    out.cert = NewCert(out.key.get(), now - 86400, now + 365L * 86400);
    X509_NAME* subject = X509_get_subject_name(out.cert.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(out.cert.get(), X509_get_subject_name(ca.cert.get()));
    AddExt(out.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExt(out.cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature");
    AddExt(out.cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
    // TLS clients match the host against this extension, with "keys.example" entered as
    // "DNS:keys.example". The host must be a bare DNS name, because the value is read in extension
    // syntax.
    AddExt(out.cert.get(), ca.cert.get(), NID_subject_alt_name, ("DNS:" + host).c_str());
    AddExt(out.cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid");
    Check(X509_sign(out.cert.get(), ca.key.get(), EVP_sha256()) > 0, "server signature");
    return out;
}

PkeyPtr GenerateDsaParams()
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    // The sizes and digest must be set between init and paramgen. The chain stops at the first
    // step that fails, which leaves params null. The 160 bits of q match the length of a SHA-1
    // digest.
    bool ok = ctx && EVP_PKEY_paramgen_init(ctx) > 0 && EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, 1024) > 0 &&
              EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, 160) > 0 &&
              EVP_PKEY_CTX_set_dsa_paramgen_md(ctx, EVP_sha1()) > 0 && EVP_PKEY_paramgen(ctx, &params) > 0;
    PkeyPtr generated(params);
    // Keys made from freshly generated parameters go back to the generation's digest name, which
    // the freed context owned: the parameters are read back from their PEM (p, q and g only).
    PkeyPtr out = ok ? ParamsFromPem(ParamsPem(generated.get())) : nullptr;
    EVP_PKEY_CTX_free(ctx);
    Check(out != nullptr, "DSA parameters");
    return out;
}

// The new key shares p, q and g with params; only the private and public numbers are new.
PkeyPtr GenerateDsaKey(EVP_PKEY* params)
{
    return GenerateFrom(EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr));
}

DsaNumbers DsaNumbersOf(EVP_PKEY* key)
{
    return DsaNumbers{BnParam(key, OSSL_PKEY_PARAM_FFC_P), BnParam(key, OSSL_PKEY_PARAM_FFC_Q),
                      BnParam(key, OSSL_PKEY_PARAM_FFC_G)};
}

// Makes a fresh DSA key on the shared parameters and a certificate for it, signed by issuer or,
// when issuer is null, by the new key itself. With ca set it may sign certificates; otherwise it
// is limited to digital signatures and carries no basic constraints.
KeyAndCert MakeDistrictCert(EVP_PKEY* params, const std::string& commonName, const KeyAndCert* issuer, time_t notBefore,
                            time_t notAfter, bool ca)
{
    KeyAndCert out;
    out.key = GenerateDsaKey(params);
    out.cert = NewCert(out.key.get(), notBefore, notAfter);
    X509_NAME* subject = X509_get_subject_name(out.cert.get());
    // The name is stored as a T61String with an explicit length, so it need not end in a NUL.
    Check(X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_T61STRING,
                                     reinterpret_cast<const unsigned char*>(commonName.data()),
                                     static_cast<int>(commonName.size()), -1, 0) == 1,
          "district name");
    X509* issuerCert = issuer ? issuer->cert.get() : out.cert.get();
    EVP_PKEY* issuerKey = issuer ? issuer->key.get() : out.key.get();
    X509_set_issuer_name(out.cert.get(), X509_get_subject_name(issuerCert));
    if (ca) {
        AddExt(out.cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(out.cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExt(out.cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
    }
    Check(X509_sign(out.cert.get(), issuerKey, EVP_sha1()) > 0, "district signature");
    return out;
}

// Makes a second certificate for the same key and subject, self-signed whoever issued the first,
// that says CA:FALSE yet keeps the certificate-signing key usage. Only the basic constraints thus
// tell a verifier that it is no authority.
KeyAndCert WithoutAuthorityRights(const KeyAndCert& of, time_t notBefore, time_t notAfter)
{
    KeyAndCert out;
    // Both KeyAndCert values own the key afterwards; without the extra reference it would be freed
    // twice.
    Check(EVP_PKEY_up_ref(of.key.get()) == 1, "key reference");
    out.key.reset(of.key.get());
    out.cert = NewCert(out.key.get(), notBefore, notAfter);
    Check(X509_set_subject_name(out.cert.get(), X509_get_subject_name(of.cert.get())) == 1 &&
              X509_set_issuer_name(out.cert.get(), X509_get_subject_name(of.cert.get())) == 1,
          "names");
    AddExt(out.cert.get(), out.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExt(out.cert.get(), out.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    Check(X509_sign(out.cert.get(), out.key.get(), EVP_sha1()) > 0, "district signature");
    return out;
}

Bytes SignData(const Bytes& content, const KeyAndCert& signer, const std::vector<X509*>& certs, bool corrupt)
{
    // PKCS7_PARTIAL leaves the structure open, so that the signer can be added with SHA-1 in place
    // of the default digest; PKCS7_final then does the signing. PKCS7_BINARY keeps line ends in
    // the content as they are.
    const int flags = PKCS7_BINARY | PKCS7_NOSMIMECAP | PKCS7_PARTIAL;
    PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags);
    Check(p7 != nullptr, "signed data");
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> guard(p7, PKCS7_free);
    // This also puts the signer's own certificate into the structure; the loop below adds certs
    // beside it. The content itself is embedded, since no detached flag is set.
    Check(PKCS7_sign_add_signer(p7, signer.cert.get(), signer.key.get(), EVP_sha1(), flags) != nullptr, "signer");
    for (X509* c : certs) Check(PKCS7_add_certificate(p7, c) == 1, "certificate");
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    Check(PKCS7_final(p7, in.get(), PKCS7_BINARY) == 1, "signature");
    if (corrupt) {
        PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
        ASN1_OCTET_STRING* sig = si->enc_digest;
        // The signature's last byte is the low byte of s: changing it keeps the DER valid.
        Bytes value(ASN1_STRING_get0_data(sig), ASN1_STRING_get0_data(sig) + ASN1_STRING_length(sig));
        Check(value.size() > 8, "signature value");
        // XOR with a value that is not zero is sure to change the byte, for example 0x10 to 0x4A,
        // and the length stays the same. The result still parses but its signature no longer
        // verifies.
        value.back() ^= 0x5A;
        Check(ASN1_STRING_set(sig, value.data(), static_cast<int>(value.size())) == 1, "signature value");
    }
    unsigned char* der = nullptr;
    int n = i2d_PKCS7(p7, &der);
    Check(n > 0, "signed data DER");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

namespace {

// Returns false so that a caller can return its result directly, or follow it with a comma and
// std::nullopt. A null why is allowed.
bool Refuse(std::string* why, const char* text)
{
    if (why) *why = text;
    return false;
}

struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// The identity extension of the request: critical, a PrintableString of the Base64 encoding.
bool CheckIdentityExtension(X509_REQ* req, const Identity& identity, X509_EXTENSION** found, std::string* why)
{
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    if (!exts) return Refuse(why, "request has no extension request");
    ASN1_OBJECT* oid = OBJ_txt2obj(kIdentityExtensionOid, 1);
    X509_EXTENSION* match = nullptr;
    // Matches are counted to the end of the list, so a repeated identity extension is refused and
    // not settled by position. The count is tested before match is used, because match is null
    // when nothing was found.
    int count = 0;
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); ++i) {
        X509_EXTENSION* e = sk_X509_EXTENSION_value(exts, i);
        if (OBJ_cmp(X509_EXTENSION_get_object(e), oid) == 0) {
            match = e;
            ++count;
        }
    }
    ASN1_OBJECT_free(oid);
    bool ok = false;
    if (count != 1) {
        Refuse(why, "request does not carry exactly one identity extension");
    } else if (!X509_EXTENSION_get_critical(match)) {
        Refuse(why, "identity extension is not critical");
    } else {
        ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(match);
        const unsigned char* pos = ASN1_STRING_get0_data(value);
        const unsigned char* end = pos + ASN1_STRING_length(value);
        der::Element text;
        std::optional<Bytes> encoding;
        // One element has to fill the whole extension value: pos must have reached end after the
        // read.
        if (!der::Read(pos, end, &text) || pos != end || text.tag != der::kPrintableString) {
            Refuse(why, "identity extension is not one PrintableString");
        } else if (!(encoding = Base64Decode(text.text()))) {
            Refuse(why, "identity extension is not Base64");
        } else if (*encoding != identity.encoding) {
            Refuse(why, "identity extension names another identity");
        } else {
            *found = X509_EXTENSION_dup(match);
            ok = *found != nullptr;
        }
    }
    // match and the text read from it lie in this list, so it is freed last; *found is a separate
    // copy that the caller must free.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    return ok;
}

}  // namespace

std::optional<Bytes> IssueUserCert(const KeyAndCert& ca, const Bytes& requestDer, const Identity& identity,
                                   time_t notBefore, time_t notAfter, std::string* why)
{
    const unsigned char* p = requestDer.data();
    std::unique_ptr<X509_REQ, ReqFree> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(requestDer.size())));
    // d2i_X509_REQ moves p past what it read, so anything left after the request is refused.
    if (!req || p != requestDer.data() + requestDer.size()) return Refuse(why, "not a PKCS#10 request"), std::nullopt;
    const X509_ALGOR* alg = nullptr;
    X509_REQ_get0_signature(req.get(), nullptr, &alg);
    const ASN1_OBJECT* algOid = nullptr;
    X509_ALGOR_get0(&algOid, nullptr, nullptr, alg);
    if (OBJ_obj2nid(algOid) != NID_dsaWithSHA1)
        return Refuse(why, "request is not signed with DSA and SHA-1"), std::nullopt;
    EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
    if (!pub || !EVP_PKEY_is_a(pub, "DSA")) return Refuse(why, "request key is not DSA"), std::nullopt;
    // The signature shows that the sender holds the private key belonging to the key about to be
    // certified.
    if (X509_REQ_verify(req.get(), pub) != 1) return Refuse(why, "request signature does not verify"), std::nullopt;
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_entry_count(subject) != 1) return Refuse(why, "request subject is not one name"), std::nullopt;
    X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)) != NID_commonName)
        return Refuse(why, "request subject is not a common name"), std::nullopt;
    ASN1_STRING* cnValue = X509_NAME_ENTRY_get_data(cn);
    std::string cnText(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cnValue)),
                       static_cast<size_t>(ASN1_STRING_length(cnValue)));
    if (cnText != Lower(identity.address))
        return Refuse(why, "request common name is not the identity's address"), std::nullopt;
    X509_EXTENSION* idExt = nullptr;
    if (!CheckIdentityExtension(req.get(), identity, &idExt, why)) return std::nullopt;

    // Only the key, the subject and the identity extension come from the request. Validity and key
    // usage are set here, and other extensions asked for are not carried over.
    X509Ptr cert = NewCert(pub, notBefore, notAfter);
    X509_set_subject_name(cert.get(), subject);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get()));
    AddExt(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation");
    X509_add_ext(cert.get(), idExt, -1);
    X509_EXTENSION_free(idExt);
    Check(X509_sign(cert.get(), ca.key.get(), EVP_sha1()) > 0, "user certificate signature");
    return CertDer(cert.get());
}

}  // namespace krdistrict

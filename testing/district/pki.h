// The district's certificates through OpenSSL (test infrastructure only): the TLS authority and
// its server certificates, the DSA district authority with its parameter signer, user
// certificates issued from PKCS#10 requests, and the PKCS#7 signature over parameter sets.
#ifndef TESTING_DISTRICT_PKI_H
#define TESTING_DISTRICT_PKI_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity.h"
#include "util.h"

namespace krdistrict {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct KeyAndCert {
    PkeyPtr key;
    X509Ptr cert;
    bool ok() const { return key && cert; }
};

std::string CertPem(X509* cert);
std::string KeyPem(EVP_PKEY* key);  // PKCS#8, unencrypted: the state folder keeps it 0600
std::string ParamsPem(EVP_PKEY* params);
X509Ptr CertFromPem(const std::string& pem);
PkeyPtr KeyFromPem(const std::string& pem);
PkeyPtr ParamsFromPem(const std::string& pem);
Bytes CertDer(X509* cert);

// TLS: an ECDSA P-256 authority valid for ten years, and server certificates for one host name.
KeyAndCert MakeTlsAuthority(const std::string& name);
KeyAndCert IssueTlsServerCert(const KeyAndCert& ca, const std::string& host);

// DSA domain parameters of 1024 bits with a 160-bit subgroup (what the clients sign with).
PkeyPtr GenerateDsaParams();
PkeyPtr GenerateDsaKey(EVP_PKEY* params);
struct DsaNumbers {
    Bytes p, q, g;
};
DsaNumbers DsaNumbersOf(EVP_PKEY* key);

// District certificates: subject a single commonName held as a T61String, signed with DSA and
// SHA-1 by `issuer` (self-signed when null).
KeyAndCert MakeDistrictCert(EVP_PKEY* params, const std::string& commonName, const KeyAndCert* issuer, time_t notBefore,
                            time_t notAfter, bool ca);

// A certificate with the subject, key and key usage of the authority `of`, self-signed, that says
// it is no authority (basic constraints without CA): what `of` signed still verifies under it.
KeyAndCert WithoutAuthorityRights(const KeyAndCert& of, time_t notBefore, time_t notAfter);

// PKCS#7 signed data over `content` (id-data, content included, SHA-1 with DSA, signed
// attributes), carrying `certs`. `corrupt` spoils the signature value after signing.
Bytes SignData(const Bytes& content, const KeyAndCert& signer, const std::vector<X509*>& certs, bool corrupt);

// Issues a user certificate for a PKCS#10 request after checking it: DSA key, DSA with SHA-1
// signature that verifies, one commonName equal to the identity's address, and a critical
// identity extension whose PrintableString holds the Base64 of exactly this identity encoding.
std::optional<Bytes> IssueUserCert(const KeyAndCert& ca, const Bytes& requestDer, const Identity& identity,
                                   time_t notBefore, time_t notAfter, std::string* why);

// The identity extension's object identifier, 2.16.840.1.114334.3.1.
extern const char kIdentityExtensionOid[];

}  // namespace krdistrict

#endif  // TESTING_DISTRICT_PKI_H

// OpenSSL as the independent certificate authority of the certificate tests: DSA keys over one
// fixed 1024/160 parameter set and X.509 certificates with the extensions the toolkit reads.
#ifndef TOOLKIT_IBE_CERT_TESTS_CERTGEN_H
#define TOOLKIT_IBE_CERT_TESTS_CERTGEN_H

#include <openssl/evp.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace certgen {

using Bytes = std::vector<unsigned char>;

struct Key {
    EVP_PKEY* pkey = nullptr;
    Bytes p, q, g, y, x;
    ~Key();
};
std::shared_ptr<Key> NewDsaKey();

struct CertProfile {
    std::string commonName = "alice@example.com";
    int nameType = 0x0C;     // UTF8String; 0x14 T61String, 0x13 PrintableString
    std::string issuerName;  // empty: self-issued (subject name)
    long serial = 1;
    long notBeforeOffset = -86400;  // seconds from now
    long notAfterOffset = 365L * 86400;
    std::string keyUsage;          // e.g. "critical,digitalSignature"; empty: none
    Bytes keyUsageRaw;             // DER value of keyUsage written as is
    std::string basicConstraints;  // e.g. "critical,CA:TRUE,pathlen:1"; empty: none
    Bytes basicConstraintsRaw;     // DER value of basicConstraints written as is
    Bytes identityEncoding;        // carried as a PrintableString of its Base64 text when not empty
};

// Signs with issuerKey (dsa-with-SHA1); the issuer name is profile.issuerName as a UTF8String CN.
Bytes MakeCert(const CertProfile& profile, const Key& subjectKey, const Key& issuerKey);

// Writes bytes to a new temporary file and returns its path (removed by the caller).
std::string TempFile(const Bytes& bytes);

}  // namespace certgen

#endif  // TOOLKIT_IBE_CERT_TESTS_CERTGEN_H

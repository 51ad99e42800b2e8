// OpenSSL as an independent party in the PKCS#7 tests only: a DSA signer with a certificate, and
// the openssl program (argument vector, no shell) to make and check signed messages.
#ifndef IBE_PKCS7_TESTS_P7OPENSSL_H
#define IBE_PKCS7_TESTS_P7OPENSSL_H

#include <cstdint>
#include <string>
#include <vector>

namespace p7test {

using OBytes = std::vector<unsigned char>;

// A 1024/160 DSA key with a certificate issued by a test CA (dsa-with-SHA1, version 3, key usage).
// The CA certificate (basic constraints CA, key usage keyCertSign) uses the same key.
struct DsaSigner {
    OBytes certDer, caCertDer;
    std::string certPem, keyPem;
    OBytes p, q, g, y, x;  // unsigned big-endian
};
// Made once per process and serial; the key is shared by all signers of a process.
const DsaSigner& SharedSigner(long serial = 0x1234, const std::string& commonName = "alice@example.com");

// A temporary file removed with the object.
class TempPath {
public:
    explicit TempPath(const OBytes& contents);
    explicit TempPath(const std::string& contents) : TempPath(OBytes(contents.begin(), contents.end())) {}
    ~TempPath();
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

OBytes ReadFileBytes(const std::string& path);

// The signed data (a ContentInfo) with every DSA signature value re-encoded as minimal DER, the
// form OpenSSL 3 insists on: the signed-data writer pads r and s to 21 bytes each so that its
// length is known before signing. The signature value lies outside what is signed, so the
// rewrite leaves the signature itself as it was. Empty when the bytes are no signed data.
OBytes WithMinimalDsaSignatures(const OBytes& signedDer);

}  // namespace p7test

#endif  // IBE_PKCS7_TESTS_P7OPENSSL_H

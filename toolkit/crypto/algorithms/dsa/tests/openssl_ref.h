// OpenSSL as an independent reference for DSA in tests only: key and parameter generation,
// signing and verifying raw SHA-1 digests, and running the openssl command-line tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dsaref {

using Bytes = std::vector<uint8_t>;

// Unsigned big-endian values, minimal length (as the toolkit's MP context writes them).
struct Key {
    Bytes p, q, g, y, x;  // x empty for a public key
};

// A fresh 1024/160 key pair made by OpenSSL.
Key GenerateKey();
// A fresh key pair over the given domain parameters.
Key GenerateKeyWithParams(const Bytes& p, const Bytes& q, const Bytes& g);

// DER Dss-Sig-Value over a 20-byte digest; empty on failure.
Bytes Sign(const Key& key, const Bytes& digest);
// 1 verified, 0 not verified, -1 OpenSSL could not run the check (malformed input included).
int Verify(const Key& key, const Bytes& digest, const Bytes& signature);

// Reads a DER SubjectPublicKeyInfo or PrivateKeyInfo with OpenSSL's decoder and returns the key
// values it found; ok is false when OpenSSL refused the encoding.
Key ParseDer(const Bytes& der, bool isPrivate, bool* ok);
// DER SubjectPublicKeyInfo (pub) or PKCS#8 PrivateKeyInfo of a key, written by OpenSSL.
Bytes EncodeDer(const Key& key, bool isPrivate);

Bytes Sha1(const Bytes& data);
Bytes FromHex(const std::string& hex);  // spaces ignored
std::string ToHex(const Bytes& b);

// A temporary file that is removed when the object goes away.
class TempFile {
public:
    explicit TempFile(const Bytes& contents);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace dsaref

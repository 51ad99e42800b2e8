// User-bound data protection over AES-256-GCM; see platform/dpapi.h for the blob layout.
#include "platform/dpapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dpapi_memory.h"

namespace {

constexpr unsigned char kMagic[4] = {'K', 'R', 'D', 'P'};
constexpr unsigned char kVersion = 1;
constexpr size_t kMasterKeyLen = 32;
constexpr size_t kKeyIdLen = 8;
constexpr size_t kSaltLen = 16;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// magic, version, flags, reserved, key id, salt, nonce, description length
constexpr size_t kHeaderLen = 4 + 1 + 1 + 2 + kKeyIdLen + kSaltLen + kNonceLen + 4;
// With the lengths above, the offsets come to 8, 16, 32 and 44, and the description starts at 48.
// Stored blobs depend on these positions.
constexpr size_t kKeyIdOffset = 8;
constexpr size_t kSaltOffset = kKeyIdOffset + kKeyIdLen;
constexpr size_t kNonceOffset = kSaltOffset + kSaltLen;
constexpr size_t kDescLenOffset = kNonceOffset + kNonceLen;
// Each label ties the master key to one use, HKDF input here and the key id below. Both are used
// without their terminating null; changing either makes existing blobs unopenable.
constexpr char kKdfLabel[] = "KrDataProtection/1";
constexpr char kKeyIdLabel[] = "KrDataProtection/key-id";

// A bit outside these masks is refused with ERROR_INVALID_FLAGS. The machine-scope bit is tested
// earlier and gets ERROR_NOT_SUPPORTED instead.
constexpr DWORD kProtectFlags = CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_AUDIT;
constexpr DWORD kUnprotectFlags = kProtectFlags | CRYPTPROTECT_VERIFY_PROTECTION;

// Holds secret bytes and wipes them when it goes out of scope.
template <size_t N>
struct SecretBytes {
    std::array<unsigned char, N> bytes{};
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    unsigned char* data() { return bytes.data(); }
};

// Owns one cipher context. The pointer is null if allocation failed, so users test ctx before the
// first EVP call.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The ENOENT mapping carries meaning here: LoadMasterKey takes ERROR_PATH_NOT_FOUND as its signal
// to create a key, so no other kind of failure should be mapped to that code.
DWORD ErrnoToWin32(int e)
{
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Succeeds only when the file holds exactly len bytes. For a 32-byte key, a 5-byte file fails
// inside the loop at end of file, and a 33-byte file fails on the extra read below.
bool ReadExactly(int fd, unsigned char* out, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, out + got, len - got);
        // A signal can interrupt the read before any byte arrives; that is retried, not reported.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    // The file must hold the key and nothing else.
    unsigned char extra;
    ssize_t n;
    do {
        n = ::read(fd, &extra, 1);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

DWORD ReadMasterKey(const std::filesystem::path& file, unsigned char* key)
{
    // O_NOFOLLOW refuses a symbolic link as the last path component. The resulting errno maps to a
    // general failure, not to a missing file, so no key is created in its place.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return ErrnoToWin32(errno);
    bool ok = ReadExactly(fd, key, kMasterKeyLen);
    ::close(fd);
    if (!ok) {
        // A short or overlong file may already have filled part of the buffer.
        OPENSSL_cleanse(key, kMasterKeyLen);
        return ERROR_INVALID_DATA;
    }
    return ERROR_SUCCESS;
}

// Creates the key file without ever replacing one: the new key is written to a private temporary
// file and linked into place, so that two processes starting at once agree on the winner's key.
DWORD CreateMasterKey(const std::filesystem::path& folder, const std::filesystem::path& file)
{
    SecretBytes<kMasterKeyLen> fresh;
    if (RAND_priv_bytes(fresh.data(), kMasterKeyLen) != 1) return ERROR_INTERNAL_ERROR;
    std::string tmpl = (folder / "masterkey.XXXXXX").string();
    // mkostemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
    // The temporary file sits in the key's own folder because a hard link cannot cross file
    // systems.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return ErrnoToWin32(errno);
    ::fchmod(fd, 0600);
    size_t done = 0;
    DWORD result = ERROR_SUCCESS;
    while (done < kMasterKeyLen) {
        ssize_t n = ::write(fd, fresh.data() + done, kMasterKeyLen - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            result = ErrnoToWin32(n < 0 ? errno : ENOSPC);
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The data is flushed before the link below, so the final name does not appear ahead of the
    // key bytes it stands for.
    if (result == ERROR_SUCCESS && ::fsync(fd) != 0) result = ErrnoToWin32(errno);
    ::close(fd);
    // EEXIST counts as success: another process linked its key first and the caller reads that
    // one. Removing the temporary name afterwards leaves a linked key in place, since both names
    // refer to the same file.
    if (result == ERROR_SUCCESS && ::link(name.data(), file.c_str()) != 0 && errno != EEXIST) {
        result = ErrnoToWin32(errno);
    }
    ::unlink(name.data());
    return result;
}

// Reads the key, creates it if it is missing, then reads it again. The buffer must hold
// kMasterKeyLen bytes.
DWORD LoadMasterKey(unsigned char* key)
{
    std::filesystem::path data;
    DWORD err = platform::GetPlatformFolder(platform::PlatformArea::Data, &data);
    if (err != ERROR_SUCCESS) return err;
    std::filesystem::path folder = data / "protect";
    // Only the last folder level is created here; one that already exists is accepted.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoToWin32(errno);
    std::filesystem::path file = folder / "masterkey";
    err = ReadMasterKey(file, key);
    // Only a missing file leads on to creation. A damaged or unreadable key is returned as an
    // error, because a new key would make every earlier blob unopenable.
    if (err != ERROR_PATH_NOT_FOUND) return err;
    err = CreateMasterKey(folder, file);
    if (err != ERROR_SUCCESS) return err;
    // The file is read back instead of keeping the generated bytes, as another process may have
    // won the race in CreateMasterKey.
    return ReadMasterKey(file, key);
}

// The id is the first 8 bytes of SHA-256 over the label and the master key. It lets
// CryptUnprotectData recognise a blob made under another key before it decrypts anything.
void ComputeKeyId(const unsigned char* master, unsigned char* id)
{
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(md, kKeyIdLabel, sizeof kKeyIdLabel - 1) == 1 &&
              EVP_DigestUpdate(md, master, kMasterKeyLen) == 1 && EVP_DigestFinal_ex(md, digest, &len) == 1;
    EVP_MD_CTX_free(md);
    if (!ok) std::memset(digest, 0, sizeof digest);
    std::memcpy(id, digest, kKeyIdLen);
}

// key = HKDF-SHA256(ikm = master key, salt = the blob's salt,
//                   info = label || 0 | (1 || entropy))
bool DeriveKey(const unsigned char* master, const unsigned char* salt, const DATA_BLOB* entropy, unsigned char* key)
{
    std::vector<unsigned char> info(kKdfLabel, kKdfLabel + sizeof kKdfLabel - 1);
    bool hasEntropy = entropy && entropy->cbData > 0;
    // The marker byte keeps the two forms apart: no entropy gives the label and 0, while the
    // entropy bytes 70 77 00 give the label, 1, 70 77 00. A null blob and an empty one both count
    // as no entropy.
    info.push_back(hasEntropy ? 1 : 0);
    if (hasEntropy) info.insert(info.end(), entropy->pbData, entropy->pbData + entropy->cbData);

    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context keeps its own reference to the algorithm, so this one can be dropped at once.
    EVP_KDF_free(kdf);
    bool ok = false;
    if (kctx) {
        char digest[] = "SHA256";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(master), kMasterKeyLen),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), kSaltLen),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
            OSSL_PARAM_construct_end()};
        // The 32 is the AES-256 key length and must match the buffer both callers pass.
        ok = EVP_KDF_derive(kctx, key, 32, params) == 1;
        EVP_KDF_CTX_free(kctx);
    }
    // The info bytes contain the caller's entropy, so they are wiped as well.
    OPENSSL_cleanse(info.data(), info.size());
    return ok;
}

// Writes the low byte first whatever the host's byte order: 24 becomes 18 00 00 00 in hex.
void PutLe32(unsigned char* p, DWORD v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

DWORD GetLe32(const unsigned char* p)
{
    // Widening each byte to DWORD before shifting keeps a top byte of 0x80 or more out of the sign
    // bit of an int.
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

// A null descriptor passes, since entropy is optional; the callers test pDataIn for null
// themselves. Length 0 with null data passes too, but length 4 with null data does not.
bool BlobArgOk(const DATA_BLOB* b)
{
    return b == nullptr || b->cbData == 0 || b->pbData != nullptr;
}

BOOL Fail(DWORD err)
{
    SetLastError(err);
    return FALSE;
}

}  // namespace

// Builds header, description, ciphertext and tag in one buffer. The description is stored readable
// but is covered by the tag. A 12-character description and 5 data bytes give 48 + 24 + 5 + 16 =
// 93 bytes. pDataOut is written only on success.
BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy, PVOID,
                      CRYPTPROTECT_PROMPTSTRUCT*, DWORD dwFlags, DATA_BLOB* pDataOut)
{
    if (!pDataIn || !pDataOut || !BlobArgOk(pDataIn) || !BlobArgOk(pOptionalEntropy)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags & CRYPTPROTECT_LOCAL_MACHINE) return Fail(ERROR_NOT_SUPPORTED);
    if (dwFlags & ~kProtectFlags) return Fail(ERROR_INVALID_FLAGS);

    const size_t descChars = szDataDescr ? std::char_traits<char16_t>::length(szDataDescr) : 0;
    const size_t descBytes = descChars * 2;
    const size_t total = kHeaderLen + descBytes + pDataIn->cbData + kTagLen;
    // The blob length is handed back in a DWORD, so the whole blob has to fit in 32 bits.
    if (descBytes > 0xFFFFFFFFu - kHeaderLen - kTagLen || total > 0xFFFFFFFFu) return Fail(ERROR_INVALID_PARAMETER);

    SecretBytes<kMasterKeyLen> master;
    DWORD err = LoadMasterKey(master.data());
    if (err != ERROR_SUCCESS) return Fail(err);

    // The vector starts zeroed, which leaves the flags and reserved bytes 5 to 7 at 0, as
    // CryptUnprotectData requires.
    std::vector<unsigned char> header(kHeaderLen + descBytes);
    std::memcpy(header.data(), kMagic, 4);
    header[4] = kVersion;
    ComputeKeyId(master.data(), header.data() + kKeyIdOffset);
    // Salt and nonce lie side by side, so one call fills all 28 bytes. The fresh salt gives each
    // blob its own derived key.
    if (RAND_bytes(header.data() + kSaltOffset, kSaltLen + kNonceLen) != 1) return Fail(ERROR_INTERNAL_ERROR);
    PutLe32(header.data() + kDescLenOffset, static_cast<DWORD>(descBytes));
    for (size_t i = 0; i < descChars; ++i) {
        header[kHeaderLen + 2 * i] = static_cast<unsigned char>(szDataDescr[i]);
        header[kHeaderLen + 2 * i + 1] = static_cast<unsigned char>(szDataDescr[i] >> 8);
    }

    SecretBytes<32> key;
    if (!DeriveKey(master.data(), header.data() + kSaltOffset, pOptionalEntropy, key.data())) {
        return Fail(ERROR_INTERNAL_ERROR);
    }

    BYTE* out = static_cast<BYTE*>(platform_dpapi::AllocOutput(total));
    if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(out, header.data(), header.size());

    CipherCtx c;
    int len = 0;
    // The nonce length has to be set after the cipher is chosen and before the nonce is supplied,
    // hence two init calls. The update with a null output feeds the header and description as
    // authenticated data.
    bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), header.data() + kNonceOffset) == 1 &&
              EVP_EncryptUpdate(c.ctx, nullptr, &len, header.data(), static_cast<int>(header.size())) == 1;
    BYTE* ct = out + header.size();
    size_t done = 0;
    // EVP lengths are int: feed large records in slices.
    while (ok && done < pDataIn->cbData) {
        // Slices are at most 1 GiB, so 2.5 GiB takes three rounds. With no data the loop is
        // skipped and the tag still covers the header.
        int slice = static_cast<int>(std::min<size_t>(pDataIn->cbData - done, 1u << 30));
        ok = EVP_EncryptUpdate(c.ctx, ct + done, &len, pDataIn->pbData + done, slice) == 1 && len == slice;
        done += static_cast<size_t>(slice);
    }
    // GCM makes the tag available only after the final call. It fills the last 16 bytes of the
    // buffer.
    ok = ok && EVP_EncryptFinal_ex(c.ctx, ct + done, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + pDataIn->cbData) == 1;
    if (!ok) {
        platform_dpapi::FreeOutput(out, total);
        return Fail(ERROR_INTERNAL_ERROR);
    }
    pDataOut->pbData = out;
    pDataOut->cbData = static_cast<DWORD>(total);
    return TRUE;
}

// Checks the structure, then the key id, then the tag, and sets the outputs only after all of that
// and the allocations have succeeded.
BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy, PVOID,
                        CRYPTPROTECT_PROMPTSTRUCT*, DWORD dwFlags, DATA_BLOB* pDataOut)
{
    if (!pDataIn || !pDataOut || !BlobArgOk(pDataIn) || !BlobArgOk(pOptionalEntropy)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags & CRYPTPROTECT_LOCAL_MACHINE) return Fail(ERROR_NOT_SUPPORTED);
    if (dwFlags & ~kUnprotectFlags) return Fail(ERROR_INVALID_FLAGS);

    const BYTE* in = pDataIn->pbData;
    const size_t inLen = pDataIn->cbData;
    // The length test comes first so that every fixed header field can be read. It also stops an
    // empty input with a null pointer before memcmp.
    if (inLen < kHeaderLen + kTagLen || std::memcmp(in, kMagic, 4) != 0 || in[4] != kVersion || in[5] != 0 ||
        in[6] != 0 || in[7] != 0) {
        return Fail(ERROR_INVALID_DATA);
    }
    const size_t descBytes = GetLe32(in + kDescLenOffset);
    // This length is not authenticated yet, so it is bounded before use. The subtraction cannot
    // wrap after the check above. For a 93-byte blob the limit is 29; a value of 24 leaves 5 bytes
    // of ciphertext.
    if (descBytes % 2 != 0 || descBytes > inLen - kHeaderLen - kTagLen) return Fail(ERROR_INVALID_DATA);
    const size_t headerLen = kHeaderLen + descBytes;
    const size_t ctLen = inLen - headerLen - kTagLen;

    SecretBytes<kMasterKeyLen> master;
    DWORD err = LoadMasterKey(master.data());
    if (err != ERROR_SUCCESS) return Fail(err);
    unsigned char id[kKeyIdLen];
    ComputeKeyId(master.data(), id);
    if (CRYPTO_memcmp(id, in + kKeyIdOffset, kKeyIdLen) != 0) return Fail(ERROR_INVALID_DATA);

    SecretBytes<32> key;
    if (!DeriveKey(master.data(), in + kSaltOffset, pOptionalEntropy, key.data())) return Fail(ERROR_INTERNAL_ERROR);

    // An empty plaintext still gets a one-byte buffer, and the same size is used for wiping it on
    // failure.
    const size_t outAlloc = ctLen == 0 ? 1 : ctLen;
    BYTE* out = static_cast<BYTE*>(platform_dpapi::AllocOutput(outAlloc));
    if (!out) return Fail(ERROR_NOT_ENOUGH_MEMORY);

    CipherCtx c;
    int len = 0;
    unsigned char tag[kTagLen];
    std::memcpy(tag, in + headerLen + ctLen, kTagLen);
    bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), in + kNonceOffset) == 1 &&
              EVP_DecryptUpdate(c.ctx, nullptr, &len, in, static_cast<int>(headerLen)) == 1;
    size_t done = 0;
    while (ok && done < ctLen) {
        int slice = static_cast<int>(std::min<size_t>(ctLen - done, 1u << 30));
        ok = EVP_DecryptUpdate(c.ctx, out + done, &len, in + headerLen + done, slice) == 1 && len == slice;
        done += static_cast<size_t>(slice);
    }
    // The final call compares the tag, so it must be set first. Until then the decrypted bytes are
    // unverified. Wrong entropy derives another key and also ends here.
    ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
         EVP_DecryptFinal_ex(c.ctx, out + done, &len) == 1;
    if (!ok) {
        platform_dpapi::FreeOutput(out, outAlloc);
        return Fail(ERROR_INVALID_DATA);
    }

    // The description is decoded only once the tag has vouched for it. It is a second allocation
    // that the caller releases separately.
    if (ppszDataDescr) {
        const size_t chars = descBytes / 2;
        auto* desc = static_cast<char16_t*>(platform_dpapi::AllocOutput((chars + 1) * sizeof(char16_t)));
        if (!desc) {
            platform_dpapi::FreeOutput(out, outAlloc);
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        for (size_t i = 0; i < chars; ++i) {
            desc[i] = static_cast<char16_t>(in[kHeaderLen + 2 * i] | in[kHeaderLen + 2 * i + 1] << 8);
        }
        desc[chars] = u'\0';
        *ppszDataDescr = desc;
    }
    pDataOut->pbData = out;
    pDataOut->cbData = static_cast<DWORD>(ctLen);
    return TRUE;
}

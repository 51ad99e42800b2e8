// The readers of stored records: symmetric keys, the password file, pending request information,
// the older store's DSA key and keys with certificates. The first byte picks the reader. What a
// reader accepts is written again and must read back to the same fields.
#include <cstdint>
#include <cstring>
#include <vector>

#include "krfuzz.h"
#include "providers/arbitrary/arbstore.h"
#include "providers/storage/filestorage/filestore.h"
#include "providers/storage/filestorage/records.h"
#include "providers/storage/filestorage/win32store.h"
#include "tn/libctx.h"
#include "tn/memory.h"

namespace {

using Bytes = std::vector<unsigned char>;

void SymKey(TnLibCtx* lib, const unsigned char* data, uint32_t size)
{
    const unsigned char *id = nullptr, *key = nullptr;
    uint32_t idLength = 0, keyLength = 0, type = 0;
    if (TarnDecodeSymKeyData(lib, data, size, &id, &idLength, &key, &keyLength, &type) != 0) return;
    KR_FUZZ_CHECK(id >= data && id + idLength <= data + size && key >= data && key + keyLength == data + size);
    unsigned char* der = nullptr;
    uint32_t length = 0;
    KR_FUZZ_CHECK(TarnEncodeSymKeyDataAlloc(lib, type, id, idLength, key, keyLength, &der, &length) == 0);
    const unsigned char *id2 = nullptr, *key2 = nullptr;
    uint32_t idLength2 = 0, keyLength2 = 0, type2 = 0;
    KR_FUZZ_CHECK(TarnDecodeSymKeyData(lib, der, length, &id2, &idLength2, &key2, &keyLength2, &type2) == 0);
    KR_FUZZ_CHECK(type2 == type && Bytes(id, id + idLength) == Bytes(id2, id2 + idLength2) &&
                  Bytes(key, key + keyLength) == Bytes(key2, key2 + keyLength2));
    TnFree(lib, &der);
}

void PasswordInfo(TnLibCtx* lib, const unsigned char* data, uint32_t size)
{
    TarnPasswordInfo info{};
    if (TarnDecodePasswordInfo(lib, data, size, &info) != 0) return;
    unsigned char* der = nullptr;
    uint32_t length = 0;
    KR_FUZZ_CHECK(TarnBuildPasswordInfoAlloc(lib, info.digestAlgId, info.digestAlgIdLength, info.iterationCount,
                                             info.salt, info.saltLength, info.verifier, info.verifierLength, &der,
                                             &length) == 0);
    TarnPasswordInfo again{};
    KR_FUZZ_CHECK(TarnDecodePasswordInfo(lib, der, length, &again) == 0);
    KR_FUZZ_CHECK(again.saltLength == info.saltLength && !std::memcmp(again.salt, info.salt, info.saltLength) &&
                  !std::memcmp(again.verifier, info.verifier, 20) && again.iterationCount == info.iterationCount);
    TarnFreePasswordInfo(lib, &again);
    TarnFreePasswordInfo(lib, &info);
    TnFree(lib, &der);
}

void RequestInfo(TnLibCtx* lib, const unsigned char* data, uint32_t size)
{
    TnRequestInfo* record = nullptr;
    if (TarnDecodeRequestInfoAlloc(lib, data, size, &record) != 0) return;
    KR_FUZZ_CHECK(record->keyRequest <= 1 && record->storageType <= 0xFF);
    KR_FUZZ_CHECK((record->certRequest.data == nullptr) == (record->certRequest.len == 0));
    if (record->location) KR_FUZZ_CHECK(std::strlen(record->location) > 0);
    TnFree(lib, &record);
}

void Template(const unsigned char* data, uint32_t size, const ASN1_ITEM* item)
{
    void* value = TarnDecodeItemExact(data, size, item);
    if (!value) return;
    unsigned char* der = nullptr;
    int length = ASN1_item_i2d(static_cast<ASN1_VALUE*>(value), &der, item);
    KR_FUZZ_CHECK(length > 0);
    void* again = TarnDecodeItemExact(der, static_cast<uint32_t>(length), item);
    KR_FUZZ_CHECK(again != nullptr);
    unsigned char* der2 = nullptr;
    KR_FUZZ_CHECK(ASN1_item_i2d(static_cast<ASN1_VALUE*>(again), &der2, item) == length &&
                  std::memcmp(der, der2, static_cast<size_t>(length)) == 0);
    OPENSSL_free(der);
    OPENSSL_free(der2);
    ASN1_item_free(static_cast<ASN1_VALUE*>(value), item);
    ASN1_item_free(static_cast<ASN1_VALUE*>(again), item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 0x10000) return 0;
    TnLibCtx* lib = KrFuzzLib();
    const unsigned char* body = data + 1;
    uint32_t length = static_cast<uint32_t>(size - 1);
    switch (data[0] % 5) {
        case 0:
            SymKey(lib, body, length);
            break;
        case 1:
            PasswordInfo(lib, body, length);
            break;
        case 2:
            RequestInfo(lib, body, length);
            break;
        case 3:
            Template(body, length, ASN1_ITEM_rptr(Asn1ClientDSAPriKey));
            break;
        default:
            Template(body, length, ASN1_ITEM_rptr(Asn1KeyAndCert));
    }
    return 0;
}

// The readers of stored records: symmetric keys, the password file, pending request information,
// the older store's DSA key and keys with certificates. The first byte picks the reader. What a
// reader accepts is written again and must read back to the same fields. A sixth case builds an
// INTEGER of any width and sign from the input and stores it as a password file's iteration
// count and as a request record's flag or storage type: the records read only when the value is
// non-negative and fits 32 bits, and then read exactly that value.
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

// An accepted record is encoded again and decoded a second time, and the type, id and key from
// both passes must agree. Input that the decoder rejects ends the run quietly, since rejection is
// a valid result.
void SymKey(TnLibCtx* lib, const unsigned char* data, uint32_t size)
{
    const unsigned char *id = nullptr, *key = nullptr;
    uint32_t idLength = 0, keyLength = 0, type = 0;
    if (TarnDecodeSymKeyData(lib, data, size, &id, &idLength, &key, &keyLength, &type) != 0) return;
    // The decoder hands out pointers into the input instead of copies, so id and key must lie
    // inside data. The key has to end exactly at data + size, which means an accepted record
    // leaves no bytes over behind it.
    KR_FUZZ_CHECK(id >= data && id + idLength <= data + size && key >= data && key + keyLength == data + size);
    unsigned char* der = nullptr;
    uint32_t length = 0;
    KR_FUZZ_CHECK(TarnEncodeSymKeyDataAlloc(lib, type, id, idLength, key, keyLength, &der, &length) == 0);
    const unsigned char *id2 = nullptr, *key2 = nullptr;
    uint32_t idLength2 = 0, keyLength2 = 0, type2 = 0;
    KR_FUZZ_CHECK(TarnDecodeSymKeyData(lib, der, length, &id2, &idLength2, &key2, &keyLength2, &type2) == 0);
    // The fields are compared by content because the two passes point into different buffers. This
    // has to come before der is freed, as the second pass read from it.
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
    // The verifier comparison covers a fixed 20 bytes, the size of an HMAC-SHA1 result, and so
    // relies on an accepted record carrying at least that many. The salt lengths are compared
    // first, which keeps the memcmp of the salts within both buffers.
    KR_FUZZ_CHECK(again.saltLength == info.saltLength && !std::memcmp(again.salt, info.salt, info.saltLength) &&
                  !std::memcmp(again.verifier, info.verifier, 20) && again.iterationCount == info.iterationCount);
    TarnFreePasswordInfo(lib, &again);
    TarnFreePasswordInfo(lib, &info);
    TnFree(lib, &der);
}

// Checks rules that a decoded record must keep, without encoding it again. An absent certificate
// request is a null pointer with length zero, and an absent location is null, not an empty string.
void RequestInfo(TnLibCtx* lib, const unsigned char* data, uint32_t size)
{
    TnRequestInfo* record = nullptr;
    if (TarnDecodeRequestInfoAlloc(lib, data, size, &record) != 0) return;
    KR_FUZZ_CHECK(record->keyRequest <= 1 && record->storageType <= 0xFF);
    KR_FUZZ_CHECK((record->certRequest.data == nullptr) == (record->certRequest.len == 0));
    if (record->location) KR_FUZZ_CHECK(std::strlen(record->location) > 0);
    TnFree(lib, &record);
}

// Works for whichever ASN.1 type item describes, so it compares encodings instead of fields. The
// first encoding is held against a second one made from its own decoding, not against the input
// bytes.
void Template(const unsigned char* data, uint32_t size, const ASN1_ITEM* item)
{
    void* value = TarnDecodeItemExact(data, size, item);
    if (!value) return;
    unsigned char* der = nullptr;
    int length = ASN1_item_i2d(static_cast<ASN1_VALUE*>(value), &der, item);
    // A failed encoding gives zero or a negative length, which must be stopped here before the
    // casts to unsigned types below turn it into a huge size.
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

// A valid request record with the given INTEGER as its key-request flag or its storage type.
Bytes RequestInfoWith(const ASN1_INTEGER* value, bool asFlag)
{
    Asn1RequestInfo* info = Asn1RequestInfo_new();
    KR_FUZZ_CHECK(info);
    const unsigned char id[] = {1, 2, 3};
    // The time is a complete encoded element, not bare text: 0x0F counts the 15 characters that
    // follow, so changing the text's length means changing that byte too.
    const unsigned char time[] = {0x18, 0x0F, '2', '0', '2', '6', '0', '1', '0',
                                  '2',  '0',  '3', '0', '4', '0', '5', 'Z'};
    KR_FUZZ_CHECK(ASN1_OCTET_STRING_set(info->encodedId, id, sizeof id) == 1);
    KR_FUZZ_CHECK(TarnAsn1StringSetData(info->timeOfStore, time, sizeof time) == 1);
    ASN1_INTEGER** field = asFlag ? &info->ibeKeyRequest : &info->storageType;
    // The record owns its integer, so the old one is freed and a duplicate put in its place. The
    // caller keeps value, and freeing the record later releases just the copy.
    ASN1_INTEGER_free(*field);
    *field = ASN1_INTEGER_dup(value);
    unsigned char* der = nullptr;
    const int n = i2d_Asn1RequestInfo(info, &der);
    KR_FUZZ_CHECK(n > 0);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    Asn1RequestInfo_free(info);
    return out;
}

void Integers(TnLibCtx* lib, const unsigned char* data, uint32_t size)
{
    if (size < 1) return;
    // The first byte steers the case: bit 0 is the sign, bit 1 picks flag or storage type, and the
    // upper six bits give a width of 1 to 12 bytes. For example, 0x13 means negative, flag, and 1
    // + 4 % 12 = 5 bytes.
    const bool negative = data[0] & 1;
    const bool asFlag = data[0] & 2;
    const uint32_t width = 1u + (data[0] >> 2) % 12u;
    if (size < 1 + width) return;
    BIGNUM* bn = BN_bin2bn(data + 1, int(width), nullptr);
    KR_FUZZ_CHECK(bn);
    BN_set_negative(bn, negative);
    ASN1_INTEGER* value = BN_to_ASN1_INTEGER(bn, nullptr);
    KR_FUZZ_CHECK(value);
    // The sign is read back from the number because BN_set_negative leaves zero non-negative.
    // Width alone doesn't decide either: the five bytes 00 FF FF FF FF fit, while 01 00 00 00 00
    // needs 33 bits and does not.
    const bool fits = !BN_is_negative(bn) && BN_num_bits(bn) <= 32;
    const uint32_t expected = fits ? uint32_t(BN_get_word(bn)) : 0;
    uint32_t got = 0;
    KR_FUZZ_CHECK(TarnAsn1IntegerValue(value, &got) == fits);
    if (fits) KR_FUZZ_CHECK(got == expected);

    const unsigned char sha1[] = {0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00};
    const unsigned char salt[24] = {}, verifier[20] = {};
    unsigned char* der = nullptr;
    uint32_t length = 0;
    // Starts from a valid password file and then swaps just the iteration count, so that a
    // rejection can be put down to the integer alone.
    KR_FUZZ_CHECK(TarnBuildPasswordInfoAlloc(lib, sha1, sizeof sha1, 32000, salt, sizeof salt, verifier,
                                             sizeof verifier, &der, &length) == 0);
    // d2i moves the pointer it is given, so a copy is passed and der still marks the start of the
    // block for TnFree.
    const unsigned char* at = der;
    Asn1PasswordInfoFileContents* record = d2i_Asn1PasswordInfoFileContents(nullptr, &at, long(length));
    KR_FUZZ_CHECK(record);
    ASN1_INTEGER_free(record->iterationCount);
    record->iterationCount = ASN1_INTEGER_dup(value);
    unsigned char* changed = nullptr;
    const int changedLength = i2d_Asn1PasswordInfoFileContents(record, &changed);
    KR_FUZZ_CHECK(changedLength > 0);
    TarnPasswordInfo info{};
    const int status = TarnDecodePasswordInfo(lib, changed, uint32_t(changedLength), &info);
    KR_FUZZ_CHECK((status == 0) == fits);
    if (fits) KR_FUZZ_CHECK(info.iterationCount == expected);
    TarnFreePasswordInfo(lib, &info);
    OPENSSL_free(changed);
    Asn1PasswordInfoFileContents_free(record);
    TnFree(lib, &der);

    const Bytes request = RequestInfoWith(value, asFlag);
    TnRequestInfo* decoded = nullptr;
    const int requestStatus = TarnDecodeRequestInfoAlloc(lib, request.data(), uint32_t(request.size()), &decoded);
    KR_FUZZ_CHECK((requestStatus == 0) == fits);
    if (fits) {
        // Any non-zero flag reads as 1, while a storage type keeps its low byte. A value of 256
        // therefore gives keyRequest 1 but storageType 0.
        KR_FUZZ_CHECK(asFlag ? decoded->keyRequest == (expected != 0 ? 1u : 0u)
                             : decoded->storageType == (expected & 0xFFu));
    }
    TnFree(lib, &decoded);
    ASN1_INTEGER_free(value);
    BN_free(bn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte must exist before it is used as the selector, and the upper bound keeps the
    // narrowing to 32 bits lossless.
    if (size < 1 || size > 0x10000) return 0;
    TnLibCtx* lib = KrFuzzLib();
    const unsigned char* body = data + 1;
    uint32_t length = static_cast<uint32_t>(size - 1);
    switch (data[0] % 6) {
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
        case 5:
            Integers(lib, body, length);
            break;
        // Remainder 4 lands here: a first byte of 10 runs this reader, while 11 gives 5 and runs
        // Integers.
        default:
            Template(body, length, ASN1_ITEM_rptr(Asn1KeyAndCert));
    }
    return 0;
}

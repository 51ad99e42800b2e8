// Internal view of the encrypted-data types: PKCS#7 EncryptedData written and read as a stream of
// indefinite-length BER, the content key given by the caller or drawn at random by the writer.
#ifndef IBE_PKCS7_ENCRYPTED_INDEF_H
#define IBE_PKCS7_ENCRYPTED_INDEF_H

#include <cstdint>

#include "ibe/api/p7obj.h"
#include "providers/der/source/derhelp.h"
#include "tn/pkcs7.h"

// The reader's kind word: encrypted data with the reader flag.
#define TARN_P7_ENC_READER_KIND 0x4006u

// Fixed start of every message: ContentInfo, id-encryptedData, [0], EncryptedData, version 0,
// EncryptedContentInfo and id-data, each constructed element of indefinite length.
#define TARN_P7_ENC_PREFIX_LENGTH 33u
extern const unsigned char kTarnP7EncPrefix[TARN_P7_ENC_PREFIX_LENGTH];
// Five end-of-contents pairs close the encrypted content and the four elements around it.
#define TARN_P7_ENC_TRAILER_LENGTH 10u

// key source(object, random object, key buffer, key length)
typedef int (*TarnP7KeySource)(TnPkcs7Object* object, TnRandomObject* random, unsigned char* key, uint32_t length);

enum TarnP7EncState : uint32_t {
    kTarnEncCreated,
    kTarnEncInitialised,
    kTarnEncStreaming,  // writer
    kTarnEncPrefix,     // reader, from here
    kTarnEncAlgorithm,
    kTarnEncContentMarker,
    kTarnEncChunks,
    kTarnEncDecryptFinal,
    kTarnEncTrailer,
    kTarnEncDone,
    kTarnEncFinished,
};

struct TarnP7EncCtx {
    TnAlgorithmObject* cipher;  // owned
    unsigned char* algId;       // owned copy of the AlgorithmIdentifier written or read
    uint32_t algIdLength;
    TarnP7KeySource keySource;  // null once the caller gave the key
    TnParamFunction keyParam;
    TnKeyObject* key;             // owned
    unsigned char* specifiedKey;  // reader: the caller's key bytes (key material)
    uint32_t specifiedKeyLength;
    uint32_t keyBits;    // writer
    uint32_t blockSize;  // 1 for a stream cipher
    uint32_t finalFlag;
    uint32_t carried;  // writer: input bytes the cipher holds back
    const unsigned char* prefix;
    uint32_t prefixLength;
    uint32_t prefixMatched;  // reader
    uint32_t trailerCount;
    uint32_t state;
    uint32_t markerMatched;  // reader: bytes of 80 80 seen
    uint64_t chunkLeft;      // reader: ciphertext bytes left in the current OCTET STRING
    bool inChunk;            // reader
    TarnDerElement element;  // reader: the AlgorithmIdentifier, then each chunk header
    TnDerCoder* coders;      // reader: owned copy
    uint32_t coderCount;
};

inline TarnP7EncCtx* TarnP7EncCtxOf(const TnPkcs7Object* object)
{
    return static_cast<TarnP7EncCtx*>(object->typeCtx);
}
bool TarnP7IsEncWriter(const TnPkcs7Object* object);
bool TarnP7IsEncReader(const TnPkcs7Object* object);

// Parameters of the writer and reader, reached through TnPkcs7ParamEnvAES256CBC and
// TnPkcs7ParamSpecifiedSymKey.
int TarnP7EncSetCipher(TnPkcs7Object* object, TnAlgorithmObject* cipher, const unsigned char* algId,
                       uint32_t algIdLength, uint32_t blockSize, TnParamFunction keyParam, uint32_t keyBits);
int TarnP7EncSetKey(TnPkcs7Object* object, const unsigned char* key, uint32_t length);

// The operations of the two types.
int TarnP7EncIndefWriteInit(TnPkcs7Object* object, const TarnP7Support* support);
int TarnP7EncIndefWriteUpdate(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data,
                              uint32_t dataLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TarnP7EncIndefWriteFinal(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data,
                             uint32_t dataLength, unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TarnP7ReadEncIndefInit(TnPkcs7Object* object);
int TarnP7ReadEncIndefUpdate(TnPkcs7Object* object, const unsigned char* data, uint32_t dataLength, uint32_t* consumed,
                             unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TarnP7ReadEncIndefFinal(TnPkcs7Object* object, const unsigned char* data, uint32_t dataLength, uint32_t* consumed,
                            unsigned char* output, uint32_t outputSize, uint32_t* outLength);

// Key sources: random bytes (writer); always TN_ERROR_NO_KEY (reader without a given key).
int TarnP7RandomDeriveSymKey(TnPkcs7Object* object, TnRandomObject* random, unsigned char* key, uint32_t length);
int TarnP7DeriveSymKeyError(TnPkcs7Object* object, TnRandomObject* random, unsigned char* key, uint32_t length);

#endif  // IBE_PKCS7_ENCRYPTED_INDEF_H

// PKCS#7 (RFC 2315) ContentInfo structures as streams: one object kind whose behaviour comes from
// the content type's Impl (data, signed, enveloped, digested), with definite-length DER written in
// one pass and read from input arriving in pieces of any size.
//
// Writers know every length before their first output byte: announce the content length with
// TnPkcs7ParamDataLen / TnPkcs7ParamDataLen64 before the first Update, or hand the whole content
// to one Final. Every write and read call follows the two-call sizing rule (tn/object.h): an
// output that is null or too small gives TN_ERROR_BUFFER_TOO_SMALL with the size needed in the
// output length and changes nothing. Readers report in *consumed how many input bytes they took;
// the caller gives the rest again. All functions log their failures under "ibe/api/p7obj" or the
// content type's own source.
#ifndef TN_PKCS7_H
#define TN_PKCS7_H

#include <cstdint>

#include "tn/certvfy.h"
#include "tn/der.h"
#include "tn/identity.h"
#include "tn/idlist.h"
#include "tn/object.h"
#include "tn/time.h"

struct TnPkcs7Object;

// Content-type numbers: the last arc n of 1.2.840.113549.1.7.n.
#define TN_P7_DATA 1
#define TN_P7_SIGNED_DATA 2
#define TN_P7_ENVELOPED_DATA 3
#define TN_P7_DIGESTED_DATA 5
#define TN_P7_ENCRYPTED_DATA 6

// Creates a PKCS#7 object and runs impl(&object, info, 416). A failing Impl destroys the object
// and its status is returned; with no Impl an empty object is made. TN_ERROR_INVALID_LIB_CTX for
// a null or wrong library context.
int TnCreatePkcs7Object(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnPkcs7Object** outObject);
// Drops one reference and clears *object. Null accepted; another kind: TN_ERROR_INVALID_P7_OBJ.
int TnDestroyPkcs7Object(TnPkcs7Object** object);
// param(object, info, 416) / param(object, out, 417) (the get form clears the out slot first).
// TN_ERROR_NULL_ARG for null arguments, TN_ERROR_INVALID_P7_OBJ for another kind.
int TnSetPkcs7Param(TnPkcs7Object* object, TnParamFunction param, void* info);
int TnGetPkcs7Param(TnPkcs7Object* object, TnParamFunction param, void* out);

// Writing. The support objects may be null: the library context's defaults are taken
// (TN_ERROR_INVALID_POLICY_CTX, _STORAGE_CTX, _TRANSPORT_CTX, TN_ERROR_INVALID_RANDOM_OBJ for a
// wrong kind). Update and Final in the created or finished state do nothing for empty input and
// give TN_ERROR_INVALID_CALL_ORDER otherwise; input beyond the announced length gives
// TN_ERROR_INVALID_INPUT_LENGTH; a Final whose input does not complete the announced length too.
int TnPkcs7WriteInit(TnPkcs7Object* object, void* policy, void* storage, void* transport, TnRandomObject* random);
int TnPkcs7WriteUpdate(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data, uint32_t dataLength,
                       unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TnPkcs7WriteFinal(TnPkcs7Object* object, TnRandomObject* random, const unsigned char* data, uint32_t dataLength,
                      unsigned char* output, uint32_t outputSize, uint32_t* outLength);

// Reading. Input past the parsed content length gives TN_ERROR_INVALID_INPUT_LENGTH and consumes
// nothing of it; Final needs exactly the rest of the content. A ContentInfo of another type or
// not a ContentInfo at all gives TN_ERROR_INVALID_ENCODING.
int TnPkcs7ReadInit(TnPkcs7Object* object);
int TnPkcs7ReadUpdate(TnPkcs7Object* object, const unsigned char* data, uint32_t dataLength, uint32_t* consumed,
                      unsigned char* output, uint32_t outputSize, uint32_t* outLength);
int TnPkcs7ReadFinal(TnPkcs7Object* object, const unsigned char* data, uint32_t dataLength, uint32_t* consumed,
                     unsigned char* output, uint32_t outputSize, uint32_t* outLength);

// Total output length of an initialised writer whose content length is announced: fixes the
// lengths (the writer's first Update then emits the prefix). impl must be
// TnGetOutputLen64ImplPkcs7; TN_ERROR_GET_INFO_UNAVAILABLE after the first Update or without an
// announced length.
typedef int (*TnOutputLen64Impl)(void* object, uint64_t* outLength, int code);
#define TN_CODE_OUTPUT_LEN64 897
int TnGetTotalOutputLen64(TnLibCtx* libCtx, TnOutputLen64Impl impl, void* object, uint64_t* outLength);
int TnGetOutputLen64ImplPkcs7(void* object, uint64_t* outLength, int code);

// Verifies every signer of a finished signed-data reader. *verified is 1 only when there is at
// least one signer and every signer passed (signature, attributes, certificate chain); each
// failed test is recorded with its reason in the verify-failure list. A status is returned only
// when the verification itself could not run. Support objects may be null (library defaults).
int TnPkcs7VerifyAll(TnPkcs7Object* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
                     void* verifyArg, void* verifyFailList, int* verified);

// ---- parameters shared by all writers ----

// Set only: info points to a uint32_t content length. Only on a writer before its first Update,
// only once.
int TnPkcs7ParamDataLen(void* object, void* info, int code);
// Set only: info points to a uint64_t content length.
int TnPkcs7ParamDataLen64(void* object, void* info, int code);
// Set: info is a TnPkcs7NestedContent: the writer of the inner content (the caller keeps
// ownership). Get: *(TnPkcs7NestedContent**)out points to the object's own pair.
struct TnPkcs7NestedContent {
    uint32_t contentType;
    TnPkcs7Object* object;
};
int TnPkcs7ParamNestedContent(void* object, void* info, int code);
// Set: info is a TnSurrenderInfo (progress and cancel), handed on to algorithm and key objects.
int TnPkcs7ParamSurrenderCallback(void* object, void* info, int code);

// ---- content types ----

// Reader info of every reader Impl (all fields optional; the library context's lists and MP
// context are taken for missing ones: TN_ERROR_NO_DER_CODERS, TN_ERROR_NO_SCHEMA_DECODERS,
// TN_ERROR_NO_MATH_LIBRARY). The content-type coders are appended to the coder list.
struct TnPkcs7ReadInfo {
    TnDerCoder* coders;
    uint32_t coderCount;
    void** schemaDecoders;
    uint32_t schemaDecoderCount;
    TnMpIntCtx* mpCtx;
};

// Plain data (info must be null).
int TnPkcs7ImplWriteData(void* handleAddress, void* info, int code);
int TnPkcs7ImplReadData(void* handleAddress, void* info, int code);

// Signed data: DSA over SHA-1 with authenticated attributes (info must be null).
int TnPkcs7ImplWriteSignedDSA(void* handleAddress, void* info, int code);
// Info: TnPkcs7ReadInfo or null.
int TnPkcs7ImplReadSignedData(void* handleAddress, void* info, int code);
// Digested data (reader only). Info: TnPkcs7ReadInfo or null (only the coder list is used). The
// stored digest is compared with the digest of the content when the content ends: a mismatch
// gives TN_ERROR_INVALID_ENCODING.
int TnPkcs7ImplReadDigestedData(void* handleAddress, void* info, int code);

// Enveloped data: the content key wrapped for each recipient's identity, the content encrypted
// with AES-128 or triple DES in CBC mode with PKCS #5 completion. The writer's info must be null;
// the reader's is a TnPkcs7ReadInfo or null (identity-schema decoders and MP context needed).
int TnPkcs7ImplWriteEnvelopeIBEChoose(void* handleAddress, void* info, int code);
int TnPkcs7ImplReadEnvelopedData(void* handleAddress, void* info, int code);

// Content-type coders: code 801 with a TnDerCoderDecodeInfo of input kind 812 whose decoded
// field points to a TnPkcs7TypeOid, and the address of an empty reader handle as object: when the
// OID is the coder's content type, the reader of that type is created into the handle. Anything
// else gives TN_ERROR_UNKNOWN_BER, which sends the caller on to the next coder.
#define TN_DER_INPUT_P7_CONTENT_TYPE 812
struct TnPkcs7TypeOid {
    const unsigned char* oid;  // content octets
    uint32_t oidLength;
    TnPkcs7Object* parent;  // the reader asking; its lists and MP context are handed on
};
int TnDerCoderPkcs7Data(void* coderInfo, void* object, int code);
int TnDerCoderPkcs7SignedData(void* coderInfo, void* object, int code);
int TnDerCoderPkcs7DigestedData(void* coderInfo, void* object, int code);
int TnDerCoderPkcs7EnvelopedData(void* coderInfo, void* object, int code);

// ---- enveloped data ----

// Set only, on an enveloped writer before Init: the content cipher. Info: the random object for
// the IV or null (the library's). A second setting gives TN_ERROR_INVALID_P7_OBJ. Every message
// gets a fresh content key and IV at Init.
int TnPkcs7ParamEnv3DESCBC(void* object, void* info, int code);
int TnPkcs7ParamEnvAES128CBC(void* object, void* info, int code);
// Writer, set: the recipients as a TnIdentityList (copied; once, before Init). Writer get: its
// list. Reader get (*(TnIdentityList**)out, owned by the reader): the recipients found in the
// message, once it waits for the recipient choice (TN_ERROR_INVALID_CALL_ORDER before).
int TnPkcs7ParamRecipientList(void* object, void* info, int code);
// Writer, set: the recipients and cipher kind of a recipient-info list (nothing else may be set).
// Reader, get on a finished reader: a recipient-info list of all recipients, the chosen one with
// the clear content key (owned by the reader).
int TnPkcs7ParamRecipientInfoList(void* object, void* info, int code);
// Set only, on a reader waiting for the recipient choice: chooses the recipient at an index and
// obtains its private key through key acquisition.
struct TnPkcs7RecipientIndex {
    uint32_t index;
    void* policy;
    void* storage;
    void* transport;
};
int TnPkcs7ParamRecipientIndex(void* object, void* info, int code);

// Splits a DER EnvelopedData (a ContentInfo of type 3) into its parts, so that a caller who
// already knows the content key can decrypt without a recipient's private key. The list must be
// an empty identity list: it receives one identity per recipient info (TN_ERROR_INVALID_ID_LIST_OBJ
// otherwise). The AlgorithmIdentifier (whole element) and the encrypted content (the contents of
// the [0] primitive element) are returned as pointers into der. Null decoders: the library
// context's (TN_ERROR_NO_SCHEMA_DECODERS when none). A wrong tag, content type or an empty
// recipient set gives TN_ERROR_INVALID_INPUT, an element longer than the bytes left
// TN_ERROR_INVALID_INPUT_LENGTH; null arguments TN_ERROR_NULL_ARG. A null libCtx takes the list's.
int TnGetPkcs7EnvelopedDataElements(TnLibCtx* libCtx, const unsigned char* der, uint32_t derLength,
                                    TnSchemaDecoder* decoders, uint32_t decoderCount, uint32_t* outInnerType,
                                    TnIdentityList* list, const unsigned char** outAlgId, uint32_t* outAlgIdLength,
                                    const unsigned char** outContent, uint32_t* outContentLength);

// Set only, on an enveloped writer (before Init, after the cipher) or an encrypted-data writer:
// AES-256 in CBC mode with PKCS #5 completion. Info: the random object for the IV or null (the
// library's). A second choice gives TN_ERROR_INVALID_P7_OBJ.
int TnPkcs7ParamEnvAES256CBC(void* object, void* info, int code);
// Set only: the content key as a TnItem (bytes copied). On a writer: after the cipher, before
// Init, once, of the cipher's key length (TN_ERROR_INVALID_ASSOCIATED_INFO otherwise); without it
// each writer draws a random key. On an encrypted-data reader: the key that decrypts, before the
// reader reaches the algorithm identifier.
int TnPkcs7ParamSpecifiedSymKey(void* object, void* info, int code);

// ---- encrypted data ----

// PKCS#7 EncryptedData as indefinite-length BER, written and read as a stream without knowing the
// content length: the fixed 33-byte start (ContentInfo, id-encryptedData, [0], EncryptedData,
// version 0, EncryptedContentInfo, id-data), the AlgorithmIdentifier, 80 80, one OCTET STRING of
// ciphertext per call that releases any, then ten zero bytes. The writer needs
// TnPkcs7ParamEnvAES256CBC (info must be null); its key is drawn at random unless
// TnPkcs7ParamSpecifiedSymKey gives it. The reader's info is a TnDerCoderList or null (the library
// context's coders; TN_ERROR_NO_DER_CODERS when none); without a given key it fails with
// TN_ERROR_NO_KEY when it reaches the algorithm identifier. Bytes after the trailer are not
// consumed; a read-final that ends before the trailer gives TN_ERROR_INVALID_INPUT.
int TnPkcs7ImplWriteEncryptedIndef(void* handleAddress, void* info, int code);
int TnPkcs7ImplReadEncryptedIndef(void* handleAddress, void* info, int code);

// ---- signed data ----

// Set only, on a signed writer before Init: adds a signer with its DSA private key (a reference is
// taken), its certificate object (the DER is copied) and optionally its identity (copied).
// TN_ERROR_INVALID_ASSOCIATED_INFO for a key without a DSA private key or a missing certificate.
struct TnPkcs7SignerInfoInput {
    TnKeyObject* privateKey;
    TnCertObject* certificate;
    TnIdentityObject* identity;  // or null
};
int TnPkcs7ParamSignerInfo(void* object, void* info, int code);
// Set only, on a signed writer before Init: adds a signer given by its identity (copied). Its DSA
// signing key and certificate are obtained at Init through key acquisition (the key store, else
// the key server), which may answer for example TN_ERROR_DOWNLOAD_PENDING.
int TnPkcs7ParamSignerId(void* object, void* info, int code);

// Get only, on a finished signed reader: the signing time of the first signer into the caller's
// TnTime (all zero when the signer has no signing-time attribute). TN_ERROR_GET_INFO_UNAVAILABLE
// before Final or without signers.
int TnPkcs7ParamSigningTime(void* object, void* out, int code);
// Get only, on a finished signed reader: *(TnIdentityList**)out, the identities of the signers as
// their certificates carry them (a signer whose certificate carries none is left out); owned by
// the reader. TN_ERROR_GET_INFO_UNAVAILABLE before Final.
int TnPkcs7ParamSignerList(void* object, void* out, int code);
// Get only, on a finished signed reader: *(uint64_t*)out (as wide as the pointer the get clears
// first) is 1 when the content read is what its signers
// signed, 0 when it is not: every signer's message-digest attribute holds the digest of the
// content, its content-type attribute the content's type, its digest algorithm is the one the
// message announces, and its signature over the attributes verifies with the key of the
// certificate the message carries for it. A message without signers gives 0. This is integrity
// only: whether a signer is trusted is the question of TnPkcs7VerifyAll, and nothing here reaches
// storage or the network. TN_ERROR_GET_INFO_UNAVAILABLE before Final.
int TnPkcs7ParamContentIntact(void* object, void* out, int code);

// The verify-failure reasons that signed-data verification records are those of tn/certvfy.h.

#endif  // TN_PKCS7_H

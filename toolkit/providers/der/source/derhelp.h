// The DER layer under every toolkit format: one tag-and-length header read or written, the size of
// a length field, and a collector that assembles one complete element from input arriving in
// pieces. Also the toolkit's own ASN.1 value types that plug into OpenSSL's template engine.
#ifndef PROVIDERS_DER_SOURCE_DERHELP_H
#define PROVIDERS_DER_SOURCE_DERHELP_H

#include <openssl/asn1t.h>

#include <cstdint>

#include "tn/object.h"

// Default cap on the content length of one collected element. Real parameters, keys and
// certificates are a few kilobytes; the cap only stops outside input from announcing an element
// that would make the collector allocate without bound.
#define TARN_DER_DEFAULT_MAX_ELEMENT (64ull * 1024 * 1024)

// Element collector, owned by the caller and reused element after element. The buffer is
// allocated through the library context and freed by the caller (TnFree).
struct TarnDerElement {
    unsigned char* buffer;   // header, then contents
    uint32_t capacity;       // bytes allocated
    uint32_t collected;      // bytes collected so far
    uint64_t contentLength;  // from the decoded header
    uint64_t totalSize;      // header size, plus the content length when contents are collected
    uint64_t outerLength;    // header of an enclosing element, recorded once when asked for
    uint32_t outerTag;
    uint32_t tag;       // 0 while the current header is incomplete
    uint32_t complete;  // the requested part (header alone, or header and contents) is whole
    // Largest content length the collector accepts for an element whose contents it collects;
    // 0 selects TARN_DER_DEFAULT_MAX_ELEMENT. Kept by TarnClearDerElement.
    uint64_t maxContentLength;
    // Set when this collector read the enclosing header itself, so that outerLength bounds the
    // element inside (a caller that sets outerTag by hand to go on inside an outer gives no length).
    uint32_t outerRecorded;
};

// Reads one header at the start of data without consuming it and without checking that the
// contents are present. maxLengthOctets 2 or 4 limits the long form; any other value allows 8.
// TN_ERROR_INVALID_ENCODING for no data, the indefinite form, or a length field that is too long;
// TN_ERROR_INVALID_INPUT_LENGTH when fewer bytes than the header are given.
int TarnDecodeTagAndLen(TnLibCtx* libCtx, const unsigned char* data, uint32_t dataLen, uint32_t* outTag,
                        uint32_t* outLengthFieldSize, uint32_t* outLengthLow, uint32_t* outLengthHigh,
                        uint32_t maxLengthOctets);

// Size in octets of the minimal DER length field of a length (1 to 9).
uint32_t TarnDerLengthSize(uint32_t lengthLow, uint32_t lengthHigh);

// Writes the tag octet and the minimal DER length field; returns the header size written. The
// caller sizes the output with TarnDerLengthSize.
uint32_t TarnDerEncodeTagAndLen(unsigned char* output, uint32_t tag, uint32_t lengthLow, uint32_t lengthHigh);

// Consumes as much of data as the current element needs and reports it in *outConsumed; the
// caller advances its input by that amount and calls again until element->complete is set.
// With an outer tag, the enclosing element's header is consumed once and the elements inside are
// returned one by one. collectContents 0 stops after the header.
int TarnGetNextDerElement(TnLibCtx* libCtx, const unsigned char* data, uint32_t dataLen, uint32_t outerTag,
                          uint32_t tag, int collectContents, TarnDerElement* element, uint32_t* outConsumed);

// Prepares the collector for the next element; the buffer, its capacity and the cap are kept.
void TarnClearDerElement(TarnDerElement* element);

// ---------------------------------------------------------------------------------------------
// ASN.1 value types.

// Set once the value has been decoded or set.
#define TARN_ASN1_FLAG_SET 0x1000u
// The data pointers point into a buffer owned by somebody else: never copied, wiped or freed.
#define TARN_ASN1_FLAG_REFERENCE 0x8000u

// One record layout for two types: an Asn1ObjectId holds the content octets of an OBJECT
// IDENTIFIER; an Asn1Encoded holds one complete DER element (header included) verbatim.
struct Asn1String {
    uint32_t length;
    unsigned char* data;
    uint32_t flags;
};
typedef Asn1String Asn1ObjectId;
typedef Asn1String Asn1Encoded;

struct Asn1EcPoint {
    uint32_t flags;
    uint32_t form;       // 0 uncompressed; 2 or 3 compressed (low bit: parity of y)
    uint32_t coordSize;  // width of one coordinate in the encoding; recorded only by set
    unsigned char* x;
    uint32_t xLength;
    unsigned char* y;
    uint32_t yLength;
};

DECLARE_ASN1_ITEM(Asn1ObjectId)
DECLARE_ASN1_ITEM(Asn1Encoded)
DECLARE_ASN1_ITEM(Asn1EcPoint)

// A new empty record (template allocator), or null.
Asn1String* TarnAsn1StringCreate();
void TarnAsn1StringFree(Asn1String* value);
Asn1EcPoint* TarnAsn1EcPointCreate();
void TarnAsn1EcPointFree(Asn1EcPoint* value);

// Drops the old data and marks the value set; with data and a non-zero length copies them (in
// reference mode keeps the pointer). Returns 1, or 0 on failure.
int TarnAsn1StringSetData(Asn1String* value, const unsigned char* data, uint32_t length);
// Creates the value when *value is null, then sets the data. Absent data or zero length leave
// everything untouched and succeed.
int TarnAsn1StringSetDataAlloc(Asn1String** value, const unsigned char* data, uint32_t length);
// Sets the reference-mode bit unless the value already holds data; never clears it.
void TarnAsn1StringSetReferenceMode(Asn1String* value, int on);
void TarnAsn1EcPointSetReferenceMode(Asn1EcPoint* value, int on);
// Sets both coordinates of a point and its coordinate size; compress 1 encodes the point
// compressed (form 2 + parity of y). Returns 1, or 0 on failure.
int TarnAsn1EcPointSet(Asn1EcPoint* value, int compress, uint32_t coordSize, const unsigned char* x, uint32_t xLength,
                       const unsigned char* y, uint32_t yLength);

#endif  // PROVIDERS_DER_SOURCE_DERHELP_H

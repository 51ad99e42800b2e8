// X.500 distinguished names as the toolkit builds and reads them: RDNs of attributes, each a
// complete OBJECT IDENTIFIER element and a complete string element kept verbatim, so a name read
// and written again comes out byte for byte.
#ifndef TARN_IBE_CERT_X500NAME_H
#define TARN_IBE_CERT_X500NAME_H

#include <cstdint>

#include "tn/types.h"

struct TnLibCtx;

struct TarnX500Attribute {
    uint32_t contentLength;  // type plus value; 0 until computed
    uint32_t lengthFieldSize;
    TnItem type;   // complete OBJECT IDENTIFIER element (owned)
    TnItem value;  // complete string element (owned)
};

struct TarnX500Rdn {
    uint32_t contentLength;
    uint32_t lengthFieldSize;
    TarnX500Attribute* attributes;
    uint32_t attributeCount;
};

struct TarnX500Name {
    TnLibCtx* libCtx;
    uint32_t contentLength;  // 0 until computed
    uint32_t lengthFieldSize;
    TarnX500Rdn* rdns;
    uint32_t rdnCount;
};

#define TARN_X500_ATTRIBUTE_CODE 704

// typeFunction(attribute, value text, TARN_X500_ATTRIBUTE_CODE, library context) fills the slot.
typedef int (*TarnX500AttributeType)(TarnX500Attribute* attribute, const char* value, int code, TnLibCtx* libCtx);

// Reads the DER element at data[pos] that must lie within end: its tag (one byte), header size and
// content length. False for a malformed header, a length past 32 bits or past end.
bool TarnCertElement(const unsigned char* data, uint32_t end, uint32_t pos, uint32_t* tag, uint32_t* header,
                     uint32_t* content);

int TarnCreateX500NameObject(TnLibCtx* libCtx, TarnX500Name** outName);
void TarnDestroyX500Name(TarnX500Name** name);
// Appends an attribute to the last RDN (a new RDN with newRdn set or when there is none).
int TarnAddAttributeToX500Name(TarnX500Name* name, int newRdn, TarnX500AttributeType typeFunction, const char* value);
// commonName (2.5.4.3) with a T61String value. Code other than 704: TN_ERROR_INVALID_TYPE; null
// value: TN_ERROR_INVALID_INPUT.
int TarnAttributeTypeCommonName(TarnX500Attribute* attribute, const char* value, int code, TnLibCtx* libCtx);
// Two-call sizing. A name without RDN, an RDN without attribute or an attribute without value:
// TN_ERROR_INVALID_INPUT.
int TarnEncodeX500Name(TarnX500Name* name, unsigned char* output, uint32_t outputSize, uint32_t* outLength);
// Replaces the name's content with the Name DER, which must fill length exactly. Malformed:
// TN_ERROR_INVALID_ENCODING (the name is left empty).
int TarnDecodeX500Name(TarnX500Name* name, const unsigned char* der, uint32_t length);
// The content bytes of the value of the first attribute whose type is the given OBJECT IDENTIFIER
// element (null when there is none).
const TarnX500Attribute* TarnFindX500Attribute(const TarnX500Name* name, const unsigned char* typeElement,
                                               uint32_t typeLength);
// Content bytes of an attribute's value element.
int TarnX500AttributeValue(const TarnX500Attribute* attribute, const unsigned char** outContent, uint32_t* outLength,
                           uint32_t* outTag);
// The value of the first commonName in the Name DER as a new NUL-terminated text, allocated under
// the caller's function name; *outLength (when asked for) is its length without the NUL. A Name
// without commonName: TN_ERROR_INVALID_ENCODING. The decode failure is logged where it arises.
int TarnX500CommonNameAlloc(TnLibCtx* libCtx, const unsigned char* der, uint32_t length, char** outText,
                            uint32_t* outLength, const char* function);

extern const unsigned char kTarnCommonNameType[5];  // 06 03 55 04 03

#endif  // TARN_IBE_CERT_X500NAME_H

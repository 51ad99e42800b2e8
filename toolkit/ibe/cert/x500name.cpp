// X.500 names: building, encoding and decoding.
#include "ibe/cert/x500name.h"

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/der/source/derhelp.h"
#include "tn/memory.h"

// A name is kept as an array of RDNs, each with an array of attributes, and can be filled
// attribute by attribute or from DER. Type and value of an attribute are stored as complete DER
// elements with tag and length, so encoding copies them as they are and only writes the SEQUENCE
// and SET headers around them. The content length of the name doubles as a marker: 0 means that
// the sizes must be measured before the next encoding. All buffers belong to the name and are
// allocated from its library context.
static constexpr const char* kTarnModule = "ibe/cert/x500name";

const unsigned char kTarnCommonNameType[5] = {0x06, 0x03, 0x55, 0x04, 0x03};

namespace {

constexpr uint32_t kT61String = 0x14;

// Size of an element with a one-octet tag: 17 bytes of content need 1 + 1 + 17 = 19, and 200 need
// 1 + 2 + 200 = 203.
uint32_t ElementSize(uint32_t content)
{
    return 1 + TarnDerLengthSize(content, 0) + content;
}

// Frees the buffers of the attributes before the arrays that point to them. The object and its
// libCtx stay, so the name can be filled again.
void ClearName(TarnX500Name* name)
{
    TnLibCtx* lib = name->libCtx;
    for (uint32_t r = 0; r < name->rdnCount; ++r) {
        TarnX500Rdn& rdn = name->rdns[r];
        for (uint32_t a = 0; a < rdn.attributeCount; ++a) {
            TnFree(lib, &rdn.attributes[a].type.data);
            TnFree(lib, &rdn.attributes[a].value.data);
        }
        TnFree(lib, &rdn.attributes);
    }
    TnFree(lib, &name->rdns);
    name->rdnCount = 0;
    name->contentLength = 0;
    name->lengthFieldSize = 0;
}

// Appends one zeroed element by allocating a larger array and moving the old elements bytewise, so
// T must be plain data. Buffers owned by the elements move along and are not freed. Pointers to
// earlier elements are invalid afterwards. If the allocation fails, array and count keep their
// values.
template <class T>
T* GrowByOne(TnLibCtx* lib, T** array, uint32_t* count)
{
    auto* grown = static_cast<T*>(TarnAllocZero(lib, (*count + 1) * sizeof(T), 0, "TarnX500Grow", __LINE__));
    if (!grown) return nullptr;
    if (*count) std::memcpy(grown, *array, *count * sizeof(T));
    TnFree(lib, array);
    *array = grown;
    // The new element counts at once, so ClearName also reaches one that is only partly filled.
    return &grown[(*count)++];
}

bool CopyElement(TnLibCtx* lib, const unsigned char* data, uint32_t size, TnItem* out)
{
    out->data = static_cast<unsigned char*>(TarnDupBytes(lib, data, size, 0, "TarnDecodeX500Name", __LINE__));
    out->len = size;
    return out->data != nullptr;
}

// Walks SEQUENCE, SET and SEQUENCE of type and value, appending to the name as it goes. The name
// must be empty on entry, and after an error it holds what was read so far; TarnDecodeX500Name
// takes care of both.
int DecodeInto(TarnX500Name* name, const unsigned char* der, uint32_t length)
{
    TnLibCtx* lib = name->libCtx;
    uint32_t tag = 0, header = 0, content = 0;
    // The outer element must fill the input exactly, so trailing bytes are refused. 30 00 passes
    // with a header of 2 and no content, and the loop below does not run.
    if (!TarnCertElement(der, length, 0, &tag, &header, &content) || tag != 0x30 || header + content != length)
        return TN_ERROR_INVALID_ENCODING;
    for (uint32_t pos = header; pos < length;) {
        uint32_t setHeader = 0, setContent = 0;
        if (!TarnCertElement(der, length, pos, &tag, &setHeader, &setContent) || tag != 0x31 || setContent == 0)
            return TN_ERROR_INVALID_ENCODING;
        // The pointer stays valid through the inner loop, because rdns grows again only for the
        // next SET.
        TarnX500Rdn* rdn = GrowByOne(lib, &name->rdns, &name->rdnCount);
        if (!rdn) return TN_ERROR_MEMORY;
        uint32_t setEnd = pos + setHeader + setContent;
        for (uint32_t at = pos + setHeader; at < setEnd;) {
            uint32_t seqHeader = 0, seqContent = 0;
            // The limit is the end of the SET and not of the input, so an attribute cannot reach
            // into the next RDN. Type and value are limited by seqEnd in the same way.
            if (!TarnCertElement(der, setEnd, at, &tag, &seqHeader, &seqContent) || tag != 0x30)
                return TN_ERROR_INVALID_ENCODING;
            uint32_t seqEnd = at + seqHeader + seqContent;
            uint32_t typeAt = at + seqHeader, typeHeader = 0, typeContent = 0;
            if (!TarnCertElement(der, seqEnd, typeAt, &tag, &typeHeader, &typeContent) || tag != 0x06 ||
                typeContent == 0)
                return TN_ERROR_INVALID_ENCODING;
            uint32_t valueAt = typeAt + typeHeader + typeContent, valueHeader = 0, valueContent = 0;
            // Bit 0x20 marks a constructed element, which is refused as a value. The value must
            // also end with its SEQUENCE, which rules out a third element. Other tags are accepted
            // and kept.
            if (!TarnCertElement(der, seqEnd, valueAt, &tag, &valueHeader, &valueContent) || (tag & 0x20) ||
                valueAt + valueHeader + valueContent != seqEnd)
                return TN_ERROR_INVALID_ENCODING;
            TarnX500Attribute* attribute = GrowByOne(lib, &rdn->attributes, &rdn->attributeCount);
            // The copies start at the header and not at the content, so the original string type
            // survives a later encoding.
            if (!attribute || !CopyElement(lib, der + typeAt, typeHeader + typeContent, &attribute->type) ||
                !CopyElement(lib, der + valueAt, valueHeader + valueContent, &attribute->value))
                return TN_ERROR_MEMORY;
            at = seqEnd;
        }
        pos = setEnd;
    }
    return TN_SUCCESS;
}

}  // namespace

// Reads the header of the element at pos and succeeds only if the whole element lies before end.
// The results are the size of tag and length field together and the size of the content; both are
// written only on success.
bool TarnCertElement(const unsigned char* data, uint32_t end, uint32_t pos, uint32_t* tag, uint32_t* header,
                     uint32_t* content)
{
    // Also keeps end - pos, used below, from wrapping around.
    if (pos >= end) return false;
    uint32_t fieldSize = 0, low = 0, high = 0;
    if (TarnDecodeTagAndLen(nullptr, data + pos, end - pos, tag, &fieldSize, &low, &high, 4) != 0 || high) return false;
    // The 64-bit sum matters: with low at FFFFFFFF and a length field of 5 octets, a 32-bit sum
    // would wrap to 5 and seem to fit.
    if (1ull + fieldSize + low > end - pos) return false;
    *header = 1 + fieldSize;
    *content = low;
    return true;
}

// The zeroed object is already a valid empty name with no measured sizes. The caller releases it
// with TarnDestroyX500Name; on failure outName is not written.
int TarnCreateX500NameObject(TnLibCtx* libCtx, TarnX500Name** outName)
{
    auto* name = static_cast<TarnX500Name*>(TarnAllocZero(libCtx, sizeof(TarnX500Name), 0, __func__, __LINE__));
    if (!name) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    name->libCtx = libCtx;
    *outName = name;
    return TN_SUCCESS;
}

void TarnDestroyX500Name(TarnX500Name** name)
{
    if (!name || !*name) return;
    // Fetched first, since the context is needed to free the very object that holds it.
    TnLibCtx* lib = (*name)->libCtx;
    ClearName(*name);
    TnFree(lib, name);
}

// Adds an attribute to the last RDN, or to a new one if newRdn is 1 or the name is still empty.
// The type function does the real work: it fills the zeroed slot with the encoded type and value.
int TarnAddAttributeToX500Name(TarnX500Name* name, int newRdn, TarnX500AttributeType typeFunction, const char* value)
{
    TnLibCtx* lib = name->libCtx;
    if (!typeFunction) {
        TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    if (newRdn == 1 || name->rdnCount == 0) {
        if (!GrowByOne(lib, &name->rdns, &name->rdnCount)) {
            TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
    }
    TarnX500Rdn& rdn = name->rdns[name->rdnCount - 1];
    TarnX500Attribute* attribute = GrowByOne(lib, &rdn.attributes, &rdn.attributeCount);
    if (!attribute) {
        TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    int status = typeFunction(attribute, value, TARN_X500_ATTRIBUTE_CODE, lib);
    if (status != TN_SUCCESS) {
        TnFree(lib, &attribute->type.data);
        TnFree(lib, &attribute->value.data);
        // Giving the slot back only lowers the count. The array stays one element larger, which is
        // harmless because the next growth copies just the counted elements.
        --rdn.attributeCount;
        TARN_LOG_APPEND(lib, nullptr, status);
        return status;
    }
    // Forces the next encoding to measure again. With the old sizes it would still write the new
    // attribute, past the length it had reported.
    name->contentLength = 0;
    return TN_SUCCESS;
}

int TarnAttributeTypeCommonName(TarnX500Attribute* attribute, const char* value, int code, TnLibCtx* libCtx)
{
    if (code != TARN_X500_ATTRIBUTE_CODE) return TN_ERROR_INVALID_TYPE;
    if (!value || !attribute) return TN_ERROR_INVALID_INPUT;
    uint32_t length = static_cast<uint32_t>(std::strlen(value));
    uint32_t size = ElementSize(length);
    attribute->type.data = static_cast<unsigned char*>(
        TarnDupBytes(libCtx, kTarnCommonNameType, sizeof kTarnCommonNameType, 0, __func__, __LINE__));
    attribute->value.data = static_cast<unsigned char*>(TarnAlloc(libCtx, size, 0, __func__, __LINE__));
    if (!attribute->type.data || !attribute->value.data) {
        TnFree(libCtx, &attribute->type.data);
        TnFree(libCtx, &attribute->value.data);
        return TN_ERROR_MEMORY;
    }
    attribute->type.len = sizeof kTarnCommonNameType;
    // Returns the number of header octets written, which is where the text starts.
    uint32_t header = TarnDerEncodeTagAndLen(attribute->value.data, kT61String, length, 0);
    std::memcpy(attribute->value.data + header, value, length);
    attribute->value.len = size;
    attribute->contentLength = attribute->type.len + attribute->value.len;
    attribute->lengthFieldSize = TarnDerLengthSize(attribute->contentLength, 0);
    return TN_SUCCESS;
}

// Measures from the attributes outwards, then writes from the outside in, since each header needs
// the size of its content. Called without a buffer it returns TN_ERROR_BUFFER_TOO_SMALL and the
// size needed.
int TarnEncodeX500Name(TarnX500Name* name, unsigned char* output, uint32_t outputSize, uint32_t* outLength)
{
    TnLibCtx* lib = name ? name->libCtx : nullptr;
    if (!name || !outLength) {
        TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // Sizes from an earlier call are reused, so code that changes the arrays directly must set
    // contentLength to 0.
    if (name->contentLength == 0) {
        if (name->rdnCount == 0) {
            TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_INVALID_INPUT);
            return TN_ERROR_INVALID_INPUT;
        }
        uint64_t total = 0;
        for (uint32_t r = 0; r < name->rdnCount; ++r) {
            TarnX500Rdn& rdn = name->rdns[r];
            if (rdn.attributeCount == 0) {
                TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_INVALID_INPUT);
                return TN_ERROR_INVALID_INPUT;
            }
            // The sum has 64 bits so that it can exceed the limit and be caught by the check after
            // the loop.
            uint64_t rdnContent = 0;
            for (uint32_t a = 0; a < rdn.attributeCount; ++a) {
                TarnX500Attribute& attribute = rdn.attributes[a];
                if (!attribute.type.data || !attribute.value.data) {
                    TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_INVALID_INPUT);
                    return TN_ERROR_INVALID_INPUT;
                }
                attribute.contentLength = attribute.type.len + attribute.value.len;
                attribute.lengthFieldSize = TarnDerLengthSize(attribute.contentLength, 0);
                // An attribute content of 24 adds 1 + 1 + 24 = 26 to the RDN, the RDN adds 28 to
                // the name, and the whole encoding takes 30 bytes.
                rdnContent += 1 + attribute.lengthFieldSize + attribute.contentLength;
            }
            if (rdnContent > 0x7FFFFFFF) {
                TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_INVALID_INPUT);
                return TN_ERROR_INVALID_INPUT;
            }
            rdn.contentLength = static_cast<uint32_t>(rdnContent);
            rdn.lengthFieldSize = TarnDerLengthSize(rdn.contentLength, 0);
            total += 1 + rdn.lengthFieldSize + rdn.contentLength;
        }
        if (total > 0x7FFFFFFF) {
            TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_INVALID_INPUT);
            return TN_ERROR_INVALID_INPUT;
        }
        name->contentLength = static_cast<uint32_t>(total);
        name->lengthFieldSize = TarnDerLengthSize(name->contentLength, 0);
    }
    uint32_t size = 1 + name->lengthFieldSize + name->contentLength;
    *outLength = size;
    // The size has been reported by now, so a caller can allocate and call again.
    if (!output || outputSize < size) return TN_ERROR_BUFFER_TOO_SMALL;
    unsigned char* at = output + TarnDerEncodeTagAndLen(output, 0x30, name->contentLength, 0);
    for (uint32_t r = 0; r < name->rdnCount; ++r) {
        const TarnX500Rdn& rdn = name->rdns[r];
        at += TarnDerEncodeTagAndLen(at, 0x31, rdn.contentLength, 0);
        for (uint32_t a = 0; a < rdn.attributeCount; ++a) {
            const TarnX500Attribute& attribute = rdn.attributes[a];
            at += TarnDerEncodeTagAndLen(at, 0x30, attribute.contentLength, 0);
            std::memcpy(at, attribute.type.data, attribute.type.len);
            at += attribute.type.len;
            std::memcpy(at, attribute.value.data, attribute.value.len);
            at += attribute.value.len;
        }
    }
    return TN_SUCCESS;
}

// Replaces the content of the name. The old content is freed before der is read, so der must not
// point into this name, and it is lost even if decoding fails.
int TarnDecodeX500Name(TarnX500Name* name, const unsigned char* der, uint32_t length)
{
    if (!name || !der) {
        TARN_LOG_ORIGIN(name ? name->libCtx : nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    ClearName(name);
    int status = DecodeInto(name, der, length);
    if (status != TN_SUCCESS) {
        // Drops the RDNs read before the error, so a failed call leaves an empty name.
        ClearName(name);
        TARN_LOG_ORIGIN(name->libCtx, nullptr, status);
    }
    return status;
}

// Compares complete type elements, tag and length included, and returns the first match in
// encoding order or nullptr. The result points into the name and ends with it.
const TarnX500Attribute* TarnFindX500Attribute(const TarnX500Name* name, const unsigned char* typeElement,
                                               uint32_t typeLength)
{
    for (uint32_t r = 0; r < name->rdnCount; ++r) {
        const TarnX500Rdn& rdn = name->rdns[r];
        for (uint32_t a = 0; a < rdn.attributeCount; ++a) {
            const TarnX500Attribute& attribute = rdn.attributes[a];
            if (attribute.type.len == typeLength && std::memcmp(attribute.type.data, typeElement, typeLength) == 0)
                return &attribute;
        }
    }
    return nullptr;
}

// Decodes into a temporary name and returns the first common name as a terminated copy, which the
// caller frees. Each step runs only if status is still good, so every path reaches the cleanup. A
// name without a common name gives TN_ERROR_INVALID_ENCODING, and outText is written only on
// success.
int TarnX500CommonNameAlloc(TnLibCtx* libCtx, const unsigned char* der, uint32_t length, char** outText,
                            uint32_t* outLength, const char* function)
{
    TarnX500Name* name = nullptr;
    int status = TarnCreateX500NameObject(libCtx, &name);
    if (status == TN_SUCCESS) status = TarnDecodeX500Name(name, der, length);
    const TarnX500Attribute* cn = nullptr;
    if (status == TN_SUCCESS) {
        cn = TarnFindX500Attribute(name, kTarnCommonNameType, sizeof kTarnCommonNameType);
        if (!cn) status = TN_ERROR_INVALID_ENCODING;
    }
    const unsigned char* content = nullptr;
    uint32_t contentLength = 0;
    // The content still points into the temporary name, so it must be copied before the name is
    // destroyed. The tag is not asked for: the bytes are taken as they are, whatever the string
    // type.
    if (status == TN_SUCCESS) status = TarnX500AttributeValue(cn, &content, &contentLength, nullptr);
    char* text = nullptr;
    if (status == TN_SUCCESS) {
        text = static_cast<char*>(TarnAlloc(libCtx, contentLength + 1, 0, function, __LINE__));
        if (!text) status = TN_ERROR_MEMORY;
    }
    if (status == TN_SUCCESS) {
        std::memcpy(text, content, contentLength);
        // The value may itself contain zero bytes; outLength then gives the full length where
        // strlen would stop early.
        text[contentLength] = '\0';
        *outText = text;
        if (outLength) *outLength = contentLength;
    }
    TarnDestroyX500Name(&name);
    return status;
}

// Skips the stored header and returns a pointer into the attribute, without a copy and without a
// terminator. outTag may be null.
int TarnX500AttributeValue(const TarnX500Attribute* attribute, const unsigned char** outContent, uint32_t* outLength,
                           uint32_t* outTag)
{
    uint32_t tag = 0, header = 0, content = 0;
    if (!TarnCertElement(attribute->value.data, attribute->value.len, 0, &tag, &header, &content))
        return TN_ERROR_INVALID_ENCODING;
    *outContent = attribute->value.data + header;
    *outLength = content;
    if (outTag) *outTag = tag;
    return TN_SUCCESS;
}

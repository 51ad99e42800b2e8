// The toolkit's own ASN.1 value types, plugged into OpenSSL's template engine as extern types.
// The template callbacks never log: the encoders and decoders built on them log their own status.
#include <openssl/crypto.h>

#include <cstring>

#include "providers/der/source/derhelp.h"

namespace {

// Reads one header (at most 4 length octets) and checks that the whole element lies in len.
bool ReadHeader(const unsigned char* p, long len, uint32_t* tag, uint32_t* headerSize, uint32_t* contentLength)
{
    // The shortest header is one tag octet and one length octet.
    if (!p || len < 2) return false;
    uint32_t fieldSize = 0, low = 0, high = 0;
    // long can be wider than 32 bits, so the count is capped before it is narrowed.
    uint32_t avail = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint32_t>(len);
    if (TarnDecodeTagAndLen(nullptr, p, avail, tag, &fieldSize, &low, &high, 4) != 0) return false;
    if (high != 0) return false;
    // For 04 82 01 00 the length field takes 3 octets and the contents 256, so the total is 260
    // and the header size 4. The 64-bit sum can't wrap.
    uint64_t total = 1ull + fieldSize + low;
    if (total > static_cast<uint64_t>(len)) return false;
    *headerSize = 1 + fieldSize;
    *contentLength = low;
    return true;
}

// The template engine caches the last header it read at the current position; these callbacks
// read and consume input on their own, so whatever it cached no longer describes the position.
void ForgetCachedHeader(ASN1_TLC* ctx)
{
    if (ctx) ctx->valid = 0;
}

// A negative tag means no implicit tagging, so the universal tag applies. Otherwise the class bits
// are joined with the number: context class 0x80 with tag 1 gives 0x81. The result is a single
// octet, which suits tag numbers up to 30.
uint32_t ExpectedTag(int tag, int aclass, uint32_t universal)
{
    if (tag < 0) return universal;
    return (static_cast<uint32_t>(aclass) & 0xC0u) | static_cast<uint32_t>(tag);
}

// Overwrites the memory before releasing it, so length has to be the stored size of data.
void WipeFree(unsigned char* data, uint32_t length)
{
    if (data) OPENSSL_clear_free(data, length);
}

// ---- Asn1String (Asn1ObjectId, Asn1Encoded) ----

void StringClearData(Asn1String* value)
{
    // In reference mode data belongs to someone else and is merely forgotten. The flags aren't
    // touched, so the mode survives a clear.
    if (!(value->flags & TARN_ASN1_FLAG_REFERENCE)) WipeFree(value->data, value->length);
    value->data = nullptr;
    value->length = 0;
}

int StringNew(ASN1_VALUE** pval, const ASN1_ITEM*)
{
    Asn1String* value = TarnAsn1StringCreate();
    if (!value) return 0;
    *pval = reinterpret_cast<ASN1_VALUE*>(value);
    return 1;
}

void StringFree(ASN1_VALUE** pval, const ASN1_ITEM*)
{
    if (!pval) return;
    // The helper accepts null, and resetting the pointer keeps a second call harmless.
    TarnAsn1StringFree(reinterpret_cast<Asn1String*>(*pval));
    *pval = nullptr;
}

void StringClear(ASN1_VALUE** pval, const ASN1_ITEM*)
{
    if (!pval || !*pval) return;
    Asn1String* value = reinterpret_cast<Asn1String*>(*pval);
    StringClearData(value);
    // Dropping the SET flag makes the value count as empty again, so reference mode can be
    // switched on once more.
    value->flags &= ~TARN_ASN1_FLAG_SET;
}

// Stores content of a decoded element, copied or (reference mode) pointed to.
bool StringStore(Asn1String* value, const unsigned char* data, uint32_t length)
{
    // The old contents go first, so data must not point into this value's own buffer.
    StringClearData(value);
    if (value->flags & TARN_ASN1_FLAG_REFERENCE) {
        // Nothing is copied, so the caller's input has to outlive the value.
        value->data = const_cast<unsigned char*>(data);
    } else if (length) {
        value->data = static_cast<unsigned char*>(OPENSSL_malloc(length));
        if (!value->data) return false;
        memcpy(value->data, data, length);
    }
    // The length is set only after the allocation succeeded. A failure therefore leaves null data
    // with length 0, which is fit to be freed.
    value->length = length;
    value->flags |= TARN_ASN1_FLAG_SET;
    return true;
}

// Reuses a value that is already there, which is how a reference mode chosen before decoding takes
// effect.
Asn1String* StringFor(ASN1_VALUE** pval)
{
    if (!*pval) {
        Asn1String* value = TarnAsn1StringCreate();
        if (!value) return nullptr;
        *pval = reinterpret_cast<ASN1_VALUE*>(value);
    }
    return reinterpret_cast<Asn1String*>(*pval);
}

// Follows the template engine's convention: 1 for a value read, 0 for an error, -1 for an optional
// field that is absent. The input pointer moves only on success.
int ObjectIdD2i(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM*, int tag, int aclass, char opt,
                ASN1_TLC* ctx)
{
    ForgetCachedHeader(ctx);
    if (!pval || !in || !*in || len < 1) return 0;
    uint32_t expected = ExpectedTag(tag, aclass, 0x06);
    // Only a different tag makes an optional field absent. Once the tag matches, a malformed
    // element is an error even if optional.
    if ((*in)[0] != expected) return opt ? -1 : 0;
    uint32_t gotTag = 0, headerSize = 0, contentLength = 0;
    if (!ReadHeader(*in, len, &gotTag, &headerSize, &contentLength)) return 0;
    // An identifier has at least one arc, and its last octet ends an arc: an empty or cut-off one
    // would compare equal to nothing it claims to be and could not be written back.
    if (contentLength == 0 || ((*in)[headerSize + contentLength - 1] & 0x80)) return 0;
    // Only the contents are stored, and ObjectIdI2d builds a new header from their length.
    Asn1String* value = StringFor(pval);
    if (!value || !StringStore(value, *in + headerSize, contentLength)) return 0;
    *in += headerSize + contentLength;
    return 1;
}

int ObjectIdI2d(const ASN1_VALUE** pval, unsigned char** out, const ASN1_ITEM*, int tag, int aclass)
{
    if (!pval || !*pval) return 0;
    const Asn1String* value = reinterpret_cast<const Asn1String*>(*pval);
    // An identifier can't be empty, so an unset value is an error here, whereas EncodedI2d writes
    // nothing for one.
    if (!value->data || value->length == 0) return -1;
    // Nine octets of contents give 1 + 1 + 9 = 11.
    uint32_t total = 1 + TarnDerLengthSize(value->length, 0) + value->length;
    if (total > 0x7FFFFFFF) return -1;
    // Without a buffer only the size is returned. With one, the pointer is moved past the written
    // element, as the engine expects.
    if (out && *out) {
        uint32_t h = TarnDerEncodeTagAndLen(*out, ExpectedTag(tag, aclass, 0x06), value->length, 0);
        memcpy(*out + h, value->data, value->length);
        *out += total;
    }
    return static_cast<int>(total);
}

// Takes one element of whatever type comes next. The tag arguments are ignored, so implicit
// tagging has no effect on this type.
int EncodedD2i(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM*, int, int, char opt,
               ASN1_TLC* ctx)
{
    ForgetCachedHeader(ctx);
    if (!pval || !in || !*in) return 0;
    // Too little input for a header counts as an absent optional field.
    if (len < 2) return opt ? -1 : 0;
    uint32_t gotTag = 0, headerSize = 0, contentLength = 0;
    if (!ReadHeader(*in, len, &gotTag, &headerSize, &contentLength)) return 0;
    Asn1String* value = StringFor(pval);
    // Header and contents are stored together: a NULL element is kept as the two octets 05 00.
    if (!value || !StringStore(value, *in, headerSize + contentLength)) return 0;
    *in += headerSize + contentLength;
    return 1;
}

int EncodedI2d(const ASN1_VALUE** pval, unsigned char** out, const ASN1_ITEM*, int, int)
{
    if (!pval || !*pval) return 0;
    const Asn1String* value = reinterpret_cast<const Asn1String*>(*pval);
    // Returning 0 adds nothing to the enclosing structure.
    if (!value->data || value->length == 0) return 0;
    if (value->length > 0x7FFFFFFF) return -1;
    if (out && *out) {
        // The stored bytes go out unchanged, so a length field that wasn't minimal when read stays
        // that way.
        memcpy(*out, value->data, value->length);
        *out += value->length;
    }
    return static_cast<int>(value->length);
}

// ---- Asn1EcPoint ----

void PointClearData(Asn1EcPoint* value)
{
    // One flag covers both coordinates, so they are either both borrowed or both owned.
    if (!(value->flags & TARN_ASN1_FLAG_REFERENCE)) {
        WipeFree(value->x, value->xLength);
        WipeFree(value->y, value->yLength);
    }
    value->x = value->y = nullptr;
    value->xLength = value->yLength = 0;
    value->form = 0;
    // With the size back at 0, a decoded point can't be written until TarnAsn1EcPointSet supplies
    // one.
    value->coordSize = 0;
}

int PointNew(ASN1_VALUE** pval, const ASN1_ITEM*)
{
    Asn1EcPoint* value = TarnAsn1EcPointCreate();
    if (!value) return 0;
    *pval = reinterpret_cast<ASN1_VALUE*>(value);
    return 1;
}

void PointFree(ASN1_VALUE** pval, const ASN1_ITEM*)
{
    if (!pval) return;
    TarnAsn1EcPointFree(reinterpret_cast<Asn1EcPoint*>(*pval));
    *pval = nullptr;
}

void PointClear(ASN1_VALUE** pval, const ASN1_ITEM*)
{
    if (!pval || !*pval) return;
    Asn1EcPoint* value = reinterpret_cast<Asn1EcPoint*>(*pval);
    PointClearData(value);
    value->flags &= ~TARN_ASN1_FLAG_SET;
}

// Borrows or copies one coordinate, depending on the point's mode. A copy of length 0 still
// allocates one octet, so a null pointer means only that memory ran out.
bool StoreCoordinate(const Asn1EcPoint* value, const unsigned char* data, uint32_t length, unsigned char** out)
{
    if (value->flags & TARN_ASN1_FLAG_REFERENCE) {
        *out = const_cast<unsigned char*>(data);
        return true;
    }
    *out = static_cast<unsigned char*>(OPENSSL_malloc(length ? length : 1));
    if (!*out) return false;
    if (length) memcpy(*out, data, length);
    return true;
}

int PointD2i(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM*, int tag, int aclass, char opt,
             ASN1_TLC* ctx)
{
    ForgetCachedHeader(ctx);
    if (!pval || !in || !*in || len < 1) return 0;
    uint32_t expected = ExpectedTag(tag, aclass, 0x04);
    if ((*in)[0] != expected) return opt ? -1 : 0;
    uint32_t gotTag = 0, headerSize = 0, contentLength = 0;
    if (!ReadHeader(*in, len, &gotTag, &headerSize, &contentLength)) return 0;
    if (contentLength == 0) return 0;
    const unsigned char* content = *in + headerSize;
    uint32_t form = content[0];
    // Only the uncompressed form has to split evenly; a compressed point is 1 + bytes(p) octets,
    // which is even whenever p has an odd byte length.
    if (form == 4 && (contentLength & 1) == 0) return 0;
    // A point has coordinates: the form octet alone is no point.
    if (contentLength < 2) return 0;
    // An existing point is reused with its flags, so a reference mode set before decoding applies.
    if (!*pval) {
        Asn1EcPoint* fresh = TarnAsn1EcPointCreate();
        if (!fresh) return 0;
        *pval = reinterpret_cast<ASN1_VALUE*>(fresh);
    }
    Asn1EcPoint* value = reinterpret_cast<Asn1EcPoint*>(*pval);
    PointClearData(value);
    if (form == 4) {
        // With 65 octets of contents half is 32: x takes octets 1 to 32 and y octets 33 to 64. The
        // checks above ensure that half is at least 1.
        uint32_t half = (contentLength - 1) / 2;
        if (!StoreCoordinate(value, content + 1, half, &value->x)) return 0;
        // Each length is recorded as soon as its coordinate is stored, so if the second store
        // fails, the first can still be wiped and freed in full.
        value->xLength = half;
        if (!StoreCoordinate(value, content + 1 + half, half, &value->y)) return 0;
        value->yLength = half;
        // Uncompressed points are kept as form 0, and PointI2d turns that back into the octet 4.
        value->form = 0;
    } else if (form == 2 || form == 3) {
        // A compressed point has only x, and y stays null. The form octet, 2 or 3, is kept because
        // it carries the parity of y.
        if (!StoreCoordinate(value, content + 1, contentLength - 1, &value->x)) return 0;
        value->xLength = contentLength - 1;
        value->form = form;
    } else {
        // Other form octets are refused. The old coordinates are already gone by now, but the
        // input pointer hasn't moved.
        return 0;
    }
    value->flags |= TARN_ASN1_FLAG_SET;
    *in += headerSize + contentLength;
    return 1;
}

int PointI2d(const ASN1_VALUE** pval, unsigned char** out, const ASN1_ITEM*, int tag, int aclass)
{
    if (!pval || !*pval) return 0;
    const Asn1EcPoint* value = reinterpret_cast<const Asn1EcPoint*>(*pval);
    uint32_t size = value->coordSize;
    // The upper bound keeps 1 + 2 * size at 131073 or less, so the total fits an int.
    if (size == 0 || size > 0x10000) return -1;
    bool compressed = value->form == 2 || value->form == 3;
    // A coordinate longer than the field would make the padding size - xLength wrap around.
    if (!value->x || value->xLength > size) return -1;
    if (!compressed && (!value->y || value->yLength > size)) return -1;
    // For a coordinate size of 64 an uncompressed point has 129 octets of contents. Their length
    // field takes 2 octets, so the total is 132.
    uint32_t contentLength = compressed ? 1 + size : 1 + 2 * size;
    uint32_t total = 1 + TarnDerLengthSize(contentLength, 0) + contentLength;
    if (out && *out) {
        unsigned char* p = *out;
        p += TarnDerEncodeTagAndLen(p, ExpectedTag(tag, aclass, 0x04), contentLength, 0);
        *p++ = static_cast<unsigned char>(compressed ? value->form : 4);
        // Coordinates are right-aligned in fields filled with zeros: a 31-octet x in a 32-octet
        // field gets one leading zero.
        memset(p, 0, size);
        memcpy(p + (size - value->xLength), value->x, value->xLength);
        p += size;
        if (!compressed) {
            memset(p, 0, size);
            memcpy(p + (size - value->yLength), value->y, value->yLength);
            p += size;
        }
        *out = p;
    }
    return static_cast<int>(total);
}

// The entries are positional: application data, new, free, clear, decode, encode, then optional
// callbacks left null.
const ASN1_EXTERN_FUNCS kObjectIdFuncs = {nullptr,     StringNew, StringFree, StringClear, ObjectIdD2i,
                                          ObjectIdI2d, nullptr,   nullptr,    nullptr};
// Shares its new, free and clear callbacks with the identifier type, since both are stored as
// Asn1String.
const ASN1_EXTERN_FUNCS kEncodedFuncs = {nullptr,    StringNew, StringFree, StringClear, EncodedD2i,
                                         EncodedI2d, nullptr,   nullptr,    nullptr};
const ASN1_EXTERN_FUNCS kEcPointFuncs = {nullptr,  PointNew, PointFree, PointClear, PointD2i,
                                         PointI2d, nullptr,  nullptr,   nullptr};

}  // namespace

IMPLEMENT_EXTERN_ASN1(Asn1ObjectId, V_ASN1_OBJECT, kObjectIdFuncs)
IMPLEMENT_EXTERN_ASN1(Asn1Encoded, V_ASN1_ANY, kEncodedFuncs)
IMPLEMENT_EXTERN_ASN1(Asn1EcPoint, V_ASN1_OCTET_STRING, kEcPointFuncs)

Asn1String* TarnAsn1StringCreate()
{
    // Zeroed memory is a valid empty value: no data, not set, and in copying mode.
    return static_cast<Asn1String*>(OPENSSL_zalloc(sizeof(Asn1String)));
}

void TarnAsn1StringFree(Asn1String* value)
{
    if (!value) return;
    // The contents have to go first, while the flags that tell whether they are owned can still be
    // read.
    StringClearData(value);
    OPENSSL_clear_free(value, sizeof(*value));
}

Asn1EcPoint* TarnAsn1EcPointCreate()
{
    return static_cast<Asn1EcPoint*>(OPENSSL_zalloc(sizeof(Asn1EcPoint)));
}

void TarnAsn1EcPointFree(Asn1EcPoint* value)
{
    if (!value) return;
    PointClearData(value);
    OPENSSL_clear_free(value, sizeof(*value));
}

// Replaces the contents. Null or empty data succeeds and leaves a value that is marked as set but
// holds nothing. In reference mode the pointer is kept instead of a copy.
int TarnAsn1StringSetData(Asn1String* value, const unsigned char* data, uint32_t length)
{
    if (!value) return 0;
    StringClearData(value);
    value->flags |= TARN_ASN1_FLAG_SET;
    if (!data || length == 0) return 1;
    return StringStore(value, data, length) ? 1 : 0;
}

int TarnAsn1StringSetDataAlloc(Asn1String** value, const unsigned char* data, uint32_t length)
{
    if (!value) return 0;
    // Empty data succeeds without creating anything, so an optional field stays absent.
    if (!data || length == 0) return 1;
    bool created = false;
    if (!*value) {
        *value = TarnAsn1StringCreate();
        if (!*value) return 0;
        created = true;
    }
    if (TarnAsn1StringSetData(*value, data, length)) return 1;
    // Only a value created here is freed on failure. One the caller passed in remains the
    // caller's.
    if (created) {
        TarnAsn1StringFree(*value);
        *value = nullptr;
    }
    return 0;
}

void TarnAsn1StringSetReferenceMode(Asn1String* value, int on)
{
    // The mode can only be switched on, and only before contents are set. Turning it on later
    // would make an owned copy look borrowed, and it would not be freed.
    if (value && on && !(value->flags & TARN_ASN1_FLAG_SET)) value->flags |= TARN_ASN1_FLAG_REFERENCE;
}

void TarnAsn1EcPointSetReferenceMode(Asn1EcPoint* value, int on)
{
    if (value && on && !(value->flags & TARN_ASN1_FLAG_SET)) value->flags |= TARN_ASN1_FLAG_REFERENCE;
}

// Takes both coordinates even when compressing, because the form is derived from y.
int TarnAsn1EcPointSet(Asn1EcPoint* value, int compress, uint32_t coordSize, const unsigned char* x, uint32_t xLength,
                       const unsigned char* y, uint32_t yLength)
{
    if (!value || !x || !y || xLength == 0 || yLength == 0 || coordSize < xLength || coordSize < yLength) return 0;
    // The old coordinates are freed before the new ones are read, so x and y must not point into
    // this point.
    PointClearData(value);
    if (!StoreCoordinate(value, x, xLength, &value->x)) return 0;
    value->xLength = xLength;
    if (!StoreCoordinate(value, y, yLength, &value->y)) {
        // Drops the x already stored, so a failed call leaves the point empty.
        PointClearData(value);
        return 0;
    }
    value->yLength = yLength;
    value->coordSize = coordSize;
    // The lowest bit of y picks the form: a last octet of 0x07 gives 3, and 0x10 gives 2. y stays
    // stored in both cases, and PointI2d leaves it out for a compressed point.
    value->form = compress ? 2 + (y[yLength - 1] & 1) : 0;
    value->flags |= TARN_ASN1_FLAG_SET;
    return 1;
}

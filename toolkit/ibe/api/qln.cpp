// The public functions of the browser-readable message object: argument and kind checks, support
// objects from the library context, then the Impl's operation; and the recognition of a page by
// its meta tags.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/postvane/common/qlnobj.h"
#include "tn/certvfy.h"

// Checks a call's arguments and the object's kind, then jumps through an operation pointer stored
// in the object, so an object may lack an operation and answers with an error for it. Writing and
// reading run through init, update and final, with one helper per direction for the last two;
// verify brings in further support objects. Separately, a page can be classified without an
// object, by searching its raw bytes for a version tag and then a type tag.
static constexpr const char* kTarnModule = "ibe/api/qln";

namespace {

int DestroyQLN(void* handleAddress)
{
    auto* object = handleAddress ? *static_cast<TnQLNObject**>(handleAddress) : nullptr;
    // The Impl's own clean-up runs first, while the object is still whole; the base teardown has
    // to come last.
    if (object && object->destroyCtx) object->destroyCtx(object);
    // Cleared once the Impl has had its chance to clean up, so the base teardown no longer sees
    // the pointer.
    if (object) object->local = nullptr;
    return TarnDestroyObjectBase(handleAddress);
}

// Create, destroy, set and get share this one description and so agree on size, codes and error.
// The initialiser is positional: its order must follow the struct.
const TarnKindInfo kQLNKind{TN_KIND_QLN,
                            sizeof(TnQLNObject),
                            DestroyQLN,
                            TN_CODE_QLN_SET,
                            TN_CODE_QLN_GET,
                            TN_ERROR_INVALID_QLN_OBJ,
                            kTarnModule,
                            false,
                            false};

// For errors found in this file, logged as their origin. The pointer may be null or of a wrong
// kind here, so it is attached to the entry after a test that it is an object.
int Fail(const void* object, int status, const char* function)
{
    TARN_LOG_NAMED(nullptr, TarnIsObject(object) ? object : nullptr, status, TN_LOG_ORIGIN, function);
    return status;
}

// Statuses that ask the caller to act and call again, or mark the end of an output.
bool IsAnswer(int status)
{
    return status == TN_SUCCESS || status == TN_ERROR_END_OF_STREAM || status == TN_ERROR_CHOOSE_RECIPIENT ||
           status == TN_ERROR_BUFFER_TOO_SMALL;
}

int Pass(const void* object, int status, const char* function)
{
    // The flag is 0 instead of origin because the error arose below, in the Impl; this entry adds
    // the name of the public function.
    if (!IsAnswer(status)) TARN_LOG_NAMED(nullptr, object, status, 0, function);
    return status;
}

// The checks every operation makes: a present object of the kind whose Impl has the operation.
int Enter(const TnQLNObject* object, bool hasOperation, const char* function)
{
    if (!object) return Fail(nullptr, TN_ERROR_NULL_ARG, function);
    // A wrong kind and a missing operation give the same status, since in both cases the object
    // can't serve the call.
    if (!TarnIsQLN(object) || !hasOperation) return Fail(object, TN_ERROR_INVALID_QLN_OBJ, function);
    return TN_SUCCESS;
}

}  // namespace

int TnCreateQLNObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnQLNObject** outObject)
{
    if (!outObject) return Fail(nullptr, TN_ERROR_NULL_ARG, __func__);
    if (!TarnIsLibCtx(libCtx)) return Fail(nullptr, TN_ERROR_INVALID_LIB_CTX, __func__);
    return TarnCreateKindObject(kQLNKind, libCtx, impl, info, outObject, __func__);
}

int TnDestroyQLNObject(TnQLNObject** object)
{
    return TarnDestroyKindObject(kQLNKind, object, __func__);
}

int TnSetQLNParam(TnQLNObject* object, TnParamFunction param, void* info)
{
    return TarnSetKindParam(kQLNKind, object, param, info, __func__);
}

int TnGetQLNParam(TnQLNObject* object, TnParamFunction param, void* out)
{
    return TarnGetKindParam(kQLNKind, object, param, out, __func__);
}

int TnQLNWriteInit(TnQLNObject* object, void* policy, void* storage, void* transport, TnRandomObject* random)
{
    // The argument is evaluated before Enter runs, so it needs a null test of its own.
    int status = Enter(object, object && object->writeInit, __func__);
    if (status != TN_SUCCESS) return status;
    // The support check takes addresses of void pointers, so the random object goes in through a
    // copy. The Impl gets whatever the check left in these variables.
    void* rnd = random;
    status = TarnCheckSupportObjects(object->header.libCtx, &policy, &storage, &transport, nullptr, nullptr, &rnd,
                                     nullptr, nullptr, nullptr, nullptr);
    if (status != TN_SUCCESS) return Fail(object, status, __func__);
    return Pass(object, object->writeInit(object, policy, storage, transport, static_cast<TnRandomObject*>(rnd)),
                __func__);
}

namespace {

int Write(bool final, TnQLNObject* object, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
          unsigned char* output, uint32_t outputSize, uint32_t* outputLength, const char* function)
{
    // Null input is accepted with length 0. outputLength is required and zeroed at once, so a
    // later failure leaves no old count behind.
    if (!object || !outputLength || (!input && inputLength)) return Fail(object, TN_ERROR_NULL_ARG, function);
    *outputLength = 0;
    int status = Enter(object, final ? object->writeFinal : object->writeUpdate, function);
    if (status != TN_SUCCESS) return status;
    // A null buffer counts as size 0 whatever the caller passed, so the Impl is not told of room
    // that doesn't exist.
    if (!output) outputSize = 0;
    // The random object is passed on as given, without the support check that init makes.
    status = (final ? object->writeFinal : object->writeUpdate)(object, random, input, inputLength, output, outputSize,
                                                                outputLength);
    return Pass(object, status, function);
}

int Read(bool final, TnQLNObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
         unsigned char* output, uint32_t outputSize, uint32_t* outputLength, const char* function)
{
    if (!object || (!input && inputLength)) return Fail(object, TN_ERROR_NULL_ARG, function);
    // Both counts are optional in a read, unlike in a write, so an Impl has to allow for null in
    // them.
    if (consumed) *consumed = 0;
    if (outputLength) *outputLength = 0;
    // The flag picks the pointer for this test and again for the call below; the two must stay in
    // step, or a null pointer could be called.
    int status = Enter(object, final ? object->readFinal : object->readUpdate, function);
    if (status != TN_SUCCESS) return status;
    if (!input) inputLength = 0;
    if (!output) outputSize = 0;
    status = (final ? object->readFinal : object->readUpdate)(object, input, inputLength, consumed, output, outputSize,
                                                              outputLength);
    return Pass(object, status, function);
}

}  // namespace

int TnQLNWriteUpdate(TnQLNObject* object, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                     unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Write(false, object, random, input, inputLength, output, outputSize, outputLength, __func__);
}

int TnQLNWriteFinal(TnQLNObject* object, TnRandomObject* random, const unsigned char* input, uint32_t inputLength,
                    unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Write(true, object, random, input, inputLength, output, outputSize, outputLength, __func__);
}

int TnQLNReadInit(TnQLNObject* object)
{
    int status = Enter(object, object && object->readInit, __func__);
    if (status != TN_SUCCESS) return status;
    return Pass(object, object->readInit(object), __func__);
}

int TnQLNReadUpdate(TnQLNObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
                    unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(false, object, input, inputLength, consumed, output, outputSize, outputLength, __func__);
}

int TnQLNReadFinal(TnQLNObject* object, const unsigned char* input, uint32_t inputLength, uint32_t* consumed,
                   unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    return Read(true, object, input, inputLength, consumed, output, outputSize, outputLength, __func__);
}

int TnQLNVerify(TnQLNObject* object, void* policy, void* storage, void* transport, void* certVerifyCtx,
                void* verifyArgument, void* verifyFailureList, int* result)
{
    // Both are tested ahead of Enter, because the result is zeroed and the object is read before
    // Enter can check anything. An early failure then leaves no stale verdict.
    if (!object || !result) return Fail(object, TN_ERROR_NULL_ARG, __func__);
    *result = 0;
    int status = Enter(object, object->verify, __func__);
    if (status != TN_SUCCESS) return status;
    status = TarnCheckSupportObjects(object->header.libCtx, &policy, &storage, &transport, &certVerifyCtx,
                                     &verifyFailureList, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Empties the list first, so entries of an earlier call don't mix with new ones. The list may
    // be null even after the support check.
    if (status == TN_SUCCESS && verifyFailureList)
        status = TnClearVerifyFailureList(static_cast<TnVerifyFailureList*>(verifyFailureList));
    if (status != TN_SUCCESS) return Fail(object, status, __func__);
    return Pass(
        object,
        object->verify(object, policy, storage, transport, certVerifyCtx, verifyArgument, verifyFailureList, result),
        __func__);
}

// ---- recognising a page ----

namespace {

// Both tags end with the opening quote, so a value begins at the match plus the tag length: 40
// characters here, 37 for the type tag. Apart from letter case, spacing and attribute order must
// match exactly.
constexpr char kVersionTag[] = "<meta name=\"OrvantaQPTVersion\" content=\"";
constexpr char kTypeTag[] = "<meta name=\"OrvantaQPTType\" content=\"";
// Limits the distance to the closing pair, so a stray pair far down the page is not taken as the
// end of a version.
constexpr uint32_t kLongestValue = 31;

unsigned char Lower(unsigned char c)
{
    // Changes ASCII letters alone, independent of the locale: "A" (65) becomes 97.
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c;
}

bool SameNoCase(const unsigned char* data, const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (Lower(data[i]) != Lower(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// The first place at or after `from` where the tag stands (letter case ignored); length if none.
uint32_t FindTag(const unsigned char* data, uint32_t length, uint32_t from, const char* tag)
{
    const size_t n = std::strlen(tag);
    // The end of the tag is tested before any byte is read, so data shorter than the tag is never
    // touched and may be null when its length is 0.
    for (uint32_t i = from; i + n <= length; ++i)
        if (SameNoCase(data + i, tag, n)) return i;
    return length;
}

// The first closing pair (a double quote and ">") at or after `from`; length if none.
uint32_t FindClose(const unsigned char* data, uint32_t length, uint32_t from)
{
    // The two bytes must be adjacent. If a space or slash follows the quote, the search runs on to
    // a later pair.
    for (uint32_t i = from; i + 1 < length; ++i)
        if (data[i] == '"' && data[i + 1] == '>') return i;
    return length;
}

// The value of the version tag that ends at `from`: 1, 2 or 3, or 0 when the value is no version.
uint32_t VersionValue(const unsigned char* data, uint32_t length, uint32_t from)
{
    uint32_t close = FindClose(data, length, from);
    // An unclosed, an empty and an overlong value are refused before a digit is read.
    if (close == length || close - from > kLongestValue || close == from) return 0;
    uint32_t value = 0;
    for (uint32_t i = from; i < close; ++i) {
        if (data[i] < '0' || data[i] > '9') return 0;
        value = value * 10 + (data[i] - '0');  // at most 31 digits: only the range test matters
        // Stopping at the first excess keeps value at 39 or less (3 * 10 + 9), so it can't
        // overflow. "03" gives 3; "12" goes 1, 12 and is refused.
        if (value > 3) return 0;
    }
    return value >= 1 && value <= 3 ? value : 0;
}

}  // namespace

int TnQLNDetermineVersionAndType(TnLibCtx* libCtx, const unsigned char* data, uint32_t dataLength, uint32_t* version,
                                 uint32_t* type)
{
    if (!version || !type || (!data && dataLength)) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *version = 0;
    *type = 0;
    const uint32_t versionTagLength = sizeof kVersionTag - 1, typeTagLength = sizeof kTypeTag - 1;
    // A tag with an unusable value doesn't end the search; the first usable one wins. With 9 in
    // one tag and 2 in the next, the version is 2.
    for (uint32_t at = FindTag(data, dataLength, 0, kVersionTag); at < dataLength && !*version;
         at = FindTag(data, dataLength, at + 1, kVersionTag)) {
        *version = VersionValue(data, dataLength, at + versionTagLength);
    }
    if (*version) {
        // Starts from the top again, so the type tag may stand before or after the version tag.
        for (uint32_t at = FindTag(data, dataLength, 0, kTypeTag); at < dataLength && !*type;
             at = FindTag(data, dataLength, at + 1, kTypeTag)) {
            const uint32_t from = at + typeTagLength, close = FindClose(data, dataLength, from);
            // With no closing pair after this tag there is none after a later tag either, so the
            // search can stop.
            if (close == dataLength) break;
            // Both names have 13 characters. The length test keeps the comparison inside the value
            // and rules out longer names that begin alike.
            if (close - from == 13 && SameNoCase(data + from, "OrvantaQPTMsg", 13)) *type = TN_QLN_TYPE_MESSAGE;
            if (close - from == 13 && SameNoCase(data + from, "OrvantaQPTDoc", 13)) *type = TN_QLN_TYPE_DOCUMENT;
        }
    }
    // On failure version may already hold a number while type is 0, so callers must go by the
    // status.
    if (*version && *type) return TN_SUCCESS;
    // Callers take this answer to mean that the data is no page of ours: nothing to log.
    return TN_ERROR_INVALID_QLN_MSG;
}

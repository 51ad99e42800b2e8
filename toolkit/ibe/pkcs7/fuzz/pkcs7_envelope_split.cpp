// Fuzz target: splitting a DER envelope into its elements. Whatever it accepts must point inside
// the input, name at least one recipient, give an identifier that is a whole SEQUENCE, and be
// refused once the encrypted content is cut by a byte. The first input byte is not part of the
// envelope (so the enveloped-data seeds serve as they are).
#include "ibe/api/reciplist.h"
#include "krfuzz.h"
#include "p7fuzzenv.h"
#include "tn/idlist.h"

namespace {

int Split(const uint8_t* der, size_t size, uint32_t* recipients, const unsigned char** algId, uint32_t* algIdLength,
          const unsigned char** content, uint32_t* contentLength)
{
    TnLibCtx* lib = p7fuzz::Lib();
    TnIdentityList* list = nullptr;
    if (TnCreateIdentityList(lib, TnIdentityListImplBasic, nullptr, &list) != 0) return -1;
    TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    uint32_t inner = 0;
    int status = TnGetPkcs7EnvelopedDataElements(lib, der, static_cast<uint32_t>(size), decoders, 1, &inner, list,
                                                 algId, algIdLength, content, contentLength);
    uint32_t highest = 0;
    *recipients = 0;
    if (status == 0) {
        KR_FUZZ_CHECK(inner >= 1 && inner <= 6);
        KR_FUZZ_CHECK(TnGetIdentityListCount(list, recipients, &highest) == 0);
    } else {
        KR_FUZZ_CHECK(*algId == nullptr && *content == nullptr);
    }
    TnDestroyIdentityList(&list);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t* der = data + 1;
    size_t length = size - 1;
    uint32_t recipients = 0, algIdLength = 0, contentLength = 0;
    const unsigned char *algId = nullptr, *content = nullptr;
    if (Split(der, length, &recipients, &algId, &algIdLength, &content, &contentLength) != 0) return 0;
    KR_FUZZ_CHECK(recipients >= 1);
    KR_FUZZ_CHECK(algId >= der && algId + algIdLength <= der + length);
    KR_FUZZ_CHECK(content >= der && content + contentLength <= der + length);
    KR_FUZZ_CHECK(algIdLength >= 2 && algId[0] == 0x30);
    size_t end = static_cast<size_t>(content + contentLength - der);
    if (contentLength > 0) {
        uint32_t r = 0, a = 0, c = 0;
        const unsigned char *pa = nullptr, *pc = nullptr;
        KR_FUZZ_CHECK(Split(der, end - 1, &r, &pa, &a, &pc, &c) != 0);
    }
    return 0;
}

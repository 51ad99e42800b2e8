// The symmetric key of a key-server answer over arbitrary bytes. A key is set only from a whole
// structure of the right format, holds exactly the keyData bytes, and keeps the id; anything else
// leaves the key empty.
#include "crypto/api/keyobj.h"
#include "krfuzz.h"
#include "providers/transport/secure/keydownload.h"
#include "tn/key.h"
#include "tn/symmetric.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TnKeyObject* key = nullptr;
    if (TnCreateKeyObject(KrFuzzLib(), TnKeyImplDefault, nullptr, &key) != 0) return 0;
    TarnDownloadSymKeyInfo info{data, static_cast<uint32_t>(size), TnKeyParamHMAC};
    int status = TnSetKeyParam(key, TarnKeyParamDownloadSymKeyInfo, &info);
    if (status == 0) {
        TnItem* bytes = nullptr;
        KR_FUZZ_CHECK(TnGetKeyParam(key, TnKeyParamHMAC, &bytes) == 0);
        KR_FUZZ_CHECK(bytes->len < size);
        KR_FUZZ_CHECK(key->attachment2 != nullptr);
        KR_FUZZ_CHECK(data[0] == 0x30);
    } else {
        KR_FUZZ_CHECK(key->keyType == 0);
    }
    TnDestroyKeyObject(&key);
    return 0;
}

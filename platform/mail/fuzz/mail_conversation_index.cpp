// Conversation indexes built on a stored parent index: a parent shorter than a header is refused
// with nothing handed out; any other comes back whole with one block after it, and the new index
// in turn is a parent the same way.
#include <cstring>
#include <string>

#include "krfuzz.h"
#include "platform/mapi.h"

namespace {

std::string Child(const std::string& parent, SCODE* sc)
{
    ULONG size = 7;
    LPBYTE bytes = nullptr;
    std::string copy = parent;
    *sc = ScCreateConversationIndex(static_cast<ULONG>(copy.size()),
                                    copy.empty() ? nullptr : reinterpret_cast<LPBYTE>(copy.data()), &size, &bytes);
    std::string out;
    if (SUCCEEDED(*sc)) {
        KR_FUZZ_CHECK(bytes != nullptr);
        out.assign(reinterpret_cast<const char*>(bytes), size);
    } else {
        KR_FUZZ_CHECK(bytes == nullptr && size == 0);
    }
    MAPIFreeBuffer(bytes);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string parent(reinterpret_cast<const char*>(data), size);
    SCODE sc = S_OK;
    const std::string child = Child(parent, &sc);
    if (parent.empty()) {
        KR_FUZZ_CHECK(sc == S_OK && child.size() == 22);
    } else if (parent.size() < 22) {
        KR_FUZZ_CHECK(sc == E_INVALIDARG);
    } else {
        KR_FUZZ_CHECK(sc == S_OK && child.size() == parent.size() + 5 && child.compare(0, parent.size(), parent) == 0);
        const std::string grandChild = Child(child, &sc);
        KR_FUZZ_CHECK(sc == S_OK && grandChild.compare(0, child.size(), child) == 0);
    }
    return 0;
}

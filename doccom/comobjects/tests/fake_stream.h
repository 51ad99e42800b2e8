// A COM stream over bytes in memory whose answers a test can spoil: Read, Write, Seek and Stat
// each fail with a chosen HRESULT, and its position may stand far past its bytes (reads there
// give nothing), so positions above 4 GiB can be seen without the memory. It is transacted: Revert
// gives back the bytes it held at its last Commit (or was made with).
#pragma once

#include <functional>
#include <string>

#include "platform/com.h"

namespace doccomtest {

struct FakeStreamScript {
    HRESULT readResult = S_OK;          // S_OK: the bytes; another value is answered with nothing read
    HRESULT writeResult = S_OK;         // S_OK: appended at the position
    ULONG writeAtMost = 0xFFFFFFFFu;    // a Write takes no more than this many bytes (S_OK all the same)...
    unsigned wholeWritesFirst = 0;      // ...once this many writes have been taken whole
    ULONG claimsMore = 0;               // a Read or Write reports this many bytes more than it moved...
    unsigned long long claimsFrom = 0;  // ...once it starts at or past this position
    HRESULT seekResult = S_OK;
    HRESULT statResult = S_OK;
    std::function<void()> onRead;     // called before every read
    unsigned long long statSize = 0;  // the size Stat reports when not 0, else the bytes'
};

class FakeStream;
platform::com::ComPtr<IStream> NewFakeStream(std::string bytes, FakeStreamScript script = {});
// The bytes of a fake stream, and the reference count its object holds now.
std::string FakeStreamBytes(IStream* stream);
ULONG FakeStreamReferences(IStream* stream);

}  // namespace doccomtest

// IStream::CopyTo for the streams of this folder, in 64 KiB chunks through the source's own Read.
#pragma once

#include <algorithm>

#include "platform/com_stream.h"

namespace platform::com::detail {

// Copies up to `size` bytes from the source's position to the target's: stops at the source's end
// or the first failure, and reports what was read and written so far either way.
inline HRESULT CopyStreamTo(IStream* source, IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read,
                            ULARGE_INTEGER* written)
{
    if (!target) return STG_E_INVALIDPOINTER;
    ULONGLONG done = 0, put = 0;
    BYTE buffer[65536];
    HRESULT hr = S_OK;
    while (done < size.QuadPart) {
        ULONG chunk = static_cast<ULONG>(std::min<ULONGLONG>(sizeof buffer, size.QuadPart - done));
        ULONG got = 0;
        if (FAILED(hr = source->Read(buffer, chunk, &got)) || got == 0) break;
        done += got;
        ULONG w = 0;
        hr = target->Write(buffer, got, &w);
        put += w;
        if (FAILED(hr)) break;
    }
    if (read) read->QuadPart = done;
    if (written) written->QuadPart = put;
    return FAILED(hr) ? hr : S_OK;
}

}  // namespace platform::com::detail

// The file share mode of an STGM_SHARE_* flag, for the streams and storages opened over files.
#pragma once

#include "platform/com_stream.h"
#include "platform/kernel.h"

namespace platform::com::detail {

// False for a share flag that is none of the four.
inline bool ShareModeFromStgm(DWORD mode, DWORD& share)
{
    switch (mode & 0x70) {
        case STGM_SHARE_EXCLUSIVE:
            share = 0;
            return true;
        case STGM_SHARE_DENY_WRITE:
            share = FILE_SHARE_READ;
            return true;
        case STGM_SHARE_DENY_READ:
            share = FILE_SHARE_WRITE;
            return true;
        case 0:
        case STGM_SHARE_DENY_NONE:
            share = FILE_SHARE_READ | FILE_SHARE_WRITE;
            return true;
        default:
            return false;
    }
}

}  // namespace platform::com::detail

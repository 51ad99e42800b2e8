// An attachment's file name: read from the first of its name properties that it has, and written
// into all three at once.
#pragma once

#include <string>

#include "platform/mapi.h"

namespace outlook {

struct AttachmentName {
    enum Kind { kNone, kWide, kNarrow } kind = kNone;
    std::u16string wide;
    std::string narrow;  // the ANSI code page
    HRESULT lastError = S_OK;
};

// The long file name, the file name or the display name: the first wide one that can be read,
// else the first narrow one.
AttachmentName ReadAttachmentName(IAttach* attachment);

// The three wide names in one SetProps, else the three narrow ones (the name in the ANSI code
// page); false when the store takes neither.
bool SetAttachmentNames(IAttach* attachment, const std::u16string& name);

}  // namespace outlook

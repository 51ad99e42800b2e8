// Putting a file a command made at a name a person chose, and making the file that protected bytes
// are written into beside a document.
#pragma once

#include <string>

#include "platform/file_identity.h"
#include "platform/kernel.h"
#include "platform/ui.h"

class KrPlace {
public:
    // Puts `source` at `destination`, a name a person chose: moved as MoveFileWithCopyFallback
    // moves (across file systems a copy, then a wipe of the source when `wipeSource`), or with
    // `copy` copied. Never over a file other than the very one the person agreed to replace
    // (`replacing`, null for none): where another is at the name (one that appeared after the
    // person was asked, or took the place of the one agreed to), the person is asked again
    // ("Confirm Save As") about that file; a folder at the name is never replaced, and the person is
    // told so. ERROR_SUCCESS; ERROR_CANCELLED when the person would not replace it or a folder is
    // there (nothing changed); else the reason, with nothing of the source left there.
    static DWORD AtChosenName(HWND owner, const std::u16string& source, const std::u16string& destination,
                              const platform::FileIdentity* replacing, bool copy = false, bool wipeSource = true);
    // A new empty file of its own beside `document` for protected bytes that are to replace it: a
    // temporary of the suite (GetTempFileNameW), or, where the folder's file system keeps none
    // (FUSE), a file named as unfinished beside it (platform::CreateUnfinishedFile), which a start
    // removes once this process has gone. Its path, or empty with the last error set.
    static std::u16string NewFileForProtectedBytes(const std::u16string& document);
};

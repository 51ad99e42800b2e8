// Whether a file is an Office document protected by the suite: a compound file whose
// "EncryptedPackage" stream begins with the suite's marker "ICE0".
#pragma once

#include <string>

namespace shell {

enum class OfficeFileMarking {
    kNotACompoundFile,  // missing, unreadable, or another kind of file (an ordinary package)
    kUnmarked,          // a compound file without the stream, with fewer than 4 bytes or other bytes
    kMarked,
};

// Opens the file denying others to write; when another holder's sharing forbids that, once more
// with priority, so that a document open in its editor is still recognised. Nothing stays open.
OfficeFileMarking MarkingOfOfficeFile(const std::u16string& path);

}  // namespace shell

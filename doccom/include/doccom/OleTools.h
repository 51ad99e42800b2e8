// Structured storage and in-place editing decisions for the editing host and the command
// manager's open command: which route a decrypted content type takes (OLE embedding, the PDF
// editor's open command, or none), and moving document bytes in and out of object storages.
// Nothing here shows a message or throws: failures are logged and give false, empty or null.
#pragma once

#include <list>
#include <string>
#include <utility>

#include "platform/com_ptr.h"
#include "platform/ole.h"
#include "platform/ole_embedding.h"

class OleTools {
public:
    // The extension of a file name: the text after its last ".", trimmed of " \t\n\r" and
    // lower-cased; empty without a ".".
    static std::u16string ExtensionFromFilename(const std::u16string& filename);

    // Edit through OLE: the table of Office and PDF types over the install records, then the
    // whole extensions listed in "FileExtensionsForOLESupport" (HKCU, else HKLM). A name without
    // an extension never qualifies.
    static bool IsFileTypeSupportedForOLE(const std::u16string& contentFilename);
    // PDF content while the full PDF editor is installed: opened with its open command.
    static bool IsPdfEditableWithAcrobat(const std::u16string& contentFilename);
    static bool IsAdobeProductInstalled(const std::u16string& product);
    static bool IsOfficeApplicationInstalled(const std::u16string& application);
    static bool IsOfficeApplicationPathContaining(const std::u16string& application, const std::u16string& text);
    // "CONTENTS" for "pdf", "Package" for "docx", "xlsx" and "pptx", empty otherwise.
    static std::u16string ContentStreamNameForExtension(const std::u16string& extension);
    // Exactly "doc", "xls" or "ppt": the document is the whole storage.
    static bool IsLegacyOfficeExtension(const std::u16string& extension);
    // True when the text holds no ".".
    static bool HasNoDot(const std::u16string& text);
    // Whether a save of this type can be taken back out of the object: a named content stream or
    // a compound-file type. Other types are extracted instead of edited, so no edit is lost.
    static bool IsContentExtractable(const std::u16string& contentFilename);

    // An embedded object of the file and the storage that holds it. A compound-file document is
    // loaded from a copy, so the file itself is never written by its server. Either member may
    // be null after a failure, which is logged; the caller needs both.
    static std::pair<platform::com::ComPtr<IOleObject>, platform::com::ComPtr<IStorage>>
    NewOleObjectAndStorageFromFilePath(const std::u16string& path, IOleClientSite* site);
    // The names of the object's verbs; empty for an object without a verb enumerator.
    static std::list<std::u16string> GetOleObjectVerbs(IOleObject* object);

    // A copy of `storage` in a compound file on a byte array in memory; both null on failure.
    static std::pair<platform::com::ComPtr<ILockBytes>, platform::com::ComPtr<IStorage>> DumpIStorageToMemoryIStorage(
        IStorage* storage);
    // The document's bytes out of an object's storage, in a memory stream at its start; null for
    // a type without a content stream and on any failure.
    static platform::com::ComPtr<IStream> CopyContentStreamFromOLEIStorage(IStorage* storage,
                                                                           const std::u16string& extension);
    // The named stream opened read-write; when it is open elsewhere (STG_E_ACCESSDENIED), from a
    // temporary copy of the storage. Returns the storage used and the stream (either may be null).
    static std::pair<platform::com::ComPtr<IStorage>, platform::com::ComPtr<IStream>> OpenStreamWithCopyFallback(
        IStorage* storage, const std::u16string& streamName);
    // A new temporary compound file (0600, in the private temporary folder) holding a copy of
    // `storage`; the caller wipes it. Empty on failure, with no file left behind.
    static std::u16string DumpIStorageToTemporaryFile(IStorage* storage);
};

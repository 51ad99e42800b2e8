/*
 * Decides from a filename's extension and the installed programs whether a document can be handled
 * as an OLE object, builds such objects, and gets document content back out of their storage. The
 * support checks search version sub-keys in the registry, with a configurable extension list as
 * the last resort. Object creation puts each object in a temporary storage that is returned beside
 * it. Extraction turns an extension into a named stream or a dump of the whole storage, and
 * returns the bytes as a memory stream. COM failures come back as null pointers or empty strings,
 * so callers must test what they get.
 */
#include "doccom/OleTools.h"

#include <exception>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "platform/registry.h"

namespace {

using platform::com::ComPtr;

const std::u16string kLeafvaneKey = u"Software\\Orvanta\\Leafvane";
constexpr int kMaxValueLength = 512;
// Registry key names hold at most 255 characters, so this leaves room for a terminator.
constexpr DWORD kMaxKeyNameLength = 256;
// STGM_DELETEONRELEASE ties the backing file to the storage: it disappears with the last
// reference, so whoever needs the data must keep the storage pointer.
constexpr DWORD kTemporaryStorageMode = STGM_DELETEONRELEASE | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;

std::string Hex(HRESULT hr)
{
    char text[16];
    // The text takes ten characters and a terminator, for example "0x80030005", so it fits the
    // buffer. The cast is there because HRESULT is signed and %X expects an unsigned value.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::u16string MachineString(const std::u16string& key, const std::u16string& name)
{
    std::u16string value;
    // The outcome of the read is not reported; callers judge by whether the string is empty.
    KrBase::ReadRegistryString(value, HKEY_LOCAL_MACHINE, key, name, kMaxValueLength);
    return value;
}

// Any version sub-key (those whose names hold "." when `versionsOnly`) of `key` whose
// `<sub-key><suffix>` value `name` is not empty and contains `text`.
bool AnyVersionValueContains(const std::u16string& key, bool versionsOnly, const std::u16string& suffix,
                             const std::u16string& name, const std::u16string& text)
{
    for (const std::u16string& version : KrBase::EnumRegistrySubkeys(key, kMaxKeyNameLength)) {
        // Under the Office key this passes a name such as "12.0" and skips one such as "Common".
        if (versionsOnly && version.find(u'.') == std::u16string::npos) continue;
        std::u16string value = MachineString(key + u"\\" + version + suffix, name);
        // The search is case-sensitive, and an empty `text` is found at position 0, so it accepts
        // any value that is not empty. The first match ends the search, whichever version it
        // belongs to.
        if (!value.empty() && value.find(text) != std::u16string::npos) return true;
    }
    return false;
}

// The extensions listed in "FileExtensionsForOLESupport": the user's list, else the machine's,
// cut into whole extensions at ";", "," and blanks, lower-cased, without entries holding a dot.
std::list<std::u16string> ListedExtensions()
{
    std::u16string value = KrBase::GetUserRegistryString(kLeafvaneKey, u"FileExtensionsForOLESupport", kMaxValueLength);
    // The machine's list is a fallback, not an addition: one entry in the user's list hides the
    // whole machine list.
    if (value.empty())
        value = KrBase::GetMachineRegistryString(kLeafvaneKey, u"FileExtensionsForOLESupport", kMaxValueLength);
    std::list<std::u16string> extensions;
    std::u16string current;
    auto flush = [&] {
        // Adjacent separators leave an empty piece, which is dropped here. For example, "odt;
        // .ods,ODP" yields "odt" and "odp": the blank after ";" adds nothing and ".ods" is refused
        // for its dot.
        if (!current.empty() && OleTools::HasNoDot(current)) extensions.push_back(KrBase::LoweredString(current));
        current.clear();
    };
    for (char16_t c : value) {
        if (c == u';' || c == u',' || c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
            flush();
        } else {
            current.push_back(c);
        }
    }
    // The last entry has no separator behind it, so it is still waiting in `current`.
    flush();
    return extensions;
}

}  // namespace

std::u16string OleTools::ExtensionFromFilename(const std::u16string& filename)
{
    return KrBase::LoweredExtensionFromFilepath(filename);
}

bool OleTools::IsFileTypeSupportedForOLE(const std::u16string& contentFilename)
{
    KrScopeLogger log("KrCOM3", "KrCOM3.OleTools.IsFileTypeSupportedForOLE", 4);
    log.Write("Called");
    const std::u16string extension = ExtensionFromFilename(contentFilename);
    // Each extension named from here to "pptx" returns its own answer, so adding one of them to
    // the configured list changes nothing. A PDF needs Reader without full Acrobat;
    // IsPdfEditableWithAcrobat covers the other case.
    if (extension == u"pdf")
        return IsAdobeProductInstalled(u"Acrobat Reader") && !IsAdobeProductInstalled(u"Adobe Acrobat");
    if (extension == u"doc" || extension == u"rtf") return IsOfficeApplicationInstalled(u"Word");
    // The XML formats ask for more than the older ones: the application's install path must also
    // contain "Office12", whereas "doc" accepts any recorded path.
    if (extension == u"docx") return IsOfficeApplicationPathContaining(u"Word", u"Office12");
    if (extension == u"xls") return IsOfficeApplicationInstalled(u"Excel");
    if (extension == u"xlsx") return IsOfficeApplicationPathContaining(u"Excel", u"Office12");
    if (extension == u"ppt") return IsOfficeApplicationInstalled(u"PowerPoint");
    if (extension == u"pptx") return IsOfficeApplicationPathContaining(u"PowerPoint", u"Office12");
    // Compared whole: a plain substring search would admit every piece of a listed name, and
    // the empty extension of a name without a dot.
    if (extension.empty()) return false;
    // The list is read from the registry on each call, so a changed setting takes effect without a
    // restart.
    for (const std::u16string& listed : ListedExtensions()) {
        if (listed == extension) return true;
    }
    return false;
}

bool OleTools::IsPdfEditableWithAcrobat(const std::u16string& contentFilename)
{
    return ExtensionFromFilename(contentFilename) == u"pdf" && IsAdobeProductInstalled(u"Adobe Acrobat");
}

bool OleTools::IsAdobeProductInstalled(const std::u16string& product)
{
    // Sub-keys are not filtered by a dot here, so a version named without one, such as "DC",
    // counts too.
    return AnyVersionValueContains(u"Software\\Adobe\\" + product, false, u"\\InstallPath", u"", u"");
}

bool OleTools::IsOfficeApplicationInstalled(const std::u16string& application)
{
    return IsOfficeApplicationPathContaining(application, u"");
}

bool OleTools::IsOfficeApplicationPathContaining(const std::u16string& application, const std::u16string& text)
{
    return AnyVersionValueContains(u"Software\\Microsoft\\Office", true, u"\\" + application + u"\\InstallRoot",
                                   u"Path", text);
}

// Expects the extension in lower case and without its dot, as ExtensionFromFilename is used to
// supply it. An empty result means that the content is not kept under a known stream name.
std::u16string OleTools::ContentStreamNameForExtension(const std::u16string& extension)
{
    if (extension == u"pdf") return u"CONTENTS";
    if (extension == u"docx" || extension == u"xlsx" || extension == u"pptx") return u"Package";
    return {};
}

bool OleTools::IsLegacyOfficeExtension(const std::u16string& extension)
{
    return extension == u"doc" || extension == u"xls" || extension == u"ppt";
}

// Also true for empty text, which is why the list parser tests for that separately.
bool OleTools::HasNoDot(const std::u16string& text)
{
    return text.find(u'.') == std::u16string::npos;
}

// Uses the same two tests that CopyContentStreamFromOLEIStorage branches on, so a new format must
// be added where both see it. "docx" passes through its stream name and "doc" as a legacy format,
// while "rtf" fails here although IsFileTypeSupportedForOLE can accept it.
bool OleTools::IsContentExtractable(const std::u16string& contentFilename)
{
    const std::u16string extension = ExtensionFromFilename(contentFilename);
    return !ContentStreamNameForExtension(extension).empty() || IsLegacyOfficeExtension(extension);
}

std::pair<ComPtr<IOleObject>, ComPtr<IStorage>> OleTools::NewOleObjectAndStorageFromFilePath(const std::u16string& path,
                                                                                             IOleClientSite* site)
{
    KrScopeLogger log("KrCOM3", "KrCOM3.OleTools.NewOleObjectAndStorageFromFilePath", 4);
    log.Write("Called");
    ComPtr<IOleObject> object;
    ComPtr<IStorage> storage;
    try {
        // Thrown after a failure has been logged, to leave the nested steps for the shared return
        // at the end.
        struct Stop : std::exception {};
        // Anything but S_OK takes this branch, including a file that cannot be examined;
        // OleCreateFromFile then reports the failure.
        if (StgIsStorageFile(path.c_str()) != S_OK) {
            log.Write("File is not IStorage");
            log.Write("Creating IStorage");
            // With a null name the system picks a unique temporary file.
            HRESULT hr = StgCreateStorageEx(nullptr, kTemporaryStorageMode, STGFMT_STORAGE, 0, nullptr, nullptr,
                                            IID_IStorage, reinterpret_cast<void**>(&storage));
            if (FAILED(hr)) {
                log.WriteAt(2, "failed to create IStorage: \"" +
                                   KrBase::UTF8StringFromW(KrBase::SystemErrorMessage(static_cast<DWORD>(hr))) + "\"");
                throw Stop();
            }
            log.Write("Create OLEObject");
            hr = OleCreateFromFile(CLSID_NULL, path.c_str(), IID_IOleObject, OLERENDER_NONE, nullptr, site,
                                   storage.Get(), reinterpret_cast<void**>(&object));
            if (FAILED(hr)) {
                log.WriteAt(2, "failed to create OLEObject: \"" +
                                   KrBase::UTF8StringFromW(KrBase::SystemErrorMessage(static_cast<DWORD>(hr))) + "\"");
                throw Stop();
            }
        } else {
            log.Write("File is IStorage.");
            std::u16string copyPath = KrBase::GetTempFilepath();
            // A missing temporary path is turned into an error code so that it shares the failure
            // handling below.
            HRESULT hr = copyPath.empty()
                             ? STG_E_MEDIUMFULL
                             : StgCreateStorageEx(copyPath.c_str(), kTemporaryStorageMode, STGFMT_STORAGE, 0, nullptr,
                                                  nullptr, IID_IStorage, reinterpret_cast<void**>(&storage));
            if (FAILED(hr)) {
                log.WriteAt(2, "StgCreateStorageEx failed with error:" + Hex(hr));
                throw Stop();
            }
            {
                // The object is loaded from a copy, so its later changes do not reach the user's
                // file. This scope ends the exclusive hold on that file before OleLoad runs.
                ComPtr<IStorage> file;
                hr = StgOpenStorageEx(path.c_str(), STGM_SHARE_EXCLUSIVE | STGM_READWRITE, STGFMT_STORAGE, 0, nullptr,
                                      nullptr, IID_IStorage, reinterpret_cast<void**>(&file));
                if (FAILED(hr)) {
                    log.WriteAt(2, "StgOpenStorageEx failed with error:" + Hex(hr));
                    throw Stop();
                }
                hr = file->CopyTo(0, nullptr, nullptr, storage.Get());
                if (FAILED(hr)) {
                    log.WriteAt(2, "IStorage::CopyTo failed with error: " + Hex(hr));
                    throw Stop();
                }
            }
            hr = OleLoad(storage.Get(), IID_IOleObject, site, reinterpret_cast<void**>(&object));
            if (FAILED(hr)) {
                log.WriteAt(2, "OleLoad failed with error:" + Hex(hr));
                throw Stop();
            }
        }
    } catch (const std::exception&) {
    }
    // After a failure the object is null, yet the storage may already be set, so success must be
    // judged by the object. The storage has to be kept with the object, which goes on using it.
    return {object, storage};
}

std::list<std::u16string> OleTools::GetOleObjectVerbs(IOleObject* object)
{
    std::list<std::u16string> names;
    ComPtr<IEnumOLEVERB> verbs;
    // The enumerator is tested as well as the result, because a success code can arrive without
    // one.
    if (!object || FAILED(object->EnumVerbs(&verbs)) || !verbs) return names;
    OLEVERB verb{};
    ULONG fetched = 0;
    while (verbs->Next(1, &verb, &fetched) == S_OK && fetched == 1) {
        // The name is allocated by the enumerator and must be freed here. Verbs without a name are
        // skipped and their numbers are not kept, so a position in the list is not a verb number.
        if (verb.lpszVerbName) {
            names.emplace_back(verb.lpszVerbName);
            CoTaskMemFree(verb.lpszVerbName);
        }
    }
    return names;
}

std::pair<ComPtr<ILockBytes>, ComPtr<IStorage>> OleTools::DumpIStorageToMemoryIStorage(IStorage* storage)
{
    KrScopeLogger log("KrCOM3", "KrCOM3.OleTools.DumpIStorageToMemoryIStorage", 4);
    log.Write("Called");
    ComPtr<ILockBytes> bytes;
    ComPtr<IStorage> memory;
    // TRUE makes the memory block go away with the last reference to the byte array.
    HRESULT hr = CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes);
    if (FAILED(hr)) {
        log.WriteAt(2, "CreateILockBytesOnHGlobal failed with error: " + Hex(hr));
        return {};
    }
    hr = StgCreateDocfileOnILockBytes(bytes.Get(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0, &memory);
    if (FAILED(hr)) {
        log.WriteAt(2, "StgCreateDocfileOnILockBytes failed with error: " + Hex(hr) + ", " +
                           KrBase::UTF8StringFromW(KrBase::SystemErrorMessage(static_cast<DWORD>(hr))));
        return {};
    }
    // A null source becomes an error code and takes the same exit as a failed copy. The result
    // therefore holds either both pointers or neither.
    hr = storage ? storage->CopyTo(0, nullptr, nullptr, memory.Get()) : STG_E_INVALIDPOINTER;
    if (FAILED(hr)) {
        log.WriteAt(2, "IStorage::CopyTo failed with error: " + Hex(hr));
        return {};
    }
    return {bytes, memory};
}

ComPtr<IStream> OleTools::CopyContentStreamFromOLEIStorage(IStorage* storage, const std::u16string& extension)
{
    KrScopeLogger log("KrCOM3", "KrCOM3.OleTools.CopyContentStreamFromOLEIStorage", 4);
    log.Write("Called");
    // The dump holds the clear document: wiped, after the stream on it has been released.
    KrBase::TempFileList temporaryFiles(true);
    try {
        ComPtr<IStorage> used;
        ComPtr<IStream> source;
        const std::u16string streamName = ContentStreamNameForExtension(extension);
        if (!streamName.empty()) {
            // `used` must live as long as `source`, because a stream stops working once its parent
            // storage is released.
            std::tie(used, source) = OpenStreamWithCopyFallback(storage, streamName);
        } else if (IsLegacyOfficeExtension(extension)) {
            // For the legacy formats the storage as a whole is the document, so it is written out
            // as a file and read back as plain bytes.
            std::u16string path = DumpIStorageToTemporaryFile(storage);
            if (path.empty()) return nullptr;
            temporaryFiles.Add(path);
            SHCreateStreamOnFileEx(path.c_str(), STGM_SHARE_EXCLUSIVE | STGM_READWRITE, FILE_ATTRIBUTE_NORMAL, FALSE,
                                   nullptr, &source);
        }
        // Catches an unknown extension, a stream that could not be opened and a dump that could
        // not be read, since none of them sets `source`.
        if (!source) return nullptr;
        ComPtr<IStream> memory;
        if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &memory))) return nullptr;
        if (FAILED(KrBase::CopyIStreamToIStream(source.Get(), memory.Get()))) return nullptr;
        // Lets the caller read from the first byte, wherever the copy left the position.
        KrBase::RewindStream(memory.Get());
        return memory;
    } catch (const std::exception&) {
        log.WriteAt(2, "Failed to copy the content stream");
        return nullptr;
    }
}

std::pair<ComPtr<IStorage>, ComPtr<IStream>> OleTools::OpenStreamWithCopyFallback(IStorage* storage,
                                                                                  const std::u16string& streamName)
{
    constexpr DWORD kMode = STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
    ComPtr<IStorage> used(storage);
    ComPtr<IStream> stream;
    if (!storage) return {};
    HRESULT hr = storage->OpenStream(streamName.c_str(), nullptr, kMode, 0, &stream);
    // Only a refusal of the access mode is retried, on a temporary copy that is open for writing.
    // Other errors, such as a missing stream, would recur in the copy.
    if (hr == STG_E_ACCESSDENIED) {
        ComPtr<IStorage> copy;
        if (SUCCEEDED(StgCreateStorageEx(nullptr, kTemporaryStorageMode, STGFMT_STORAGE, 0, nullptr, nullptr,
                                         IID_IStorage, reinterpret_cast<void**>(&copy))) &&
            SUCCEEDED(storage->CopyTo(0, nullptr, nullptr, copy.Get()))) {
            used = copy;
            used->OpenStream(streamName.c_str(), nullptr, kMode, 0, &stream);
        }
    }
    // The storage can be set while the stream is null, so the stream is the one to test. The
    // storage is whichever one the stream was opened on.
    return {used, stream};
}

// On success the file belongs to the caller, who must delete it; an empty path means that nothing
// is left to clean up.
std::u16string OleTools::DumpIStorageToTemporaryFile(IStorage* storage)
{
    std::u16string path = KrBase::GetTempFilepath();
    if (path.empty()) return {};
    // A copy of a clear document: wiped when a step fails.
    KrBase::TempFileList temporaryFiles(true);
    temporaryFiles.Add(path);
    {
        // The storage holds the file exclusively, so it is released at the end of this scope,
        // before the guard wipes the file or the caller opens it.
        ComPtr<IStorage> file;
        // The conditions run in order and stop at the first failure. Commit flushes the copied
        // data to disk before the path is handed out.
        if (!storage ||
            FAILED(StgCreateStorageEx(path.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, STGFMT_STORAGE,
                                      0, nullptr, nullptr, IID_IStorage, reinterpret_cast<void**>(&file))) ||
            FAILED(storage->CopyTo(0, nullptr, nullptr, file.Get())) || FAILED(file->Commit(STGC_DEFAULT))) {
            return {};
        }
    }
    // Taken off the list so that the file outlives this call.
    temporaryFiles.Remove(path);
    return path;
}

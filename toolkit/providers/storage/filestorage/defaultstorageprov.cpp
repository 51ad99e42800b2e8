// The file storage machinery shared by both file providers and the request-information store.
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "crypto/algorithms/sha1/sha1.h"
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "platform/core.h"
#include "platform/dpapi.h"
#include "platform/kernel.h"
#include "platform/shell.h"
#include "providers/storage/filestorage/filestore.h"
#include "providers/storage/filestorage/win32store.h"
#include "providers/time/tntime.h"
#include "tn/file.h"
#include "tn/memory.h"

static constexpr const char* kTarnModule = "providers/storage/filestorage/defaultstorageprov";

namespace {

// Standard Base64 alphabet, indexed by 6-bit values. It contains '/', which is why names built
// from it are rewritten before they are used as file names.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// One row ties a stored kind of value to the place its files go. TarnGetFileNameFromValueAlloc
// reads the row to choose the base folder, the subfolder and whether a district name becomes a
// further path level.
struct ValueFolder {
    uint32_t value;
    const char* subfolder;  // null: the folder itself
    bool district;
    bool defaultFolder;  // always under the default folder
};

// Changing a subfolder name here makes files already stored under the old name unreachable. Two
// rows share "Tokens": TARN_VALUE_CLIENT_TOKENS looks under the provider's own folder,
// TARN_VALUE_APPDATA_TOKENS under the default one, so the two meet only when the provider has no
// folder of its own.
constexpr ValueFolder kValueFolders[] = {
    {TARN_VALUE_IBE_KEYS, "ibekeys", false, false},
    {TARN_VALUE_TOKENS, "ibeTokens", true, false},
    {TARN_VALUE_CLIENT_KEYS, "Keys", false, false},
    {TARN_VALUE_CLIENT_TOKENS, "Tokens", true, false},
    {TARN_VALUE_APPDATA_TOKENS, "Tokens", true, true},
    {TARN_VALUE_SIGN_KEYS, "signkeys", false, false},
    {TARN_VALUE_KEY_AND_CERT, "keyandcert", false, false},
    {TARN_VALUE_CLIENT_SIGN_KEYS, "SigningKeys", false, false},
    {TARN_VALUE_CLIENT_KEY_AND_CERT, "signingkeyandcert", false, false},
    {TARN_VALUE_SYM_KEYS, "symkeys", false, false},
    {TARN_VALUE_CLIENT_SYM_KEYS, "symmetrickeys", false, false},
    {TARN_VALUE_SIGN_CERTS, "signcerts", false, false},
    {TARN_VALUE_CLIENT_SIGN_CERTS, "SigningCerts", false, false},
    {TARN_VALUE_PARAMS, "params", false, false},
    {TARN_VALUE_CURRENT_DISTRICT, "currentdistrict", false, false},
    {TARN_VALUE_POLICY, "policyxml", false, false},
    {TARN_VALUE_IBE_CACHE, "ibecacheentry", false, false},
    {TARN_VALUE_FOLDER, nullptr, false, false},
};

// Linear search in which the first match wins. An unknown value gives null, which the caller must
// turn into an error before it reads any column.
const ValueFolder* FindValue(uint32_t value)
{
    for (const auto& v : kValueFolders)
        if (v.value == value) return &v;
    return nullptr;
}

// The provider's folder: its own, else a new copy of the default (*owned set).
int ProviderFolder(TnStorageCtx* provider, bool forceDefault, char** outFolder, uint32_t* outLength, bool* owned)
{
    // With forceDefault set, the provider's own folder is passed over even when it has one. The
    // caller must look at *owned before freeing: a borrowed folder still belongs to the provider
    // data and is released with it.
    TarnFileProviderData* data = TarnProviderData(provider);
    if (data->folder && !forceDefault) {
        *outFolder = data->folder;
        *outLength = data->folderLength;
        *owned = false;
        return TN_SUCCESS;
    }
    *owned = true;
    return data->getDirectory(provider->header.libCtx, outFolder, outLength);
}

}  // namespace

// Looks at the last five characters and nothing else, so it accepts more names than
// WriterOfTemporary can take apart. The length test comes first because path + length - 5 would
// otherwise point before the string.
bool TarnIsTemporaryName(const char* path)
{
    size_t length = std::strlen(path);
    return length >= 5 && std::memcmp(path + length - 5, ".tmp~", 5) == 0;
}

// Turns 20 bytes into exactly 28 characters and writes no terminator. Six full groups of three
// bytes give 24 characters; the last group, at i = 18, has two bytes and gives three characters
// and one '='. The bytes 00 10 83, for example, make v = 0x001083, whose 6-bit pieces 0, 1, 2, 3
// become "ABCD".
void TarnEncodeDigestBase64(const uint8_t digest[20], char out[28])
{
    uint32_t o = 0;
    for (uint32_t i = 0; i < 20; i += 3) {
        uint32_t v = static_cast<uint32_t>(digest[i]) << 16;
        if (i + 1 < 20) v |= static_cast<uint32_t>(digest[i + 1]) << 8;
        if (i + 2 < 20) v |= digest[i + 2];
        out[o++] = kBase64[(v >> 18) & 63];
        out[o++] = kBase64[(v >> 12) & 63];
        out[o++] = i + 1 < 20 ? kBase64[(v >> 6) & 63] : '=';
        out[o++] = i + 2 < 20 ? kBase64[v & 63] : '=';
    }
}

// Makes a fixed-length file name from one or two strings of any content. The strings are hashed as
// one run of bytes with nothing between them, so "ab" with "c" gives the same name as "a" with
// "bc". A null or zero-length string adds nothing. The caller frees the returned name.
int TarnGetNameFromStringsAlloc(TnLibCtx* libCtx, const char* first, uint32_t firstLength, const char* second,
                                uint32_t secondLength, char** outName, uint32_t* outLength)
{
    tarn::sha1::State state;
    tarn::sha1::Init(state);
    if (first && firstLength) tarn::sha1::Update(state, first, firstLength);
    if (second && secondLength) tarn::sha1::Update(state, second, secondLength);
    uint8_t digest[tarn::sha1::kDigestLen];
    tarn::sha1::Final(state, digest);
    auto* name = static_cast<char*>(TARN_ALLOC(libCtx, TARN_HASHED_NAME_LENGTH + 1, 0));
    if (!name) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    TarnEncodeDigestBase64(digest, name);
    // A '/' inside the name would be read as a folder boundary. '^' is not in the Base64 alphabet,
    // so two different digests still give two different names. Stored files are found by this
    // exact spelling, so the replacement must not change.
    for (uint32_t i = 0; i < TARN_HASHED_NAME_LENGTH; ++i)
        if (name[i] == '/') name[i] = '^';
    name[TARN_HASHED_NAME_LENGTH] = '\0';
    *outName = name;
    *outLength = TARN_HASHED_NAME_LENGTH;
    return TN_SUCCESS;
}

// Joins base and up to three parts with the separator that the file context reports. A null part
// is left out together with its separator, while a part that is non-null but has length zero still
// gets one. The lengths rule, so the inputs need no terminator; the result has one and is the
// caller's to free.
int TarnCombineStringsForPathAlloc(TnLibCtx* libCtx, TnFileCtx* fileCtx, const char* base, uint32_t baseLength,
                                   const char* part1, uint32_t length1, const char* part2, uint32_t length2,
                                   const char* part3, uint32_t length3, char** outPath, uint32_t* outLength)
{
    char separator[3] = {0, 0, 0};
    uint32_t separatorLength = 0;
    int status = fileCtx->GetDirectorySeparator(fileCtx, separator, sizeof(separator), &separatorLength);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    const char* parts[3] = {part1, part2, part3};
    const uint32_t lengths[3] = {length1, length2, length3};
    // First pass: add up the size. With a one-character separator, a base of 10, "Keys", a null
    // part and a 28-character name give 10 + 5 + 29 = 44, and one more byte is allocated for the
    // terminator. The copying loop below must skip the same parts as this one.
    uint64_t total = baseLength;
    for (int i = 0; i < 3; ++i)
        if (parts[i]) total += separatorLength + lengths[i];
    auto* path = static_cast<char*>(TARN_ALLOC(libCtx, total + 1, 0));
    if (!path) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    uint32_t at = 0;
    std::memcpy(path, base, baseLength);
    at += baseLength;
    for (int i = 0; i < 3; ++i) {
        if (!parts[i]) continue;
        std::memcpy(path + at, separator, separatorLength);
        at += separatorLength;
        std::memcpy(path + at, parts[i], lengths[i]);
        at += lengths[i];
    }
    path[at] = '\0';
    *outPath = path;
    *outLength = at;
    return TN_SUCCESS;
}

// Builds folder, subfolder, district and hashed name, in that order, leaving out whatever is null.
// With a null name the result is the folder that holds the entries, which is how the token code
// gets the folder to list. A district passed for a kind whose row has no district level is
// ignored.
int TarnGetFileNameFromValueAlloc(TnStorageCtx* provider, const char* district, uint32_t districtLength,
                                  const char* name, uint32_t nameLength, uint32_t value, char** outPath,
                                  uint32_t* outLength)
{
    TnLibCtx* lib = provider->header.libCtx;
    const ValueFolder* folderInfo = FindValue(value);
    if (!folderInfo) {
        TARN_LOG_ORIGIN(lib, provider, TN_ERROR_INVALID_INPUT);
        return TN_ERROR_INVALID_INPUT;
    }
    // A district text that could leave its folder is refused: the name becomes a path component.
    if (folderInfo->district && district &&
        (districtLength == 0 || std::memchr(district, '/', districtLength) ||
         std::memchr(district, '\\', districtLength) ||
         (district[0] == '.' && (districtLength == 1 || (districtLength == 2 && district[1] == '.'))))) {
        TARN_LOG_ORIGIN(lib, provider, TN_ERROR_INVALID_STORAGE_REF);
        return TN_ERROR_INVALID_STORAGE_REF;
    }
    // These start out as null so that the cleanup at the end can run whichever step failed.
    char* folder = nullptr;
    uint32_t folderLength = 0;
    bool owned = false;
    int status = ProviderFolder(provider, folderInfo->defaultFolder, &folder, &folderLength, &owned);
    char* hashed = nullptr;
    uint32_t hashedLength = 0;
    if (status == TN_SUCCESS && name)
        status = TarnGetNameFromStringsAlloc(lib, name, nameLength, nullptr, 0, &hashed, &hashedLength);
    if (status == TN_SUCCESS) {
        const char* sub = folderInfo->subfolder;
        // The row decides, not the caller: the district counts only for kinds that are kept by
        // district.
        const char* dist = folderInfo->district ? district : nullptr;
        status = TarnCombineStringsForPathAlloc(lib, TarnProviderData(provider)->fileCtx, folder, folderLength, sub,
                                                sub ? static_cast<uint32_t>(std::strlen(sub)) : 0, dist,
                                                dist ? districtLength : 0, hashed, hashedLength, outPath, outLength);
    }
    TnFree(lib, &hashed);
    // A borrowed folder must stay alive, because the provider data goes on using it.
    if (owned) TnFree(lib, &folder);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, provider, status);
    return status;
}

// Lists one subfolder of the provider's own folder, or that folder itself when subfolder is null.
// It takes the subfolder as text and does not consult kValueFolders, so a caller that also passes
// a value must make sure both mean the same place. A successful call may yield a null list, which
// callers treat as empty.
int TarnGetStorageFileListAlloc(TnStorageCtx* provider, const char* subfolder, uint32_t subfolderLength, int recurse,
                                TarnFileList** outList)
{
    TnLibCtx* lib = provider->header.libCtx;
    char* folder = nullptr;
    uint32_t folderLength = 0;
    bool owned = false;
    char* path = nullptr;
    uint32_t pathLength = 0;
    int status = ProviderFolder(provider, false, &folder, &folderLength, &owned);
    if (status == TN_SUCCESS)
        status = TarnCombineStringsForPathAlloc(lib, TarnProviderData(provider)->fileCtx, folder, folderLength,
                                                subfolder, subfolderLength, nullptr, 0, nullptr, 0, &path, &pathLength);
    if (status == TN_SUCCESS) status = TarnProviderData(provider)->listFiles(lib, path, recurse, outList);
    TnFree(lib, &path);
    if (owned) TnFree(lib, &folder);
    if (status != TN_SUCCESS) TARN_LOG_NAMED(lib, provider, status, 0, "TarnGetStorageFileListAlloc");
    return status;
}

// Appends one entry to three parallel arrays, in which paths[i], times[i] and sizes[i] describe
// the same file. The path is copied, so the caller keeps its own. On failure the count and the
// entries already present are unchanged.
int TarnAddNameToNameList(TnLibCtx* libCtx, const char* path, uint32_t pathLength, const TnTime* creation,
                          uint32_t size, TarnFileList* list)
{
    // A full list grows by five slots, so a list with 5 of 5 used gets arrays of 10. A zeroed list
    // has count and capacity both 0 and takes this branch on its first entry. All three new arrays
    // are obtained before an old one is freed, so running out of memory leaves the list usable.
    if (list->count == list->capacity) {
        uint32_t capacity = list->capacity + 5;
        auto** paths = static_cast<char**>(TARN_ALLOC_ZERO(libCtx, capacity * sizeof(char*), 0));
        auto* times = static_cast<uint32_t*>(TARN_ALLOC_ZERO(libCtx, capacity * sizeof(uint32_t), 0));
        auto* sizes = static_cast<uint32_t*>(TARN_ALLOC_ZERO(libCtx, capacity * sizeof(uint32_t), 0));
        if (!paths || !times || !sizes) {
            TnFree(libCtx, &paths);
            TnFree(libCtx, &times);
            TnFree(libCtx, &sizes);
            TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
            return TN_ERROR_MEMORY;
        }
        // An empty list has null arrays, and memcpy must not be given a null pointer even for zero
        // bytes. The path pointers are moved, not duplicated, so just the old arrays are freed
        // below and not the strings.
        if (list->count) {
            std::memcpy(paths, list->paths, list->count * sizeof(char*));
            std::memcpy(times, list->times, list->count * sizeof(uint32_t));
            std::memcpy(sizes, list->sizes, list->count * sizeof(uint32_t));
        }
        TnFree(libCtx, &list->paths);
        TnFree(libCtx, &list->times);
        TnFree(libCtx, &list->sizes);
        list->paths = paths;
        list->times = times;
        list->sizes = sizes;
        list->capacity = capacity;
    }
    auto* copy = static_cast<char*>(TARN_ALLOC(libCtx, pathLength + 1, 0));
    if (!copy) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    std::memcpy(copy, path, pathLength);
    copy[pathLength] = '\0';
    uint32_t seconds = 0;
    // Zero stands for an unknown time. A time that cannot be converted costs the entry its time,
    // not its place in the list.
    if (creation && TarnConvertTimeToSeconds(libCtx, creation, &seconds) != TN_SUCCESS) seconds = 0;
    list->paths[list->count] = copy;
    list->times[list->count] = seconds;
    list->sizes[list->count] = size;
    // The count goes up last, once all three slots are filled, so it covers complete entries and
    // TarnFreeFileList can rely on it.
    ++list->count;
    return TN_SUCCESS;
}

// Appends source to whatever destination already holds. A null source counts as empty, which
// matters because a listing without files is returned as null. If an entry fails, those copied
// before it remain in destination, and the caller still has to free that list.
int TarnCopyFileList(TnLibCtx* libCtx, const TarnFileList* source, TarnFileList* destination)
{
    for (uint32_t i = 0; source && i < source->count; ++i) {
        TnTime time{};
        TarnSecondsToTnTime(source->times[i], &time);
        // Passing null for a stored 0 keeps an unknown time unknown in the copy, where it would
        // otherwise become a real date.
        int status =
            TarnAddNameToNameList(libCtx, source->paths[i], static_cast<uint32_t>(std::strlen(source->paths[i])),
                                  source->times[i] ? &time : nullptr, source->sizes[i], destination);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(libCtx, nullptr, status);
            return status;
        }
    }
    return TN_SUCCESS;
}

// The list must begin zeroed: count equal to capacity is what makes the first append allocate the
// arrays.
int TarnCreateFileList(TnLibCtx* libCtx, TarnFileList** outList)
{
    *outList = static_cast<TarnFileList*>(TARN_ALLOC_ZERO(libCtx, sizeof(TarnFileList), 0));
    if (*outList) return TN_SUCCESS;
    TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
    return TN_ERROR_MEMORY;
}

// Frees the path strings first, then the arrays, then the list. Null lists are accepted, so error
// paths can call it at any stage. TarnWin32GetFileListAlloc hands out its pointer after this call
// for an empty result and depends on that pointer being null by then.
void TarnFreeFileList(TnLibCtx* libCtx, TarnFileList** list)
{
    if (!list || !*list) return;
    TarnFileList* l = *list;
    for (uint32_t i = 0; i < l->count; ++i) TnFree(libCtx, &l->paths[i]);
    TnFree(libCtx, &l->paths);
    TnFree(libCtx, &l->times);
    TnFree(libCtx, &l->sizes);
    TnFree(libCtx, list);
}

// Module name logged for the Windows calls that fail in the listing, folder and protection
// functions below.
static constexpr const char* kListModule = "providers/storage/filestorage/win32filestore";

namespace {

// The writer's process id in a temporary's name as TarnReplaceFileWith writes it,
// "<entry>.<process id>.<serial>.tmp~"; 0 for a name of any other form.
DWORD WriterOfTemporary(const char* path)
{
    // Reads the name backwards from its suffix. For "k.4120.7.tmp~", of length 13, end is 8; the
    // serial starts at 7, the process id at 2, and the result is 4120. The suffix itself is not
    // checked here, so the caller must have tested it with TarnIsTemporaryName.
    const size_t length = std::strlen(path);
    if (length < 5) return 0;
    size_t end = length - 5;  // at ".tmp~"
    // Finds the run of digits that ends just before stop and reports where it begins. The run must
    // have a dot in front of it, and that dot is where the next search to the left stops.
    auto digitsBefore = [&](size_t stop, size_t* start) {
        size_t i = stop;
        while (i > 0 && path[i - 1] >= '0' && path[i - 1] <= '9') --i;
        // Refuses an empty run, a run at the very start of the path and one longer than ten
        // digits. Ten are enough for the largest 32-bit number, 4294967295, and keep the sum below
        // far from overflowing.
        if (i == stop || stop - i > 10 || i == 0 || path[i - 1] != '.') return false;
        *start = i;
        return true;
    };
    size_t serial = 0, pid = 0;
    if (!digitsBefore(end, &serial) || !digitsBefore(serial - 1, &pid)) return 0;
    unsigned long long value = 0;
    for (size_t i = pid; i < serial - 1; ++i) value = value * 10 + static_cast<unsigned>(path[i] - '0');
    // Ten digits can still exceed 32 bits, as 9999999999 does. Such a number is rejected, since
    // cutting it down would name some other process.
    return value > 0 && value <= 0xFFFFFFFFull ? static_cast<DWORD>(value) : 0;
}

// A temporary met in a listing is what a writer left when it was stopped before its rename: it
// goes once the process whose id its name carries is gone. Only a plain file of exactly that form
// is taken; one of a process that runs, this one's own included (another thread may be writing
// it), stays, as does anything whose writer cannot be told.
void TarnRemoveLeftTemporary(const char* path, DWORD attributes)
{
    // The attributes come from the directory search, so no further query is needed. A link or
    // other reparse point is left alone even if its name fits.
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return;
    const DWORD writer = WriterOfTemporary(path);
    if (writer == 0 || writer == GetCurrentProcessId()) return;
    // Getting a handle is taken to mean that the writer still exists. If its id has since been
    // given to another process, the file stays for now, and a later listing removes it once no
    // process has that id.
    if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, writer)) {
        CloseHandle(process);
        return;
    }
    std::u16string wide;
    if (!platform::Utf8ToUtf16(path, wide)) return;
    // The result is ignored on purpose of the listing: a temporary that cannot be deleted is still
    // left out of the list, and the next listing tries again.
    DeleteFileW(wide.c_str());
}

}  // namespace

// Collects the files of a folder, with paths built as folder, '/' and name. Subfolders are not
// entries themselves; with recurse set, their files are added with longer paths. An empty result
// is returned as null, not as a list of length zero, and the caller frees a non-null one with
// TarnFreeFileList.
int TarnWin32GetFileListAlloc(TnLibCtx* libCtx, const char* folder, int recurse, TarnFileList** outList)
{
    *outList = nullptr;
    size_t folderLength = std::strlen(folder);
    char* pattern = static_cast<char*>(TARN_ALLOC(libCtx, folderLength + 3, 0));
    if (!pattern) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    std::memcpy(pattern, folder, folderLength);
    // Three bytes: the slash, the star and the terminator, matching the three extra bytes
    // allocated.
    std::memcpy(pattern + folderLength, "/*", 3);
    char16_t* widePattern = nullptr;
    int status = TarnConvertMultiByteToWideAlloc(pattern, CP_UTF8, &widePattern, libCtx);
    TnFree(libCtx, &pattern);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(widePattern, &found);
    TnFree(libCtx, &widePattern);
    if (search == INVALID_HANDLE_VALUE) return TN_SUCCESS;  // a missing folder lists as empty
    TarnFileList* list = static_cast<TarnFileList*>(TARN_ALLOC_ZERO(libCtx, sizeof(TarnFileList), 0));
    if (!list) status = TN_ERROR_MEMORY;
    // FindFirstFileW has already filled found with the first entry, so each round handles the
    // current entry and then asks for the next one at the bottom.
    while (status == TN_SUCCESS) {
        char* name = nullptr;
        status = TarnConvertWideToMultiByteAlloc(found.cFileName, CP_UTF8, &name, libCtx);
        if (status != TN_SUCCESS) break;
        // The folder's own "." and ".." entries must be passed over; following them in a recursive
        // listing would go round without end.
        bool dot = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
        char* path = nullptr;
        size_t nameLength = std::strlen(name);
        if (!dot) {
            path = static_cast<char*>(TARN_ALLOC(libCtx, folderLength + 1 + nameLength + 1, 0));
            if (!path) status = TN_ERROR_MEMORY;
            if (path) {
                std::memcpy(path, folder, folderLength);
                path[folderLength] = '/';
                std::memcpy(path + folderLength + 1, name, nameLength + 1);
            }
        }
        TnFree(libCtx, &name);
        if (status != TN_SUCCESS) break;
        if (!dot && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            if (recurse) {
                TarnFileList* inner = nullptr;
                status = TarnWin32GetFileListAlloc(libCtx, path, recurse, &inner);
                // The inner paths already start with the full subfolder path, so they can be
                // appended unchanged. The strings are copied, which is why inner is freed whether
                // or not the copy succeeded.
                if (status == TN_SUCCESS) status = TarnCopyFileList(libCtx, inner, list);
                TarnFreeFileList(libCtx, &inner);
            }
        } else if (!dot && TarnIsTemporaryName(path)) {
            TarnRemoveLeftTemporary(path, found.dwFileAttributes);
        } else if (!dot) {
            // The time a file was last written: the stores write each entry file whole, so it is
            // when the entry was stored (a creation time cannot be set to the store's clock).
            TnTime creation{};
            SYSTEMTIME st{};
            // The conversion keeps the time in UTC. If it fails, the file is still listed, with no
            // time.
            bool haveTime = FileTimeToSystemTime(&found.ftLastWriteTime, &st) != FALSE;
            if (haveTime) {
                creation.year = st.wYear;
                creation.month = st.wMonth;
                creation.day = st.wDay;
                creation.hour = st.wHour;
                creation.minute = st.wMinute;
                creation.second = st.wSecond;
            }
            status = TarnAddNameToNameList(libCtx, path, static_cast<uint32_t>(folderLength + 1 + nameLength),
                                           haveTime ? &creation : nullptr, found.nFileSizeLow, list);
        }
        TnFree(libCtx, &path);
        if (status != TN_SUCCESS) break;
        if (!FindNextFileW(search, &found)) {
            // The error code has to be read straight after the failed call, before another system
            // call can replace it. Running out of files is the normal end of the loop; anything
            // else fails the whole listing, so that a partial one is not mistaken for complete.
            DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_FILES) {
                status = TN_ERROR_FILE_READ;
                TarnLogErrorFromContext(libCtx, nullptr, status, static_cast<int>(error),
                                        TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE, kListModule, __func__, __LINE__,
                                        "System function FindNextFileW failed");
            }
            break;
        }
    }
    // Reached from each way out of the loop, and also when the list could not be allocated and the
    // loop did not run.
    FindClose(search);
    if (status != TN_SUCCESS) {
        TarnFreeFileList(libCtx, &list);
        // TN_ERROR_FILE_READ was logged with its system code where it arose, so it is not added a
        // second time.
        if (status != TN_ERROR_FILE_READ) TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    if (list && list->count == 0) TarnFreeFileList(libCtx, &list);
    *outList = list;
    return TN_SUCCESS;
}

// Finds the current user's roaming application data folder through the shell and appends the
// product folder to it. It only forms the name and creates nothing on disk; the folders are made
// when a file is first written. The caller owns the returned string.
int TarnWin32GetQxDirectory(TnLibCtx* libCtx, char** outFolder, uint32_t* outLength)
{
    char16_t wide[MAX_PATH + 1] = {};
    HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, wide);
    if (FAILED(hr)) {
        TarnLogErrorFromContext(libCtx, nullptr, TN_ERROR_FILE_OPEN, static_cast<int>(hr),
                                TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE, kListModule, __func__, __LINE__,
                                "System function SHGetFolderPathW failed");
        return TN_ERROR_FILE_OPEN;
    }
    char* base = nullptr;
    int status = TarnConvertWideToMultiByteAlloc(wide, CP_UTF8, &base, libCtx);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    size_t baseLength = std::strlen(base);
    bool slash = baseLength && base[baseLength - 1] == '/';
    // Room for the base, a possible slash, seven letters and the terminator.
    auto* folder = static_cast<char*>(TARN_ALLOC(libCtx, baseLength + 1 + 7 + 1, 0));
    if (!folder) {
        TnFree(libCtx, &base);
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    std::memcpy(folder, base, baseLength);
    size_t at = baseLength;
    if (!slash) folder[at++] = '/';
    // Copies eight bytes to bring the terminator along but advances by seven, so the reported
    // length leaves it out. A base of 20 characters without a final slash gives 20 + 1 + 7 = 28.
    std::memcpy(folder + at, "Orvanta", 8);
    at += 7;
    TnFree(libCtx, &base);
    *outFolder = folder;
    *outLength = static_cast<uint32_t>(at);
    return TN_SUCCESS;
}

// Reads an open file to its end without decoding it. The unused path and password parameters are
// there so that it has the same shape as the other loaders and can be passed as one. The handle
// stays open and remains the caller's.
int TarnLoadDataAlloc(TnStorageCtx* provider, TnFileCtx* fileCtx, TarnFileHandle handle, const char* /*path*/,
                      const char* /*password*/, uint32_t /*passwordLength*/, unsigned char** outData,
                      uint32_t* outLength)
{
    TnLibCtx* lib = provider->header.libCtx;
    TarnFileInt size = 0;
    int status = fileCtx->GetFileSize(fileCtx, handle, nullptr, &size);
    // Sizes above 2147483647 are refused before the value is narrowed to 32 bits for the read
    // calls.
    if (status == TN_SUCCESS && size > 0x7FFFFFFFu) status = TN_ERROR_FILE_INVALID_SIZE;
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(lib, provider, status);
        return status;
    }
    // An empty file gets one byte of memory, so success yields a real pointer together with length
    // 0.
    auto* data = static_cast<unsigned char*>(TARN_ALLOC(lib, size ? size : 1, TN_MEMORY_KEY_MATERIAL));
    if (!data) {
        TARN_LOG_ORIGIN(lib, provider, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    uint32_t total = 0;
    // A read may deliver less than was asked for. With a size of 100 and a first read of 60, the
    // next round asks for 40 bytes at offset 60.
    while (total < size) {
        uint32_t got = 0;
        status = fileCtx->ReadFile(fileCtx, handle, static_cast<uint32_t>(size) - total, data + total, &got);
        // Added before the status is looked at, so bytes that arrive together with an end-of-file
        // status are counted. A file that turns out shorter than its reported size is accepted,
        // with the length actually read.
        total += got;
        if (status == TN_ERROR_FILE_END_OF_FILE) {
            status = TN_SUCCESS;
            break;
        }
        if (status != TN_SUCCESS) break;
    }
    if (status != TN_SUCCESS) {
        TnFree(lib, &data);
        TARN_LOG_APPEND(lib, provider, status);
        return status;
    }
    *outData = data;
    *outLength = total;
    return TN_SUCCESS;
}

// Opens a file, passes it to the given loader and cleans up. With a base, fileName is joined to
// it; with a null base, fileName is already the full path. A non-zero raw returns the loader's
// bytes as they are, while zero adds a terminator that outLength does not count. The outputs are
// written on success only.
int TarnGetFileContentsAlloc(TnStorageCtx* provider, TarnLoader loader, const char* base, const char* fileName,
                             int useExtraPassword, int raw, unsigned char** outData, uint32_t* outLength)
{
    TnLibCtx* lib = provider->header.libCtx;
    TarnFileProviderData* data = TarnProviderData(provider);
    TnFileCtx* fileCtx = data->fileCtx;
    char* joined = nullptr;
    uint32_t joinedLength = 0;
    int status = TN_SUCCESS;
    if (base)
        status = TarnCombineStringsForPathAlloc(lib, fileCtx, base, static_cast<uint32_t>(std::strlen(base)), fileName,
                                                static_cast<uint32_t>(std::strlen(fileName)), nullptr, 0, nullptr, 0,
                                                &joined, &joinedLength);
    const char* path = joined ? joined : fileName;
    // The password comes first: asking for it may finish an interrupted password change, which
    // rewrites files and must not find this one open.
    char* password = nullptr;
    uint32_t passwordLength = 0;
    bool gotPassword = false;
    if (status == TN_SUCCESS && useExtraPassword && data->getExtraPassword) {
        status = data->getExtraPassword(provider, 0, &password, &passwordLength);
        // Remembered separately because a later step may fail, and a password that was obtained
        // must still be given back, whereas one that was not must not be.
        gotPassword = status == TN_SUCCESS;
    }
    TarnFileHandle handle = nullptr;
    if (status == TN_SUCCESS) status = fileCtx->OpenFile(fileCtx, &handle, path, TN_FILE_MODE_READ, 0);
    unsigned char* loaded = nullptr;
    uint32_t loadedLength = 0;
    if (status == TN_SUCCESS)
        status = loader(provider, fileCtx, handle, path, password, passwordLength, &loaded, &loadedLength);
    if (status == TN_SUCCESS && !raw) {
        // The loader's buffer has no spare byte, so text needs a new one that is one byte longer.
        // It carries the same memory flag as loaded data, since the contents may be just as
        // sensitive.
        auto* text = static_cast<unsigned char*>(TARN_ALLOC(lib, loadedLength + 1, TN_MEMORY_KEY_MATERIAL));
        if (!text) {
            status = TN_ERROR_MEMORY;
        } else {
            if (loadedLength) std::memcpy(text, loaded, loadedLength);
            text[loadedLength] = 0;
            TnFree(lib, &loaded);
            loaded = text;
        }
    }
    // Has to wait until the loader has run, because the loader works with this password buffer.
    if (gotPassword && data->releaseExtraPassword) data->releaseExtraPassword(provider, &password, &passwordLength);
    if (handle) fileCtx->CloseFile(fileCtx, &handle);
    TnFree(lib, &joined);
    if (status != TN_SUCCESS) {
        TnFree(lib, &loaded);
        // A missing file is an ordinary answer for callers that look up an entry, and they
        // translate it themselves, so it is returned without a log entry.
        if (status != TN_ERROR_FILE_DOES_NOT_EXIST) TARN_LOG_APPEND(lib, provider, status);
        return status;
    }
    *outData = loaded;
    *outLength = loadedLength;
    return TN_SUCCESS;
}

// Lends out the identity's own buffer without copying it, so the pointer is good only while the
// identity lives. An empty encoding is refused because all such identities would hash to one and
// the same file name. Failures are logged by the callers.
int TarnStorageIdentityEncoding(TnIdentityObject* identity, const unsigned char** outEncoding, uint32_t* outLength)
{
    if (!identity || !identity->encoding || !identity->encodingLength) return TN_ERROR_INVALID_STORAGE_REF;
    *outEncoding = identity->encoding;
    *outLength = identity->encodingLength;
    return TN_SUCCESS;
}

// Finds an entry in one of two ways: by the file name derived from the identity, or, with a null
// identity, by its position in a fresh listing. The first uses value and the second uses
// subfolder, so both must describe the same folder. The bytes come back raw, with no terminator
// added.
int TarnGetEntryContentsFromIdentityAlloc(TnStorageCtx* provider, TarnLoader loader, TnIdentityObject* identity,
                                          uint32_t index, int useExtraPassword, const char* subfolder,
                                          uint32_t subfolderLength, uint32_t value, unsigned char** outData,
                                          uint32_t* outLength)
{
    TnLibCtx* lib = provider->header.libCtx;
    char* path = nullptr;
    uint32_t pathLength = 0;
    int status = TN_SUCCESS;
    TarnFileList* list = nullptr;
    if (identity) {
        const unsigned char* encoding = nullptr;
        uint32_t encodingLength = 0;
        // An identity leads to a single file, so an index other than 0 cannot refer to anything.
        status = index != 0 ? TN_ERROR_INVALID_STORAGE_REF
                            : TarnStorageIdentityEncoding(identity, &encoding, &encodingLength);
        if (status == TN_SUCCESS)
            status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, reinterpret_cast<const char*>(encoding),
                                                   encodingLength, value, &path, &pathLength);
    } else {
        status = TarnGetStorageFileListAlloc(provider, subfolder, subfolderLength, 0, &list);
        if (status == TN_SUCCESS && (!list || index >= list->count)) status = TN_ERROR_ENTRY_NOT_FOUND;
    }
    if (status == TN_SUCCESS)
        status = TarnGetFileContentsAlloc(provider, loader, nullptr, path ? path : list->paths[index], useExtraPassword,
                                          1, outData, outLength);
    // Covers an identity with nothing stored and also a file that disappeared between the listing
    // and the opening. Callers see one status for both.
    if (status == TN_ERROR_FILE_DOES_NOT_EXIST) status = TN_ERROR_ENTRY_NOT_FOUND;
    TnFree(lib, &path);
    TarnFreeFileList(lib, &list);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, provider, status);
    return status;
}

// With an identity the answer is 0 or 1, depending on whether its file is in the listing; without
// one it is the number of files listed. Nothing is opened, so the contents are not checked.
int TarnGetEntryCountFromIdentity(TnStorageCtx* provider, TnIdentityObject* identity, uint32_t* outCount,
                                  const char* subfolder, uint32_t subfolderLength, uint32_t value)
{
    TnLibCtx* lib = provider->header.libCtx;
    TarnFileList* list = nullptr;
    *outCount = 0;
    int status = TarnGetStorageFileListAlloc(provider, subfolder, subfolderLength, 0, &list);
    char* path = nullptr;
    uint32_t pathLength = 0;
    if (status == TN_SUCCESS && identity) {
        const unsigned char* encoding = nullptr;
        uint32_t encodingLength = 0;
        status = TarnStorageIdentityEncoding(identity, &encoding, &encodingLength);
        if (status == TN_SUCCESS)
            status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, reinterpret_cast<const char*>(encoding),
                                                   encodingLength, value, &path, &pathLength);
        for (uint32_t i = 0; status == TN_SUCCESS && list && i < list->count; ++i) {
            // The paths must agree byte for byte. One side is joined with the file context's
            // separator, the other comes from listFiles, which in the Windows listing joins with
            // '/'. The two have to use the same separator and the same folder spelling for a
            // match.
            if (std::strlen(list->paths[i]) == pathLength && std::memcmp(list->paths[i], path, pathLength) == 0) {
                *outCount = 1;
                break;
            }
        }
    } else if (status == TN_SUCCESS) {
        *outCount = list ? list->count : 0;
    }
    TnFree(lib, &path);
    TarnFreeFileList(lib, &list);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, provider, status);
    return status;
}

// Removes one entry by identity or, with a null identity, by position. The index plays no part
// when an identity is given. Positions come from a new listing on each call, so they can shift
// after a deletion, and a caller removing several should not reuse old indexes.
int TarnDeleteEntryFromIdentity(TnStorageCtx* provider, TnIdentityObject* identity, uint32_t index,
                                const char* subfolder, uint32_t subfolderLength, uint32_t value)
{
    TnLibCtx* lib = provider->header.libCtx;
    TnFileCtx* fileCtx = TarnProviderData(provider)->fileCtx;
    int status = TN_SUCCESS;
    if (identity) {
        const unsigned char* encoding = nullptr;
        uint32_t encodingLength = 0;
        char* path = nullptr;
        uint32_t pathLength = 0;
        status = TarnStorageIdentityEncoding(identity, &encoding, &encodingLength);
        if (status == TN_SUCCESS)
            status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, reinterpret_cast<const char*>(encoding),
                                                   encodingLength, value, &path, &pathLength);
        if (status == TN_SUCCESS) status = fileCtx->DeleteFile(fileCtx, nullptr, path);
        TnFree(lib, &path);
    } else {
        TarnFileList* list = nullptr;
        status = TarnGetStorageFileListAlloc(provider, subfolder, subfolderLength, 0, &list);
        // An index past the end, or an empty listing, deletes nothing and still returns success.
        if (status == TN_SUCCESS && list && index < list->count)
            status = fileCtx->DeleteFile(fileCtx, nullptr, list->paths[index]);
        TarnFreeFileList(lib, &list);
    }
    if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, provider, status);
    return status;
}

// The whole cache key is hashed: this toolkit's cache keys hold p, q and every coordinate, so no
// part of them alone is guaranteed to tell two parameter sets apart.
int TarnGetCacheEntryFileNameAlloc(TnStorageCtx* provider, int /*unused*/, const unsigned char* reference,
                                   uint32_t referenceLength, char** outPath, uint32_t* outLength)
{
    // Passing the key as the name is what gets it hashed, so binary keys of any length yield a
    // file name of fixed length in the cache folder.
    int status = TarnGetFileNameFromValueAlloc(provider, nullptr, 0, reinterpret_cast<const char*>(reference),
                                               referenceLength, TARN_VALUE_IBE_CACHE, outPath, outLength);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, provider, status);
    return status;
}

// Reads each token file of one district and offers its text to the caller's list. The first
// failure ends the run; tokens added before it stay in the list and in *outNewCount. A district
// without a token folder gives an empty listing and therefore a count of 0.
int TarnRetrieveNewAuthTokensFromDistrict(TnStorageCtx* provider, TarnLoader loader, TnDistrictObject* district,
                                          TnAuthTokenList* list, uint32_t* outNewCount, uint32_t value)
{
    TnLibCtx* lib = provider->header.libCtx;
    *outNewCount = 0;
    if (provider->providerNumber == TARN_STORAGE_PROVIDER_NULL) {
        TARN_LOG_ORIGIN(lib, provider, TN_ERROR_NO_STORAGE_PROVIDER_LOADED);
        return TN_ERROR_NO_STORAGE_PROVIDER_LOADED;
    }
    if (!district || !district->qualifiedName) {
        TARN_LOG_ORIGIN(lib, provider, TN_ERROR_INVALID_STORAGE_REF);
        return TN_ERROR_INVALID_STORAGE_REF;
    }
    char* folder = nullptr;
    uint32_t folderLength = 0;
    TarnFileList* files = nullptr;
    // The null name makes this the district's folder, not a file in it.
    int status = TarnGetFileNameFromValueAlloc(provider, district->qualifiedName, district->qualifiedNameLength,
                                               nullptr, 0, value, &folder, &folderLength);
    if (status == TN_SUCCESS) status = TarnProviderData(provider)->listFiles(lib, folder, 0, &files);
    for (uint32_t i = 0; status == TN_SUCCESS && files && i < files->count; ++i) {
        unsigned char* text = nullptr;
        uint32_t textLength = 0;
        // The arguments 1 and 0 ask for the extra password and for terminated text, since the list
        // takes the contents as characters.
        status = TarnGetFileContentsAlloc(provider, loader, nullptr, files->paths[i], 1, 0, &text, &textLength);
        int added = 0;
        // The file's time is the token's storing time: each token file is written once, stamped
        // with the store's clock. Only the provider's own folder is one whose files the caller
        // may delete through the list.
        TnTime stored{};
        const bool timed = files->times[i] != 0 && TarnSecondsToTnTime(files->times[i], &stored) == TN_SUCCESS;
        const char* own = value == TARN_VALUE_APPDATA_TOKENS ? nullptr : files->paths[i];
        // The text is freed at the end of the round and the paths after the loop, so the list has
        // to hold copies of whatever it keeps.
        if (status == TN_SUCCESS)
            status = TarnAddNewAuthTokenFrom(lib, list, reinterpret_cast<char*>(text), textLength,
                                             timed ? &stored : nullptr, own, &added);
        // Counts what the list reports as added, not the number of files read.
        if (added) ++*outNewCount;
        TnFree(lib, &text);
    }
    TarnFreeFileList(lib, &files);
    TnFree(lib, &folder);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(lib, provider, status);
    return status;
}

int TarnDefaultGetEnvelopeKey(TnStorageCtx* provider)
{
    TARN_LOG_ORIGIN(nullptr, provider, TN_ERROR_ENTRY_NOT_FOUND);
    return TN_ERROR_ENTRY_NOT_FOUND;
}

// Takes down a provider's data block; a null block is ignored. The password uses are ended first,
// while the file context, the random object and the folder are still there.
void TarnReleaseFileProviderData(TnStorageCtx* provider, void* block)
{
    auto* data = static_cast<TarnFileProviderData*>(block);
    if (!data) return;
    TnLibCtx* lib = provider->header.libCtx;
    TarnEndPasswordUses(provider);
    TnReleaseObjectReference(&data->fileCtx);
    TnReleaseObjectReference(&data->random);
    TnFree(lib, &data->folder);
    // The block is given back through TnFree, which runs no destructor, so the destructor is
    // called by hand. It must come after the members above are released and before the memory
    // goes.
    data->~TarnFileProviderData();
    TnFree(lib, &block);
}

// ---- Protection ----

namespace {

// Label handed to Windows along with the data. Reading passes null in its place, so it has no
// influence on whether a blob can be opened.
constexpr char16_t kDescription[] = u"OrvantaStore";

// The entropy block: the password and one zero byte (wiped by the caller).
unsigned char* MakeEntropy(TnLibCtx* libCtx, const char* password, uint32_t passwordLength)
{
    // The zero byte is part of the entropy, not just a terminator: "abc" yields the four bytes 61
    // 62 63 00. Protecting and unprotecting share this helper because any difference between them
    // would make stored blobs unreadable.
    auto* entropy = static_cast<unsigned char*>(TARN_ALLOC(libCtx, passwordLength + 1, TN_MEMORY_KEY_MATERIAL));
    if (!entropy) return nullptr;
    std::memcpy(entropy, password, passwordLength);
    entropy[passwordLength] = 0;
    return entropy;
}

}  // namespace

// Encrypts through the Windows data protection service, with the password, if any, as additional
// entropy. The flags are 0, which ties the blob to the current user's account and not to the whole
// machine. A null or empty password means no entropy at all, which is different from an entropy of
// one zero byte.
int TarnProtectAlloc(TnLibCtx* libCtx, const unsigned char* data, uint32_t length, const char* password,
                     uint32_t passwordLength, unsigned char** outBlob, uint32_t* outLength)
{
    unsigned char* entropy = nullptr;
    bool withPassword = password && passwordLength;
    if (withPassword && !(entropy = MakeEntropy(libCtx, password, passwordLength))) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    DATA_BLOB in{length, const_cast<BYTE*>(data)};
    // The length includes the zero byte. Without a password this blob has a null pointer, but then
    // it is not passed on.
    DATA_BLOB extra{passwordLength + 1, entropy};
    DATA_BLOB out{0, nullptr};
    int status = TN_SUCCESS;
    if (!CryptProtectData(&in, kDescription, withPassword ? &extra : nullptr, nullptr, nullptr, 0, &out)) {
        status = TN_ERROR_FILE_WRITE;
        TarnLogErrorFromContext(libCtx, nullptr, status, static_cast<int>(GetLastError()),
                                TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE, kListModule, "mQxStoreData", __LINE__,
                                "System function CryptProtectData failed");
    }
    TnFree(libCtx, &entropy);
    if (status != TN_SUCCESS) return status;
    // Windows allocated the output, and it has to go back through LocalFree. The copy lets callers
    // free the result with TnFree like every other buffer here. LocalFree comes before the null
    // test so that a failed copy does not leak it.
    auto* blob = static_cast<unsigned char*>(TarnDupBytes(libCtx, out.pbData, out.cbData, 0, __func__, __LINE__));
    uint32_t blobLength = out.cbData;
    LocalFree(out.pbData);
    if (!blob) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    *outBlob = blob;
    *outLength = blobLength;
    return TN_SUCCESS;
}

// Reverses TarnProtectAlloc and needs the same password, or the same absence of one. A wrong
// password is not told apart from a damaged blob or another user's: each ends as
// TN_ERROR_FILE_READ, with the system code in the log.
int TarnUnprotectAlloc(TnLibCtx* libCtx, const unsigned char* blob, uint32_t length, const char* password,
                       uint32_t passwordLength, unsigned char** outData, uint32_t* outLength)
{
    unsigned char* entropy = nullptr;
    bool withPassword = password && passwordLength;
    if (withPassword && !(entropy = MakeEntropy(libCtx, password, passwordLength))) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    DATA_BLOB in{length, const_cast<BYTE*>(blob)};
    DATA_BLOB extra{passwordLength + 1, entropy};
    DATA_BLOB out{0, nullptr};
    int status = TN_SUCCESS;
    if (!CryptUnprotectData(&in, nullptr, withPassword ? &extra : nullptr, nullptr, nullptr, 0, &out)) {
        status = TN_ERROR_FILE_READ;
        TarnLogErrorFromContext(libCtx, nullptr, status, static_cast<int>(GetLastError()),
                                TN_LOG_ORIGIN | TN_LOG_SYSTEM_CODE, kListModule, "mQxLoadDataAlloc", __LINE__,
                                "System function CryptUnprotectData failed");
    }
    TnFree(libCtx, &entropy);
    if (status != TN_SUCCESS) return status;
    auto* data = static_cast<unsigned char*>(
        TarnDupBytes(libCtx, out.pbData, out.cbData ? out.cbData : 1, TN_MEMORY_KEY_MATERIAL, __func__, __LINE__));
    uint32_t dataLength = out.cbData;
    // The system's buffer holds the decrypted data, so it is overwritten before it is freed, even
    // when the copy failed. OPENSSL_cleanse is used because a plain memset just before a free may
    // be optimized away. The protecting side has no such step, as its output is encrypted.
    OPENSSL_cleanse(out.pbData, out.cbData);
    LocalFree(out.pbData);
    if (!data) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    *outData = data;
    *outLength = dataLength;
    return TN_SUCCESS;
}

// Returns the stored bytes as they lie on disk, with no password and no unprotecting. An open
// failure is returned without being logged here.
int TarnReadWholeFileAlloc(TnStorageCtx* provider, const char* path, unsigned char** outData, uint32_t* outLength)
{
    TnFileCtx* fileCtx = TarnProviderData(provider)->fileCtx;
    TarnFileHandle handle = nullptr;
    int status = fileCtx->OpenFile(fileCtx, &handle, path, TN_FILE_MODE_READ, 0);
    if (status == TN_SUCCESS)
        status = TarnLoadDataAlloc(provider, fileCtx, handle, path, nullptr, 0, outData, outLength);
    if (handle) fileCtx->CloseFile(fileCtx, &handle);
    return status;
}

// Writes the new contents beside the target and renames them into place as the last step, so a
// failure before that leaves the old file as it was. The steps run only while status is good, and
// the first failure is the one returned.
int TarnReplaceFileWith(TnLibCtx* libCtx, TnFileCtx* fileCtx, const char* path, const unsigned char* bytes,
                        uint32_t length)
{
    // The temporary name is unique per process and call, and lies in the target's folder so the
    // rename never crosses file systems. What a killed writer leaves behind ends in the temporary
    // suffix, which listings skip, so it never counts as an entry.
    static uint32_t counter = 0;
    size_t pathLength = std::strlen(path);
    // Besides the path, the name needs at most 1 + 10 + 1 + 10 + 5 = 27 characters and a
    // terminator, which fits in 40.
    auto* temp = static_cast<char*>(TARN_ALLOC(libCtx, pathLength + 40, 0));
    if (!temp) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // Threads may write at the same time, so the counter is raised atomically. Only the uniqueness
    // of the number matters, not its order relative to other memory, so relaxed ordering is
    // enough.
    uint32_t serial = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
    // WriterOfTemporary reads this form back to decide whether a leftover may go. A change to the
    // order, the dots or the suffix has to be made there and in TarnIsTemporaryName as well.
    std::snprintf(temp, pathLength + 40, "%s.%lu.%u.tmp~", path, static_cast<unsigned long>(GetCurrentProcessId()),
                  serial);
    int status = fileCtx->CreateDirectories(fileCtx, path);
    TarnFileHandle handle = nullptr;
    if (status == TN_SUCCESS) status = fileCtx->OpenFile(fileCtx, &handle, temp, TN_FILE_MODE_CREATE, 0600);
    // Lets the cleanup delete the temporary only if this call created it.
    bool created = status == TN_SUCCESS;
    // With no bytes the write is skipped and the target becomes an empty file.
    if (status == TN_SUCCESS && length) status = fileCtx->WriteFile(fileCtx, handle, bytes, length);
    // The data is flushed before the rename, so that the final name does not come to stand for
    // contents that have yet to be written.
    if (status == TN_SUCCESS) status = fileCtx->FlushFile(fileCtx, handle);
    if (handle) {
        // Closed before the rename, since Windows may refuse to rename a file that is still open.
        // A close error counts as a failed write, but it does not hide an earlier error.
        int closed = fileCtx->CloseFile(fileCtx, &handle);
        if (status == TN_SUCCESS) status = closed;
    }
    if (status == TN_SUCCESS) status = fileCtx->RenameFile(fileCtx, temp, path);
    if (status != TN_SUCCESS && created) fileCtx->DeleteFile(fileCtx, nullptr, temp);
    TnFree(libCtx, &temp);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, fileCtx, status);
    return status;
}

// The same replacement for callers that hold a provider, using its file context and adding the
// provider to the log on failure.
int TarnReplaceFileContents(TnStorageCtx* provider, const char* path, const unsigned char* bytes, uint32_t length)
{
    int status = TarnReplaceFileWith(provider->header.libCtx, TarnProviderData(provider)->fileCtx, path, bytes, length);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, provider, status);
    return status;
}

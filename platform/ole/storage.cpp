// Read-only structured storage over libgsf's compound-file reader.
#include <gsf/gsf.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "../com/stgm_share.h"
#include "../com/stream_copy.h"
#include "ole_internal.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/ole.h"

namespace {

// Runs before the first libgsf object is made in StgOpenStorageEx. With call_once, a second thread
// that opens a file at the same moment waits until gsf_init has finished.
void InitializeGsf()
{
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
}

// Owns one GObject reference. The pointer constructor adopts a reference the caller already has
// and adds none, so the result of a libgsf call that returns a new reference can go straight in. A
// copy adds its own reference, and each destructor drops one. A null object is allowed throughout.
template <class T>
struct GObjectRef {
    T* object = nullptr;
    GObjectRef() = default;
    explicit GObjectRef(T* adopted) : object(adopted) {}
    GObjectRef(const GObjectRef& other) : object(other.object)
    {
        if (object) g_object_ref(object);
    }
    GObjectRef& operator=(const GObjectRef&) = delete;
    ~GObjectRef()
    {
        if (object) g_object_unref(object);
    }
};

// The low two bits are the access mode and 0x70 masks the share mode. STGM_READ |
// STGM_SHARE_EXCLUSIVE is 0x10 and passes; a plain STGM_READ has a share field of 0 and fails, as
// does STGM_SHARE_DENY_WRITE.
bool ReadOnlyElementMode(DWORD mode)
{
    return (mode & 3) == STGM_READ && (mode & 0x70) == STGM_SHARE_EXCLUSIVE;
}

// Expects a STATSTG already zeroed, so pwcsName stays null under STATFLAG_NONAME. The copy comes
// from CoTaskMemAlloc because whoever receives a STATSTG frees the name with CoTaskMemFree. A null
// name becomes an empty string of just the terminator; "abc" takes 4 characters, 8 bytes.
HRESULT CopyName(const char* utf8, STATSTG* stat, DWORD flags)
{
    if (flags & STATFLAG_NONAME) return S_OK;
    std::u16string name;
    if (utf8) platform::Utf8ToUtf16(utf8, name);
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, name.c_str(), (name.size() + 1) * sizeof(OLECHAR));
    stat->pwcsName = copy;
    return S_OK;
}

// The read position is the one inside the GsfInput, so Read and Seek share it and no second copy
// has to be kept in step.
class StorageStream final : public platform::com::Object<StorageStream, IStream> {
public:
    explicit StorageStream(GsfInput* input) : input_(input) {}

    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override
    {
        if (read) *read = 0;
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        gsf_off_t left = gsf_input_remaining(input_.object);
        // gsf_input_read gives all the bytes asked for or none, so the count is first cut to what
        // remains. With 10 bytes left, a request for 4096 reads 10 and returns S_OK. At the end n
        // is 0, the read is skipped, and the caller knows the end by the zero count.
        ULONG n = left < static_cast<gsf_off_t>(size) ? static_cast<ULONG>(left > 0 ? left : 0) : size;
        if (n && !gsf_input_read(input_.object, n, static_cast<guint8*>(buffer))) return STG_E_READFAULT;
        if (read) *read = n;
        return S_OK;
    }
    STDMETHODIMP Write(const void*, ULONG, ULONG* written) override
    {
        if (written) *written = 0;
        return STG_E_ACCESSDENIED;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override
    {
        GSeekType whence = origin == STREAM_SEEK_SET ? G_SEEK_SET : origin == STREAM_SEEK_CUR ? G_SEEK_CUR : G_SEEK_END;
        if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
        // The target is worked out as an absolute position whatever the origin, so one pair of
        // checks covers a seek before the start and one past the end.
        gsf_off_t base = origin == STREAM_SEEK_SET   ? 0
                         : origin == STREAM_SEEK_CUR ? gsf_input_tell(input_.object)
                                                     : gsf_input_size(input_.object);
        gsf_off_t target = base + move.QuadPart;
        if (target < 0) return STG_E_INVALIDFUNCTION;
        // Positions past the end read nothing; the reader cannot stand there, so clamp it.
        if (target > gsf_input_size(input_.object)) {
            target = gsf_input_size(input_.object);
            whence = G_SEEK_SET;
            move.QuadPart = target;
        }
        // gsf_input_seek returns true on failure. In a 100-byte stream standing at 40, a move of
        // +500 from the current position gives 540, is clamped to 100 and turned into an absolute
        // seek; newPosition then reports 100.
        if (gsf_input_seek(input_.object, whence == G_SEEK_SET ? target : move.QuadPart, whence)) {
            return STG_E_SEEKERROR;
        }
        if (newPosition) newPosition->QuadPart = static_cast<ULONGLONG>(gsf_input_tell(input_.object));
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
    STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override
    {
        return platform::com::detail::CopyStreamTo(this, target, size, read, written);
    }
    // Nothing can be written, so there is nothing pending to commit or revert, and both succeed.
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = static_cast<ULONGLONG>(gsf_input_size(input_.object));
        stat->grfMode = STGM_READ | STGM_SHARE_EXCLUSIVE;
        return CopyName(gsf_input_name(input_.object), stat, flags);
    }
    STDMETHODIMP Clone(IStream** clone) override
    {
        if (clone) *clone = nullptr;
        return E_NOTIMPL;
    }

private:
    GObjectRef<GsfInput> input_;
};

// Copies a compound file's elements as they are read, so large streams never sit in memory whole.
HRESULT CopyInfile(GsfInfile* infile, IStorage* destination)
{
    // STGM_CREATE lets an element of the same name in the destination be replaced.
    constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    if (GSF_IS_INFILE_MSOLE(infile)) {
        CLSID clsid{};
        static_assert(sizeof clsid == 16);
        // The library fills 16 raw bytes, which the assertion above matches to the size of CLSID.
        // As this runs at every level of the recursion, a nested storage can carry its own class
        // too.
        if (gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(infile), reinterpret_cast<guint8*>(&clsid))) {
            if (HRESULT hr = destination->SetClass(clsid); FAILED(hr)) return hr;
        }
    }
    int count = gsf_infile_num_children(infile);
    for (int i = 0; i < count; ++i) {
        const char* name = gsf_infile_name_by_index(infile, i);
        // The child comes as a new reference, which is dropped at the end of each turn of the
        // loop, also on the early returns.
        GObjectRef<GsfInput> child(gsf_infile_child_by_index(infile, i));
        std::u16string wide;
        if (!name || !child.object || !platform::Utf8ToUtf16(name, wide)) return STG_E_READFAULT;
        HRESULT hr;
        // Being a GsfInfile does not by itself make a child a storage: the child count is -1 for
        // one that cannot have children. A storage with no elements has 0 and is still copied as a
        // storage.
        if (GSF_IS_INFILE(child.object) && gsf_infile_num_children(GSF_INFILE(child.object)) >= 0) {
            platform::com::ComPtr<IStorage> to;
            hr = destination->CreateStorage(wide.c_str(), kCreate, 0, 0, &to);
            if (SUCCEEDED(hr)) hr = CopyInfile(GSF_INFILE(child.object), to.Get());
        } else {
            platform::com::ComPtr<IStream> to;
            hr = destination->CreateStream(wide.c_str(), kCreate, 0, 0, &to);
            guint8 buffer[65536];
            while (SUCCEEDED(hr) && gsf_input_remaining(child.object) > 0) {
                // A stream of 150000 bytes goes over in pieces of 65536, 65536 and 18928. An empty
                // one never enters the loop but has been created by then.
                size_t n = static_cast<size_t>(std::min<gsf_off_t>(gsf_input_remaining(child.object), sizeof buffer));
                if (!gsf_input_read(child.object, n, buffer)) {
                    hr = STG_E_READFAULT;
                    break;
                }
                ULONG written = 0;
                hr = to->Write(buffer, static_cast<ULONG>(n), &written);
                // A write may succeed and still take fewer bytes; that would leave a gap in the
                // copy, so it counts as a failure.
                if (SUCCEEDED(hr) && written != n) hr = STG_E_WRITEFAULT;
            }
        }
        // The first failure ends the whole copy, through every level. Elements made before it stay
        // in the destination.
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

class Storage final : public platform::com::Object<Storage, IStorage> {
public:
    // `file` is the kernel handle that holds the share mode (null for a sub-storage).
    Storage(GsfInfile* infile, HANDLE file) : infile_(infile), file_(file) {}
    ~Storage() override
    {
        // The share mode ends with the root object, since sub-storages are made with a null
        // handle. The body runs before the members are destroyed, so the handle closes before
        // infile_ is released.
        if (file_) CloseHandle(file_);
    }

    STDMETHODIMP CreateStream(LPCOLESTR, DWORD, DWORD, DWORD, IStream** stream) override
    {
        if (stream) *stream = nullptr;
        return STG_E_ACCESSDENIED;
    }

    STDMETHODIMP OpenStream(LPCOLESTR name, void* reserved1, DWORD mode, DWORD reserved2, IStream** stream) override
    {
        if (!stream) return STG_E_INVALIDPOINTER;
        *stream = nullptr;
        if (!name || reserved1 || reserved2) return STG_E_INVALIDPARAMETER;
        // Access is tested before sharing, so a request to write gets STG_E_ACCESSDENIED and only
        // a read with the wrong share mode gets STG_E_INVALIDFLAG.
        if ((mode & 3) != STGM_READ) return STG_E_ACCESSDENIED;
        if (!ReadOnlyElementMode(mode)) return STG_E_INVALIDFLAG;
        // Child hands over a reference, so each way out from here must release it or pass it on.
        GsfInput* child = Child(name);
        if (!child) return STG_E_FILENOTFOUND;
        if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
            g_object_unref(child);
            return STG_E_FILENOTFOUND;  // a storage, not a stream
        }
        return StorageStream::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(stream), child);
    }

    STDMETHODIMP OpenStorage(LPCOLESTR name, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved,
                             IStorage** storage) override
    {
        if (!storage) return STG_E_INVALIDPOINTER;
        *storage = nullptr;
        if (!name || priority || exclude || reserved) return STG_E_INVALIDPARAMETER;
        if ((mode & 3) != STGM_READ) return STG_E_ACCESSDENIED;
        if (!ReadOnlyElementMode(mode)) return STG_E_INVALIDFLAG;
        GsfInput* child = Child(name);
        if (!child) return STG_E_FILENOTFOUND;
        // The reverse of the test in OpenStream: a stream asked for as a storage is reported as
        // not found.
        if (!GSF_IS_INFILE(child) || gsf_infile_num_children(GSF_INFILE(child)) < 0) {
            g_object_unref(child);
            return STG_E_FILENOTFOUND;
        }
        return Storage::CreateInstance(nullptr, IID_IStorage, reinterpret_cast<void**>(storage), GSF_INFILE(child),
                                       nullptr);
    }

    STDMETHODIMP CreateStorage(LPCOLESTR, DWORD, DWORD, DWORD, IStorage** storage) override
    {
        if (storage) *storage = nullptr;
        return STG_E_ACCESSDENIED;
    }
    STDMETHODIMP CopyTo(DWORD excludeCount, const IID* exclude, SNB excludeNames, IStorage* destination) override
    {
        if (!destination) return STG_E_INVALIDPOINTER;
        // Exclusions are refused rather than ignored, so a caller never gets elements it asked to
        // leave out.
        if (excludeCount || exclude || excludeNames) return STG_E_INVALIDPARAMETER;
        return CopyInfile(infile_.object, destination);
    }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP SetClass(REFCLSID) override { return STG_E_ACCESSDENIED; }

    STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STORAGE;
        stat->grfMode = STGM_READ;
        return CopyName(gsf_input_name(GSF_INPUT(infile_.object)), stat, flags);
    }

private:
    // A new reference to the named element, or null.
    GsfInput* Child(LPCOLESTR name)
    {
        std::string utf8;
        // A name that cannot be converted ends up as STG_E_FILENOTFOUND in both callers.
        if (!platform::Utf16ToUtf8(name, utf8)) return nullptr;
        return gsf_infile_child_by_name(infile_.object, utf8.c_str());
    }

    GObjectRef<GsfInfile> infile_;
    HANDLE file_;
};

}  // namespace

// Read-only opens are served here by Storage, while read-write ones go to OpenWritableStorage. The
// file is opened twice: a kernel handle claims the share mode first, then libgsf opens the same
// path to read it.
HRESULT StgOpenStorageEx(const WCHAR* name, DWORD mode, DWORD format, DWORD attributes, STGOPTIONS* options,
                         PSECURITY_DESCRIPTOR security, REFIID iid, void** storage)
{
    if (!storage) return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    if (!name) return STG_E_INVALIDNAME;
    if (attributes || options || security) return STG_E_INVALIDPARAMETER;
    if (format != STGFMT_STORAGE && format != STGFMT_DOCFILE && format != STGFMT_ANY) return STG_E_INVALIDPARAMETER;
    if (iid != IID_IStorage) return E_NOINTERFACE;
    if (mode & (STGM_CREATE | STGM_CONVERT)) return STG_E_INVALIDFLAG;
    // This branch comes before the share mode and STGM_DELETEONRELEASE are looked at, so those
    // checks below apply only to read-only opens.
    if ((mode & 3) == STGM_READWRITE) {
        return platform::ole::detail::OpenWritableStorage(name, mode, reinterpret_cast<IStorage**>(storage));
    }
    if ((mode & 3) != STGM_READ || (mode & STGM_DELETEONRELEASE)) return STG_E_ACCESSDENIED;
    DWORD share = 0;
    if (!platform::com::detail::ShareModeFromStgm(mode, share)) return STG_E_INVALIDFLAG;
    // Nothing is read through this handle. It must be opened before libgsf touches the file, so
    // that a conflict with another opener ends the call here.
    HANDLE file = CreateFileW(name, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Taken at once, before another call can change it. Errors not listed below are reported
        // as a missing file.
        DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) return STG_E_SHAREVIOLATION;
        if (error == ERROR_PATH_NOT_FOUND) return STG_E_PATHNOTFOUND;
        if (error == ERROR_ACCESS_DENIED) return STG_E_ACCESSDENIED;
        return STG_E_FILENOTFOUND;
    }
    InitializeGsf();
    std::string path;
    platform::Utf16ToUtf8(name, path);
    GError* error = nullptr;
    GsfInput* input = gsf_input_stdio_new(path.c_str(), &error);
    // Only a null input decides failure; the error object is freed because nothing reads its
    // details.
    if (error) g_error_free(error);
    if (!input) {
        CloseHandle(file);
        return STG_E_FILENOTFOUND;
    }
    GsfInfile* infile = platform::ole::detail::OpenCompoundFile(input);
    if (!infile) {
        CloseHandle(file);
        return STG_E_FILEALREADYEXISTS;  // the system's answer for a file that is no compound file
    }
    // On success the storage keeps both infile and the handle until it is destroyed.
    HRESULT hr = Storage::CreateInstance(nullptr, IID_IStorage, storage, infile, file);
    if (FAILED(hr)) {
        g_object_unref(infile);
        CloseHandle(file);
    }
    return hr;
}

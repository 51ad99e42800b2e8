// Writable compound files. libgsf reads and writes the format but cannot change a file in place,
// so a storage opened or created for writing holds its tree in memory and writes the whole file
// again (through libgsf's writer) on Commit and when the root's last reference goes.
#include <gsf/gsf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../com/stgm_share.h"
#include "../com/stream_copy.h"
#include "ole_internal.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/ole.h"

namespace {

using platform::com::ComPtr;

constexpr size_t kMaxNameLength = 31;  // the format's directory entries hold 32 UTF-16 units with the NUL
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// What the format can hold as an element name, and what a name must not carry here.
bool IsValidElementName(std::u16string_view name)
{
    if (name.empty() || name.size() > kMaxNameLength) return false;
    for (char16_t c : name) {
        if (c == u'/' || c == u'\\' || c == u':' || c == u'!') return false;
    }
    return true;
}

struct Element {
    bool isStorage = false;
    bool open = false;  // an element is open once at a time, as the system's exclusive sharing asks
    CLSID clsid{};
    std::vector<unsigned char> bytes;
    std::map<std::u16string, std::shared_ptr<Element>> children;
};

// Where a root storage writes itself.
class Backing {
public:
    virtual ~Backing() = default;
    virtual HRESULT Write(const unsigned char* data, size_t size) = 0;
    virtual std::u16string Name() const { return {}; }
};

class FileBacking final : public Backing {
public:
    FileBacking(HANDLE file, std::u16string path, bool deleteOnRelease)
        : file_(file), path_(std::move(path)), deleteOnRelease_(deleteOnRelease)
    {
    }
    ~FileBacking() override
    {
        CloseHandle(file_);
        if (deleteOnRelease_) DeleteFileW(path_.c_str());
    }
    HRESULT Write(const unsigned char* data, size_t size) override
    {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(file_, zero, nullptr, FILE_BEGIN)) return STG_E_WRITEFAULT;
        while (size) {
            DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
            DWORD written = 0;
            if (!WriteFile(file_, data, chunk, &written, nullptr) || written != chunk) return STG_E_WRITEFAULT;
            data += chunk;
            size -= chunk;
        }
        return SetEndOfFile(file_) ? S_OK : STG_E_WRITEFAULT;
    }
    std::u16string Name() const override { return path_; }
    bool deleteOnRelease() const { return deleteOnRelease_; }

private:
    HANDLE file_;
    std::u16string path_;
    bool deleteOnRelease_;
};

class LockBytesBacking final : public Backing {
public:
    explicit LockBytesBacking(ILockBytes* bytes) : bytes_(bytes) {}
    HRESULT Write(const unsigned char* data, size_t size) override
    {
        ULARGE_INTEGER length;
        length.QuadPart = size;
        HRESULT hr = bytes_->SetSize(length);
        for (size_t done = 0; SUCCEEDED(hr) && done < size;) {
            ULONG chunk = static_cast<ULONG>(std::min<size_t>(size - done, 1u << 30));
            ULARGE_INTEGER at;
            at.QuadPart = done;
            ULONG written = 0;
            hr = bytes_->WriteAt(at, data + done, chunk, &written);
            if (SUCCEEDED(hr) && written != chunk) hr = STG_E_WRITEFAULT;
            done += chunk;
        }
        return SUCCEEDED(hr) ? bytes_->Flush() : hr;
    }

private:
    ComPtr<ILockBytes> bytes_;
};

// What the root and every storage opened below it share.
struct Root {
    std::unique_ptr<Backing> backing;  // null: a storage that lives only in memory
    std::shared_ptr<Element> tree;
    bool dirty = false;
    bool writable = true;
};

// The format stores a class as the structure's little-endian bytes, which is its layout here.
static_assert(sizeof(CLSID) == 16);
guint8* ClassBytes(CLSID& clsid)
{
    return reinterpret_cast<guint8*>(&clsid);
}

void InitializeGsf()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gsf_init();
        // The reader's own assertions fire on damaged files, which the callers are told of anyway.
        g_log_set_handler(
            "libgsf:msole", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
            [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    });
}

// Reads a whole compound file into a tree; false for anything libgsf does not accept.
bool LoadChildren(GsfInfile* infile, Element& into)
{
    int count = gsf_infile_num_children(infile);
    for (int i = 0; i < count; ++i) {
        const char* name = gsf_infile_name_by_index(infile, i);
        GsfInput* child = gsf_infile_child_by_index(infile, i);
        if (!name || !child) {
            if (child) g_object_unref(child);
            return false;
        }
        auto element = std::make_shared<Element>();
        bool ok = true;
        if (GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0) {
            element->isStorage = true;
            if (GSF_IS_INFILE_MSOLE(child))
                gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(child), ClassBytes(element->clsid));
            ok = LoadChildren(GSF_INFILE(child), *element);
        } else {
            gsf_off_t size = gsf_input_size(child);
            element->bytes.resize(static_cast<size_t>(size));
            ok = size == 0 || gsf_input_read(child, static_cast<size_t>(size), element->bytes.data()) != nullptr;
        }
        g_object_unref(child);
        std::u16string wide;
        // A damaged directory can name an element twice or give it a name the format forbids.
        if (!ok || !platform::Utf8ToUtf16(name, wide) || !IsValidElementName(wide) || into.children.count(wide)) {
            return false;
        }
        into.children[wide] = std::move(element);
    }
    return true;
}

std::shared_ptr<Element> LoadTree(const unsigned char* data, size_t size)
{
    InitializeGsf();
    GsfInput* input = gsf_input_memory_new(data, static_cast<gsf_off_t>(size), FALSE);
    if (!input) return nullptr;
    GError* error = nullptr;
    GsfInfile* infile = gsf_infile_msole_new(input, &error);
    g_object_unref(input);
    if (error) g_error_free(error);
    if (!infile) return nullptr;
    auto tree = std::make_shared<Element>();
    tree->isStorage = true;
    gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(infile), ClassBytes(tree->clsid));
    bool ok = LoadChildren(infile, *tree);
    g_object_unref(infile);
    return ok ? tree : nullptr;
}

bool WriteChildren(GsfOutfile* outfile, const Element& from)
{
    for (const auto& [name, element] : from.children) {
        std::string utf8;
        if (!platform::Utf16ToUtf8(name, utf8)) return false;
        GsfOutput* child = gsf_outfile_new_child(outfile, utf8.c_str(), element->isStorage);
        if (!child) return false;
        bool ok = true;
        if (element->isStorage) {
            gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(child), ClassBytes(element->clsid));
            ok = WriteChildren(GSF_OUTFILE(child), *element);
        } else if (!element->bytes.empty()) {
            ok = gsf_output_write(child, element->bytes.size(), element->bytes.data());
        }
        ok = gsf_output_close(child) && ok;
        g_object_unref(child);
        if (!ok) return false;
    }
    return true;
}

HRESULT Save(Root& root)
{
    if (!root.backing) return S_OK;
    InitializeGsf();
    GsfOutput* memory = gsf_output_memory_new();
    GsfOutfile* outfile = gsf_outfile_msole_new(memory);
    bool ok = outfile != nullptr;
    if (ok) {
        gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(outfile), ClassBytes(root.tree->clsid));
        ok = WriteChildren(outfile, *root.tree);
        ok = gsf_output_close(GSF_OUTPUT(outfile)) && ok;
        g_object_unref(outfile);
    }
    HRESULT hr = STG_E_WRITEFAULT;
    // Closing the compound-file writer closed the memory it wrote to as well.
    if (ok) {
        const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory));
        hr = root.backing->Write(bytes, static_cast<size_t>(gsf_output_size(memory)));
    }
    g_object_unref(memory);
    if (SUCCEEDED(hr)) root.dirty = false;
    return hr;
}

HRESULT CopyName(const std::u16string& name, STATSTG* stat, DWORD flags)
{
    if (flags & STATFLAG_NONAME) return S_OK;
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc((name.size() + 1) * sizeof(OLECHAR)));
    if (!copy) return E_OUTOFMEMORY;
    std::memcpy(copy, name.c_str(), (name.size() + 1) * sizeof(OLECHAR));
    stat->pwcsName = copy;
    return S_OK;
}

HRESULT CheckElementMode(DWORD mode, bool writable)
{
    if ((mode & 0x70) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
    if ((mode & 3) == 3) return STG_E_INVALIDFLAG;
    if ((mode & 3) != STGM_READ && !writable) return STG_E_ACCESSDENIED;
    return S_OK;
}

class TreeStream final : public platform::com::Object<TreeStream, IStream> {
public:
    TreeStream(std::shared_ptr<Root> root, std::shared_ptr<Element> element, std::u16string name, bool writable)
        : root_(std::move(root)), element_(std::move(element)), name_(std::move(name)), writable_(writable)
    {
        element_->open = true;
    }
    ~TreeStream() override { element_->open = false; }

    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override
    {
        if (read) *read = 0;
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        const auto& bytes = element_->bytes;
        size_t n = position_ >= bytes.size() ? 0 : std::min<size_t>(size, bytes.size() - position_);
        if (n) std::memcpy(buffer, bytes.data() + position_, n);
        position_ += n;
        if (read) *read = static_cast<ULONG>(n);
        return S_OK;
    }
    STDMETHODIMP Write(const void* buffer, ULONG size, ULONG* written) override
    {
        if (written) *written = 0;
        if (!writable_) return STG_E_ACCESSDENIED;
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        auto& bytes = element_->bytes;
        if (position_ + size > bytes.size()) bytes.resize(position_ + size);
        if (size) std::memcpy(bytes.data() + position_, buffer, size);
        position_ += size;
        root_->dirty = true;
        if (written) *written = size;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override
    {
        if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
        LONGLONG base = origin == STREAM_SEEK_SET   ? 0
                        : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(position_)
                                                    : static_cast<LONGLONG>(element_->bytes.size());
        LONGLONG target = base + move.QuadPart;
        if (target < 0) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<size_t>(target);
        if (newPosition) newPosition->QuadPart = position_;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override
    {
        if (!writable_) return STG_E_ACCESSDENIED;
        try {
            element_->bytes.resize(static_cast<size_t>(size.QuadPart));
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        root_->dirty = true;
        return S_OK;
    }
    STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override
    {
        return platform::com::detail::CopyStreamTo(this, target, size, read, written);
    }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = element_->bytes.size();
        stat->grfMode = (writable_ ? STGM_READWRITE : STGM_READ) | STGM_SHARE_EXCLUSIVE;
        return CopyName(name_, stat, flags);
    }
    STDMETHODIMP Clone(IStream** clone) override
    {
        if (clone) *clone = nullptr;
        return E_NOTIMPL;
    }

private:
    std::shared_ptr<Root> root_;
    std::shared_ptr<Element> element_;
    std::u16string name_;
    bool writable_;
    size_t position_ = 0;
};

class TreeStorage final : public platform::com::Object<TreeStorage, IStorage> {
public:
    // `isRoot`: the storage the caller opened or created, which writes the file when it goes.
    TreeStorage(std::shared_ptr<Root> root, std::shared_ptr<Element> element, std::u16string name, bool writable,
                bool isRoot)
        : root_(std::move(root)),
          element_(std::move(element)),
          name_(std::move(name)),
          writable_(writable),
          isRoot_(isRoot)
    {
        if (!isRoot_) element_->open = true;
    }
    ~TreeStorage() override
    {
        if (!isRoot_) {
            element_->open = false;
            return;
        }
        auto* file = dynamic_cast<FileBacking*>(root_->backing.get());
        if (root_->dirty && writable_ && !(file && file->deleteOnRelease())) Save(*root_);
    }

    STDMETHODIMP CreateStream(LPCOLESTR name, DWORD mode, DWORD reserved1, DWORD reserved2, IStream** stream) override
    {
        if (!stream) return STG_E_INVALIDPOINTER;
        *stream = nullptr;
        std::shared_ptr<Element> element;
        HRESULT hr = Create(name, mode, reserved1, reserved2, false, element);
        if (FAILED(hr)) return hr;
        return TreeStream::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(stream), root_, element,
                                          std::u16string(name), true);
    }

    STDMETHODIMP OpenStream(LPCOLESTR name, void* reserved1, DWORD mode, DWORD reserved2, IStream** stream) override
    {
        if (!stream) return STG_E_INVALIDPOINTER;
        *stream = nullptr;
        if (!name) return STG_E_INVALIDNAME;
        if (reserved1 || reserved2) return STG_E_INVALIDPARAMETER;
        if (HRESULT hr = CheckElementMode(mode, writable_); FAILED(hr)) return hr;
        auto it = element_->children.find(name);
        if (it == element_->children.end() || it->second->isStorage) return STG_E_FILENOTFOUND;
        if (it->second->open) return STG_E_ACCESSDENIED;
        return TreeStream::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(stream), root_, it->second,
                                          it->first, (mode & 3) != STGM_READ);
    }

    STDMETHODIMP CreateStorage(LPCOLESTR name, DWORD mode, DWORD reserved1, DWORD reserved2,
                               IStorage** storage) override
    {
        if (!storage) return STG_E_INVALIDPOINTER;
        *storage = nullptr;
        std::shared_ptr<Element> element;
        HRESULT hr = Create(name, mode, reserved1, reserved2, true, element);
        if (FAILED(hr)) return hr;
        return TreeStorage::CreateInstance(nullptr, IID_IStorage, reinterpret_cast<void**>(storage), root_, element,
                                           std::u16string(name), true, false);
    }

    STDMETHODIMP OpenStorage(LPCOLESTR name, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved,
                             IStorage** storage) override
    {
        if (!storage) return STG_E_INVALIDPOINTER;
        *storage = nullptr;
        if (!name) return STG_E_INVALIDNAME;
        if (priority || exclude || reserved) return STG_E_INVALIDPARAMETER;
        if (HRESULT hr = CheckElementMode(mode, writable_); FAILED(hr)) return hr;
        auto it = element_->children.find(name);
        if (it == element_->children.end() || !it->second->isStorage) return STG_E_FILENOTFOUND;
        if (it->second->open) return STG_E_ACCESSDENIED;
        return TreeStorage::CreateInstance(nullptr, IID_IStorage, reinterpret_cast<void**>(storage), root_, it->second,
                                           it->first, (mode & 3) != STGM_READ, false);
    }

    STDMETHODIMP CopyTo(DWORD excludeCount, const IID* exclude, SNB excludeNames, IStorage* destination) override
    {
        if (!destination) return STG_E_INVALIDPOINTER;
        if (excludeCount || exclude || excludeNames) return STG_E_INVALIDPARAMETER;
        return platform::ole::detail::CopyElements(*this, destination);
    }

    STDMETHODIMP Commit(DWORD) override
    {
        if (!isRoot_ || !writable_) return S_OK;
        return Save(*root_);
    }

    STDMETHODIMP SetClass(REFCLSID clsid) override
    {
        if (!writable_) return STG_E_ACCESSDENIED;
        element_->clsid = clsid;
        root_->dirty = true;
        return S_OK;
    }

    STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STORAGE;
        stat->grfMode = (writable_ ? STGM_READWRITE : STGM_READ) | STGM_SHARE_EXCLUSIVE;
        stat->clsid = element_->clsid;
        return CopyName(isRoot_ && root_->backing ? root_->backing->Name() : name_, stat, flags);
    }

    const Element& Tree() const { return *element_; }

private:
    HRESULT Create(LPCOLESTR name, DWORD mode, DWORD reserved1, DWORD reserved2, bool isStorage,
                   std::shared_ptr<Element>& created)
    {
        if (!name || !IsValidElementName(name)) return STG_E_INVALIDNAME;
        if (reserved1 || reserved2) return STG_E_INVALIDPARAMETER;
        if (!writable_) return STG_E_ACCESSDENIED;
        if ((mode & 3) == STGM_READ) return STG_E_INVALIDFLAG;
        if (HRESULT hr = CheckElementMode(mode, writable_); FAILED(hr)) return hr;
        auto it = element_->children.find(name);
        if (it != element_->children.end()) {
            if (!(mode & STGM_CREATE)) return STG_E_FILEALREADYEXISTS;
            if (it->second->open) return STG_E_ACCESSDENIED;
        }
        created = std::make_shared<Element>();
        created->isStorage = isStorage;
        element_->children[name] = created;
        root_->dirty = true;
        return S_OK;
    }

    std::shared_ptr<Root> root_;
    std::shared_ptr<Element> element_;
    std::u16string name_;
    bool writable_;
    bool isRoot_;
};

HRESULT MakeRoot(std::unique_ptr<Backing> backing, std::shared_ptr<Element> tree, bool writable, bool dirty,
                 IStorage** storage)
{
    auto root = std::make_shared<Root>();
    root->backing = std::move(backing);
    root->tree = tree;
    root->writable = writable;
    root->dirty = dirty;
    return TreeStorage::CreateInstance(nullptr, IID_IStorage, reinterpret_cast<void**>(storage), root, tree,
                                       std::u16string(), writable, true);
}

std::shared_ptr<Element> EmptyTree()
{
    auto tree = std::make_shared<Element>();
    tree->isStorage = true;
    return tree;
}

HRESULT ReadWholeFile(HANDLE file, std::vector<unsigned char>& bytes)
{
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return STG_E_READFAULT;
    bytes.resize(static_cast<size_t>(size.QuadPart));
    for (size_t done = 0; done < bytes.size();) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD read = 0;
        if (!ReadFile(file, bytes.data() + done, chunk, &read, nullptr) || read == 0) return STG_E_READFAULT;
        done += read;
    }
    return S_OK;
}

HRESULT StgErrorFromLastError()
{
    DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) return STG_E_SHAREVIOLATION;
    if (error == ERROR_PATH_NOT_FOUND) return STG_E_PATHNOTFOUND;
    if (error == ERROR_ACCESS_DENIED) return STG_E_ACCESSDENIED;
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return STG_E_FILEALREADYEXISTS;
    return STG_E_FILENOTFOUND;
}

class HGlobalLockBytes final : public platform::com::Object<HGlobalLockBytes, ILockBytes> {
public:
    STDMETHODIMP ReadAt(ULARGE_INTEGER offset, void* buffer, ULONG size, ULONG* read) override
    {
        if (read) *read = 0;
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        size_t n = offset.QuadPart >= bytes_.size() ? 0 : std::min<size_t>(size, bytes_.size() - offset.QuadPart);
        if (n) std::memcpy(buffer, bytes_.data() + offset.QuadPart, n);
        if (read) *read = static_cast<ULONG>(n);
        return S_OK;
    }
    STDMETHODIMP WriteAt(ULARGE_INTEGER offset, const void* buffer, ULONG size, ULONG* written) override
    {
        if (written) *written = 0;
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        try {
            if (offset.QuadPart + size > bytes_.size()) bytes_.resize(static_cast<size_t>(offset.QuadPart + size));
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        if (size) std::memcpy(bytes_.data() + offset.QuadPart, buffer, size);
        if (written) *written = size;
        return S_OK;
    }
    STDMETHODIMP Flush() override { return S_OK; }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override
    {
        try {
            bytes_.resize(static_cast<size_t>(size.QuadPart));
        } catch (const std::bad_alloc&) {
            return STG_E_MEDIUMFULL;
        }
        return S_OK;
    }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_LOCKBYTES;
        stat->cbSize.QuadPart = bytes_.size();
        return S_OK;
    }

private:
    std::vector<unsigned char> bytes_;
};

}  // namespace

namespace {

// Copies what the tree holds, elements open elsewhere included, as the system copies what was
// last written to them.
HRESULT CopyTree(const Element& from, IStorage* destination)
{
    if (HRESULT hr = destination->SetClass(from.clsid); FAILED(hr)) return hr;
    constexpr DWORD kCreate = STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
    for (const auto& [name, element] : from.children) {
        HRESULT hr;
        if (element->isStorage) {
            ComPtr<IStorage> to;
            hr = destination->CreateStorage(name.c_str(), kCreate, 0, 0, &to);
            if (SUCCEEDED(hr)) hr = CopyTree(*element, to.Get());
        } else {
            ComPtr<IStream> to;
            hr = destination->CreateStream(name.c_str(), kCreate, 0, 0, &to);
            for (size_t done = 0; SUCCEEDED(hr) && done < element->bytes.size();) {
                ULONG chunk = static_cast<ULONG>(std::min<size_t>(element->bytes.size() - done, 1u << 30));
                ULONG written = 0;
                hr = to->Write(element->bytes.data() + done, chunk, &written);
                if (SUCCEEDED(hr) && written != chunk) hr = STG_E_WRITEFAULT;
                done += chunk;
            }
        }
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

}  // namespace

namespace platform::ole::detail {

HRESULT CopyElements(IStorage& source, IStorage* destination)
{
    auto* tree = dynamic_cast<TreeStorage*>(&source);
    if (!tree) return STG_E_INVALIDFUNCTION;
    return CopyTree(tree->Tree(), destination);
}

}  // namespace platform::ole::detail

HRESULT StgCreateStorageEx(const WCHAR* name, DWORD mode, DWORD format, DWORD attributes, STGOPTIONS* options,
                           PSECURITY_DESCRIPTOR security, REFIID iid, void** storage)
{
    if (!storage) return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    if (attributes || options || security) return STG_E_INVALIDPARAMETER;
    if (format != STGFMT_STORAGE && format != STGFMT_DOCFILE) return STG_E_INVALIDPARAMETER;
    if (iid != IID_IStorage) return E_NOINTERFACE;
    if ((mode & 3) != STGM_READWRITE && (mode & 3) != STGM_WRITE) return STG_E_INVALIDFLAG;
    DWORD share = 0;
    if (!platform::com::detail::ShareModeFromStgm(mode, share)) return STG_E_INVALIDFLAG;
    auto** out = reinterpret_cast<IStorage**>(storage);
    if (!name) {
        if (!(mode & STGM_DELETEONRELEASE)) return STG_E_INVALIDFLAG;
        return MakeRoot(nullptr, EmptyTree(), true, false, out);
    }
    HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, share, nullptr,
                              (mode & STGM_CREATE) ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return StgErrorFromLastError();
    auto backing = std::make_unique<FileBacking>(file, name, (mode & STGM_DELETEONRELEASE) != 0);
    auto root = std::make_shared<Root>();
    root->backing = std::move(backing);
    root->tree = EmptyTree();
    // Written at once, so the new file is a compound file from the start.
    if (HRESULT hr = Save(*root); FAILED(hr)) return hr;
    return TreeStorage::CreateInstance(nullptr, IID_IStorage, storage, root, root->tree, std::u16string(), true, true);
}

namespace platform::ole::detail {

HRESULT OpenWritableStorage(const WCHAR* name, DWORD mode, IStorage** storage)
{
    DWORD share = 0;
    if (!platform::com::detail::ShareModeFromStgm(mode, share)) return STG_E_INVALIDFLAG;
    HANDLE file =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return StgErrorFromLastError();
    auto backing = std::make_unique<FileBacking>(file, name, (mode & STGM_DELETEONRELEASE) != 0);
    std::vector<unsigned char> bytes;
    if (HRESULT hr = ReadWholeFile(file, bytes); FAILED(hr)) return hr;
    std::shared_ptr<Element> tree = LoadTree(bytes.data(), bytes.size());
    if (!tree) return STG_E_FILEALREADYEXISTS;  // the system's answer for a file that is no compound file
    return MakeRoot(std::move(backing), tree, true, false, storage);
}

}  // namespace platform::ole::detail

HRESULT StgIsStorageFile(const WCHAR* name)
{
    if (!name) return STG_E_INVALIDNAME;
    HANDLE file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return StgErrorFromLastError();
    unsigned char head[sizeof kSignature] = {};
    DWORD read = 0;
    BOOL ok = ReadFile(file, head, sizeof head, &read, nullptr);
    CloseHandle(file);
    if (!ok) return STG_E_READFAULT;
    return read == sizeof head && std::memcmp(head, kSignature, sizeof head) == 0 ? S_OK : S_FALSE;
}

HRESULT CreateILockBytesOnHGlobal(HGLOBAL global, BOOL, ILockBytes** bytes)
{
    if (!bytes) return E_INVALIDARG;
    *bytes = nullptr;
    if (global) return E_INVALIDARG;
    return HGlobalLockBytes::CreateInstance(nullptr, IID_ILockBytes, reinterpret_cast<void**>(bytes));
}

HRESULT StgCreateDocfileOnILockBytes(ILockBytes* bytes, DWORD mode, DWORD reserved, IStorage** storage)
{
    if (!storage) return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    if (!bytes) return STG_E_INVALIDPOINTER;
    if (reserved) return STG_E_INVALIDPARAMETER;
    if ((mode & 3) != STGM_READWRITE || (mode & 0x70) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
    if (!(mode & STGM_CREATE)) {
        STATSTG stat{};
        if (SUCCEEDED(bytes->Stat(&stat, STATFLAG_NONAME)) && stat.cbSize.QuadPart) return STG_E_FILEALREADYEXISTS;
    }
    auto root = std::make_shared<Root>();
    root->backing = std::make_unique<LockBytesBacking>(bytes);
    root->tree = EmptyTree();
    if (HRESULT hr = Save(*root); FAILED(hr)) return hr;
    return TreeStorage::CreateInstance(nullptr, IID_IStorage, reinterpret_cast<void**>(storage), root, root->tree,
                                       std::u16string(), true, true);
}

HRESULT StgOpenStorageOnILockBytes(ILockBytes* bytes, IStorage* priority, DWORD mode, SNB exclude, DWORD reserved,
                                   IStorage** storage)
{
    if (!storage) return STG_E_INVALIDPOINTER;
    *storage = nullptr;
    if (!bytes) return STG_E_INVALIDPOINTER;
    if (priority || exclude || reserved) return STG_E_INVALIDPARAMETER;
    if ((mode & 3) == 3 || (mode & 0x70) != STGM_SHARE_EXCLUSIVE) return STG_E_INVALIDFLAG;
    STATSTG stat{};
    HRESULT hr = bytes->Stat(&stat, STATFLAG_NONAME);
    if (FAILED(hr)) return hr;
    std::vector<unsigned char> data;
    try {
        data.resize(static_cast<size_t>(stat.cbSize.QuadPart));
    } catch (const std::bad_alloc&) {
        return STG_E_INSUFFICIENTMEMORY;
    }
    for (size_t done = 0; done < data.size();) {
        ULARGE_INTEGER at;
        at.QuadPart = done;
        ULONG read = 0;
        ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size() - done, 1u << 30));
        if (FAILED(bytes->ReadAt(at, data.data() + done, chunk, &read)) || read == 0) return STG_E_READFAULT;
        done += read;
    }
    std::shared_ptr<Element> tree = LoadTree(data.data(), data.size());
    if (!tree) return STG_E_FILEALREADYEXISTS;
    bool writable = (mode & 3) != STGM_READ;
    return MakeRoot(writable ? std::make_unique<LockBytesBacking>(bytes) : nullptr, tree, writable, false, storage);
}

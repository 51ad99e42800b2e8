// Writable compound files. libgsf reads and writes the format but cannot change a file in place,
// so a storage opened or created for writing holds its tree apart from the file and writes the
// whole file again (through libgsf's writer) on Commit and when the root's last reference goes.
// Streams of file storages that grow large move to unnamed temporary files, so a large document
// never sits in memory; the storages over byte arrays in memory keep everything in memory.
#include <fcntl.h>
#include <gsf/gsf.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../com/stgm_share.h"
#include "../com/stream_copy.h"
#include "kernel/file_object.h"
#include "ole_internal.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/file_identity.h"
#include "platform/kernel.h"
#include "platform/ole.h"

namespace {

using platform::com::ComPtr;

constexpr size_t kMaxNameLength = 31;  // the format's directory entries hold 32 UTF-16 units with the NUL
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint64_t kSpillSize = uint64_t{1} << 20;  // a stream longer than this leaves memory
constexpr size_t kChunk = size_t{1} << 20;          // what is copied at a time between files

// What the format can hold as an element name, and what a name must not carry here.
bool IsValidElementName(std::u16string_view name)
{
    if (name.empty() || name.size() > kMaxNameLength) return false;
    for (char16_t c : name) {
        if (c == u'/' || c == u'\\' || c == u':' || c == u'!') return false;
    }
    return true;
}

// An unnamed file (mode 0600) in the user's private temporary folder: nobody can open it by
// name and it goes when closed, also when the process dies. -1 when none can be made.
int OpenUnnamedTemporaryFile()
{
    DWORD needed = GetTempPathW(0, nullptr);
    std::u16string temp(needed, u'\0');
    DWORD n = needed ? GetTempPathW(needed, temp.data()) : 0;
    std::string folder;
    if (n == 0 || n >= needed || !platform::Utf16ToUtf8(std::u16string_view(temp.data(), n), folder)) return -1;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // A file system without unnamed files: a named one, whose name goes at once.
    if (folder.back() != '/') folder += '/';
    folder += "~stgXXXXXX";
    fd = ::mkostemp(folder.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(folder.c_str());
    return fd;
}

HRESULT WriteFault(int error)
{
    return error == ENOSPC || error == EFBIG || error == EDQUOT ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
}

HRESULT WriteAllAt(int fd, const void* data, size_t size, uint64_t at)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = ::pwrite(fd, static_cast<const char*>(data) + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return WriteFault(n < 0 ? errno : ENOSPC);
        done += static_cast<size_t>(n);
    }
    return S_OK;
}

bool ReadAllAt(int fd, void* data, size_t size, uint64_t at)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = ::pread(fd, static_cast<char*>(data) + done, size - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The bytes of one stream: in memory while short, and in an unnamed temporary file once a stream
// that may spill grows past kSpillSize (it stays there when it shrinks again).
class StreamBytes {
public:
    explicit StreamBytes(bool maySpill) : maySpill_(maySpill) {}
    ~StreamBytes()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    StreamBytes(const StreamBytes&) = delete;
    StreamBytes& operator=(const StreamBytes&) = delete;

    uint64_t Size() const { return size_; }

    // Up to `size` bytes from `at` (fewer at the end, none past it) into `buffer`.
    HRESULT Read(uint64_t at, void* buffer, size_t size, size_t* read) const
    {
        *read = 0;
        if (at >= size_) return S_OK;
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, size_ - at));
        if (n == 0) return S_OK;
        if (fd_ < 0) {
            std::memcpy(buffer, memory_.data() + at, n);
        } else if (!ReadAllAt(fd_, buffer, n, at)) {
            return STG_E_READFAULT;
        }
        *read = n;
        return S_OK;
    }

    // Writes at `at`; a gap past the end reads as zeros.
    HRESULT Write(uint64_t at, const void* data, size_t size)
    {
        if (at > UINT64_MAX - size) return STG_E_MEDIUMFULL;
        uint64_t end = at + size;
        if (end > size_) {
            if (HRESULT hr = Resize(end); FAILED(hr)) return hr;
        }
        if (!size) return S_OK;
        if (fd_ < 0) {
            std::memcpy(memory_.data() + at, data, size);
            return S_OK;
        }
        return WriteAllAt(fd_, data, size, at);
    }

    HRESULT Resize(uint64_t size)
    {
        if (fd_ < 0 && maySpill_ && size > kSpillSize) {
            if (HRESULT hr = Spill(); FAILED(hr)) return hr;
        }
        if (fd_ >= 0) {
            if (size > static_cast<uint64_t>(INT64_MAX) || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
                return WriteFault(errno);
            }
        } else {
            try {
                memory_.resize(static_cast<size_t>(size));
            } catch (const std::exception&) {
                return STG_E_MEDIUMFULL;
            }
        }
        size_ = size;
        return S_OK;
    }

    // Hands the bytes to `sink(data, size)` in order, a piece at a time; stops at its first failure.
    HRESULT ForEachPiece(const std::function<HRESULT(const unsigned char*, size_t)>& sink) const
    {
        if (fd_ < 0) return size_ ? sink(memory_.data(), memory_.size()) : S_OK;
        std::vector<unsigned char> piece(static_cast<size_t>(std::min<uint64_t>(size_, kChunk)));
        for (uint64_t done = 0; done < size_;) {
            size_t n = 0;
            if (HRESULT hr = Read(done, piece.data(), piece.size(), &n); FAILED(hr)) return hr;
            if (HRESULT hr = sink(piece.data(), n); FAILED(hr)) return hr;
            done += n;
        }
        return S_OK;
    }

private:
    HRESULT Spill()
    {
        int fd = OpenUnnamedTemporaryFile();
        if (fd < 0) return STG_E_MEDIUMFULL;
        if (HRESULT hr = WriteAllAt(fd, memory_.data(), memory_.size(), 0); FAILED(hr)) {
            ::close(fd);
            return hr;
        }
        fd_ = fd;
        std::vector<unsigned char>().swap(memory_);
        return S_OK;
    }

    std::vector<unsigned char> memory_;  // the bytes while fd_ is -1
    int fd_ = -1;
    uint64_t size_ = 0;
    bool maySpill_;
};

struct Element {
    Element(bool storage, bool maySpill) : isStorage(storage), bytes(maySpill) {}
    bool isStorage;
    // Interfaces open on the element: the system's exclusive sharing allows one, and its clones.
    int open = 0;
    CLSID clsid{};
    StreamBytes bytes;
    std::map<std::u16string, std::shared_ptr<Element>> children;
};

// Where a root storage writes itself. `image` writes the whole compound file into the output it
// is given and tells whether that worked.
using ImageWriter = std::function<bool(GsfOutput*)>;

class Backing {
public:
    virtual ~Backing() = default;
    virtual HRESULT Store(const ImageWriter& image) = 0;
    virtual std::u16string Name() const { return {}; }
};

// A file held open with the caller's share mode. The image is written to an unnamed temporary
// file first, then to a temporary beside the file, which is renamed over the file only once it is
// whole and on disk: a save that fails on the way (a full disk, a broken writer) or is killed
// leaves the file as it was, and what the killed save left beside it is a temporary that the
// next start removes. The held handle moves to the new file.
class FileBacking final : public Backing {
public:
    FileBacking(HANDLE file, std::u16string path, bool deleteOnRelease, DWORD share)
        : file_(file), path_(std::move(path)), deleteOnRelease_(deleteOnRelease), share_(share)
    {
    }
    ~FileBacking() override
    {
        // A storage that goes with its release is a temporary copy: wiped first, as every
        // temporary the suite removes.
        if (deleteOnRelease_) {
            if (auto file = platform::kernel::LookupFile(file_); file && file->canWrite) {
                platform::kernel::WipeDescriptor(file->fd);
            }
        }
        CloseHandle(file_);
        if (deleteOnRelease_) DeleteFileW(path_.c_str());
    }
    HRESULT Store(const ImageWriter& image) override
    {
        int fd = OpenUnnamedTemporaryFile();
        FILE* file = fd >= 0 ? ::fdopen(fd, "w+b") : nullptr;
        if (!file) {
            if (fd >= 0) ::close(fd);
            return STG_E_MEDIUMFULL;
        }
        GsfOutput* sink = gsf_output_stdio_new_FILE("image", file, TRUE);
        bool ok = sink && image(sink);
        if (sink) {
            if (!gsf_output_is_closed(sink)) gsf_output_close(sink);
            g_object_unref(sink);
        }
        // The stream's error flag keeps any write that failed on the way.
        ok = std::fflush(file) == 0 && !std::ferror(file) && ok;
        HRESULT hr = ok ? Replace(::fileno(file)) : STG_E_WRITEFAULT;
        std::fclose(file);
        return hr;
    }
    std::u16string Name() const override { return path_; }
    bool deleteOnRelease() const { return deleteOnRelease_; }

private:
    static HRESULT CopyInto(HANDLE target, int image)
    {
        struct stat st {};
        if (::fstat(image, &st) != 0) return STG_E_READFAULT;
        std::vector<unsigned char> piece(static_cast<size_t>(std::min<off_t>(st.st_size, kChunk)));
        for (uint64_t done = 0; done < static_cast<uint64_t>(st.st_size);) {
            DWORD n = static_cast<DWORD>(std::min<uint64_t>(piece.size(), st.st_size - done));
            if (!ReadAllAt(image, piece.data(), n, done)) return STG_E_READFAULT;
            DWORD written = 0;
            if (!WriteFile(target, piece.data(), n, &written, nullptr) || written != n) {
                return GetLastError() == ERROR_DISK_FULL || GetLastError() == ERROR_HANDLE_DISK_FULL ? STG_E_MEDIUMFULL
                                                                                                     : STG_E_WRITEFAULT;
            }
            done += n;
        }
        return SetEndOfFile(target) && FlushFileBuffers(target) ? S_OK : STG_E_WRITEFAULT;
    }

    HRESULT Replace(int image)
    {
        const size_t slash = path_.find_last_of(u'/');
        const std::u16string folder = slash == std::u16string::npos ? u"." : path_.substr(0, slash == 0 ? 1 : slash);
        std::u16string named;
        if (platform::TempFileName(folder.c_str(), u"Stg", 0, &named) == 0) return STG_E_MEDIUMFULL;
        const WCHAR* beside = named.c_str();
        HANDLE next = CreateFileW(beside, GENERIC_READ | GENERIC_WRITE, share_, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (next == INVALID_HANDLE_VALUE) {
            DeleteFileW(beside);
            return STG_E_WRITEFAULT;
        }
        HRESULT hr = CopyInto(next, image);
        if (SUCCEEDED(hr)) hr = RenameOver(next, beside);
        if (FAILED(hr)) {
            CloseHandle(next);
            DeleteFileW(beside);
            return hr;
        }
        CloseHandle(file_);
        file_ = next;
        return S_OK;
    }

    // Our own handles are the only ones on either file (the share mode keeps others out where
    // the caller asked for it), so the rename goes past the share check of a move.
    HRESULT RenameOver(HANDLE next, const WCHAR* beside)
    {
        auto now = platform::kernel::LookupFile(file_);
        auto made = platform::kernel::LookupFile(next);
        std::string from, to;
        struct stat old {
        }, fresh{};
        if (!now || !made || !platform::Utf16ToUtf8(beside, from) || !platform::Utf16ToUtf8(path_, to) ||
            ::fstat(now->fd, &old) != 0 || ::fstat(made->fd, &fresh) != 0) {
            return STG_E_WRITEFAULT;
        }
        if (::fchmod(made->fd, old.st_mode & 07777) != 0) return STG_E_WRITEFAULT;
        platform::kernel::WriteExtraAttributes(from, platform::kernel::ReadExtraAttributes(to));
        platform::kernel::TemporaryMove move(from, to, fresh, &old);
        if (::rename(from.c_str(), to.c_str()) != 0) return STG_E_WRITEFAULT;
        move.Moved();
        return S_OK;
    }

    HANDLE file_;
    std::u16string path_;
    bool deleteOnRelease_;
    DWORD share_;
};

// A byte array, which holds the image in memory anyway: the image is made in memory too.
class LockBytesBacking final : public Backing {
public:
    explicit LockBytesBacking(ILockBytes* bytes) : bytes_(bytes) {}
    HRESULT Store(const ImageWriter& image) override
    {
        GsfOutput* memory = gsf_output_memory_new();
        HRESULT hr = STG_E_WRITEFAULT;
        // Closing the compound-file writer closed the memory it wrote to as well.
        if (image(memory)) {
            hr = Write(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory)),
                       static_cast<size_t>(gsf_output_size(memory)));
        }
        g_object_unref(memory);
        return hr;
    }

private:
    HRESULT Write(const unsigned char* data, size_t size)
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

    ComPtr<ILockBytes> bytes_;
};

// What the root and every storage opened below it share.
struct Root {
    std::unique_ptr<Backing> backing;  // null: a storage that is never written anywhere
    std::shared_ptr<Element> tree;
    bool dirty = false;
    bool writable = true;
    bool maySpill = true;  // false for byte arrays in memory, whose streams stay in memory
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

// Copies a stream of a compound file into `into` a piece at a time.
bool LoadStream(GsfInput* input, StreamBytes& into)
{
    gsf_off_t size = gsf_input_size(input);
    if (size < 0 || FAILED(into.Resize(static_cast<uint64_t>(size)))) return false;
    std::vector<guint8> piece(static_cast<size_t>(std::min<gsf_off_t>(size, kChunk)));
    for (gsf_off_t done = 0; done < size;) {
        size_t n = static_cast<size_t>(std::min<gsf_off_t>(size - done, kChunk));
        if (!gsf_input_read(input, n, piece.data()) || FAILED(into.Write(done, piece.data(), n))) return false;
        done += static_cast<gsf_off_t>(n);
    }
    return true;
}

// Reads a whole compound file into a tree; false for anything libgsf does not accept.
bool LoadChildren(GsfInfile* infile, Element& into, bool maySpill)
{
    int count = gsf_infile_num_children(infile);
    for (int i = 0; i < count; ++i) {
        const char* name = gsf_infile_name_by_index(infile, i);
        GsfInput* child = gsf_infile_child_by_index(infile, i);
        if (!name || !child) {
            if (child) g_object_unref(child);
            return false;
        }
        bool isStorage = GSF_IS_INFILE(child) && gsf_infile_num_children(GSF_INFILE(child)) >= 0;
        auto element = std::make_shared<Element>(isStorage, maySpill);
        bool ok = true;
        if (isStorage) {
            if (GSF_IS_INFILE_MSOLE(child))
                gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(child), ClassBytes(element->clsid));
            ok = LoadChildren(GSF_INFILE(child), *element, maySpill);
        } else {
            ok = LoadStream(child, element->bytes);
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

// Whether the root entry, which heads the directory and so has no siblings, names any. libgsf
// reads such siblings as further roots that nothing holds and loses them with their memory, so a
// file with them is refused before it gets there. False where the bytes are not there to look at:
// libgsf refuses those files itself.
bool RootHasSiblings(GsfInput* input)
{
    constexpr gsf_off_t kHeaderSize = 512;
    constexpr size_t kSectorShiftAt = 0x1E, kFirstDirectorySectorAt = 0x30;
    constexpr gsf_off_t kSiblingsAt = 0x44;  // in a directory entry: the left sibling, then the right
    constexpr guint32 kNoStream = 0xFFFFFFFF;
    guint8 header[kFirstDirectorySectorAt + 4];
    if (gsf_input_seek(input, 0, G_SEEK_SET) || !gsf_input_read(input, sizeof header, header)) return false;
    unsigned shift = GSF_LE_GET_GUINT16(header + kSectorShiftAt);
    if (shift > 30) return false;
    // The header fills the first sector, and the root is the first entry of the directory's first sector.
    gsf_off_t root = std::max(kHeaderSize, gsf_off_t{1} << shift) +
                     (static_cast<gsf_off_t>(GSF_LE_GET_GUINT32(header + kFirstDirectorySectorAt)) << shift);
    guint8 siblings[8];
    bool named = !gsf_input_seek(input, root + kSiblingsAt, G_SEEK_SET) &&
                 gsf_input_read(input, sizeof siblings, siblings) &&
                 (GSF_LE_GET_GUINT32(siblings) != kNoStream || GSF_LE_GET_GUINT32(siblings + 4) != kNoStream);
    gsf_input_seek(input, 0, G_SEEK_SET);
    return named;
}

}  // namespace

namespace platform::ole::detail {

GsfInfile* OpenCompoundFile(GsfInput* input)
{
    if (!input) return nullptr;
    GsfInfile* infile = nullptr;
    if (!RootHasSiblings(input)) {
        GError* error = nullptr;
        infile = gsf_infile_msole_new(input, &error);
        if (error) g_error_free(error);
    }
    g_object_unref(input);
    return infile;
}

}  // namespace platform::ole::detail

namespace {

// Takes `input` over; null for anything libgsf does not accept.
std::shared_ptr<Element> LoadTree(GsfInput* input, bool maySpill)
{
    GsfInfile* infile = platform::ole::detail::OpenCompoundFile(input);
    if (!infile) return nullptr;
    auto tree = std::make_shared<Element>(true, maySpill);
    gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(infile), ClassBytes(tree->clsid));
    bool ok = LoadChildren(infile, *tree, maySpill);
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
        } else {
            ok = SUCCEEDED(element->bytes.ForEachPiece([child](const unsigned char* data, size_t size) {
                return gsf_output_write(child, size, data) ? S_OK : STG_E_WRITEFAULT;
            }));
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
    HRESULT hr = root.backing->Store([&root](GsfOutput* sink) {
        GsfOutfile* outfile = gsf_outfile_msole_new(sink);
        if (!outfile) return false;
        gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(outfile), ClassBytes(root.tree->clsid));
        bool ok = WriteChildren(outfile, *root.tree);
        ok = gsf_output_close(GSF_OUTPUT(outfile)) && ok;
        g_object_unref(outfile);
        return ok;
    });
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
    TreeStream(std::shared_ptr<Root> root, std::shared_ptr<Element> element, std::u16string name, bool writable,
               uint64_t position = 0)
        : root_(std::move(root)),
          element_(std::move(element)),
          name_(std::move(name)),
          writable_(writable),
          position_(position)
    {
        ++element_->open;
    }
    ~TreeStream() override { --element_->open; }

    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override
    {
        if (read) *read = 0;
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        size_t n = 0;
        HRESULT hr = element_->bytes.Read(position_, buffer, size, &n);
        position_ += n;
        if (read) *read = static_cast<ULONG>(n);
        return hr;
    }
    STDMETHODIMP Write(const void* buffer, ULONG size, ULONG* written) override
    {
        if (written) *written = 0;
        if (!writable_) return STG_E_ACCESSDENIED;
        if (!buffer && size) return STG_E_INVALIDPOINTER;
        HRESULT hr = element_->bytes.Write(position_, buffer, size);
        if (FAILED(hr)) return hr;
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
                                                    : static_cast<LONGLONG>(element_->bytes.Size());
        LONGLONG target = base + move.QuadPart;
        if (target < 0) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<uint64_t>(target);
        if (newPosition) newPosition->QuadPart = position_;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER size) override
    {
        if (!writable_) return STG_E_ACCESSDENIED;
        if (HRESULT hr = element_->bytes.Resize(size.QuadPart); FAILED(hr)) return hr;
        root_->dirty = true;
        return S_OK;
    }
    STDMETHODIMP CopyTo(IStream* target, ULARGE_INTEGER size, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override
    {
        return platform::com::detail::CopyStreamTo(this, target, size, read, written);
    }
    // Direct mode: what was written is already the stream's.
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return S_OK; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override
    {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = element_->bytes.Size();
        stat->grfMode = (writable_ ? STGM_READWRITE : STGM_READ) | STGM_SHARE_EXCLUSIVE;
        return CopyName(name_, stat, flags);
    }
    // A second seek pointer on the same bytes, starting where this one stands.
    STDMETHODIMP Clone(IStream** clone) override
    {
        if (!clone) return STG_E_INVALIDPOINTER;
        *clone = nullptr;
        return TreeStream::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(clone), root_, element_, name_,
                                          writable_, position_);
    }

private:
    std::shared_ptr<Root> root_;
    std::shared_ptr<Element> element_;
    std::u16string name_;
    bool writable_;
    uint64_t position_;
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
        if (!isRoot_) ++element_->open;
    }
    ~TreeStorage() override
    {
        if (!isRoot_) {
            --element_->open;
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
        created = std::make_shared<Element>(isStorage, root_->maySpill);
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

HRESULT MakeRoot(std::unique_ptr<Backing> backing, std::shared_ptr<Element> tree, bool writable, bool maySpill,
                 IStorage** storage)
{
    auto root = std::make_shared<Root>();
    root->backing = std::move(backing);
    root->tree = tree;
    root->writable = writable;
    root->maySpill = maySpill;
    return TreeStorage::CreateInstance(nullptr, IID_IStorage, reinterpret_cast<void**>(storage), root, tree,
                                       std::u16string(), writable, true);
}

std::shared_ptr<Element> EmptyTree()
{
    return std::make_shared<Element>(true, false);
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
            if (SUCCEEDED(hr)) {
                hr = element->bytes.ForEachPiece([&to](const unsigned char* data, size_t size) {
                    for (size_t done = 0; done < size;) {
                        ULONG chunk = static_cast<ULONG>(std::min<size_t>(size - done, 1u << 30));
                        ULONG written = 0;
                        HRESULT hr = to->Write(data + done, chunk, &written);
                        if (FAILED(hr)) return hr;
                        if (written != chunk) return STG_E_WRITEFAULT;
                        done += chunk;
                    }
                    return S_OK;
                });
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
        return MakeRoot(nullptr, EmptyTree(), true, true, out);
    }
    HANDLE file = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, share, nullptr,
                              (mode & STGM_CREATE) ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return StgErrorFromLastError();
    auto backing = std::make_unique<FileBacking>(file, name, (mode & STGM_DELETEONRELEASE) != 0, share);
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
    auto backing = std::make_unique<FileBacking>(file, name, (mode & STGM_DELETEONRELEASE) != 0, share);
    // Read a piece at a time through a reader of its own: the held handle keeps the share mode,
    // and nobody may write the file meanwhile.
    std::string path;
    if (!platform::Utf16ToUtf8(name, path)) return STG_E_INVALIDNAME;
    InitializeGsf();
    GError* error = nullptr;
    GsfInput* input = gsf_input_stdio_new(path.c_str(), &error);
    if (error) g_error_free(error);
    if (!input) return STG_E_READFAULT;
    std::shared_ptr<Element> tree = LoadTree(input, true);
    if (!tree) return STG_E_FILEALREADYEXISTS;  // the system's answer for a file that is no compound file
    return MakeRoot(std::move(backing), tree, true, true, storage);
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
    root->maySpill = false;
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
    InitializeGsf();
    std::shared_ptr<Element> tree =
        LoadTree(gsf_input_memory_new(data.data(), static_cast<gsf_off_t>(data.size()), FALSE), false);
    if (!tree) return STG_E_FILEALREADYEXISTS;
    bool writable = (mode & 3) != STGM_READ;
    return MakeRoot(writable ? std::make_unique<LockBytesBacking>(bytes) : nullptr, tree, writable, false, storage);
}

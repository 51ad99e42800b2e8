/*
 * Builds the streams, framed byte strings, temporary files and child processes that tests use to
 * feed code and to check what it produced. MemoryStream and StreamBytes form a pair, one turning a
 * string into a rewound stream and the other reading a stream back into a string. DripStream wraps
 * a Drip instead, whose short transfers and scripted read failure reach a caller's partial-read
 * and error paths. RunOpenssl only prefixes the program name and leaves the spawning and waiting
 * to RunProgram; a TempFile can carry data to and from such a program through its path.
 */
#include "officedoc_tools.h"

#include "doccom/KrCOM3Lib.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

// POSIX leaves this declaration to the program; RunProgram passes it on so the child inherits the
// environment, including the search path.
extern char** environ;

namespace officedoctest {

// The NUL is added before encoding, so the length counts it: u"A" gives 04 00 00 00 41 00 00 00,
// and empty text still gives 02 00 00 00 00 00.
std::string Framed(const std::u16string& text)
{
    std::string bytes;
    for (char16_t c : text + std::u16string(1, u'\0')) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    std::string out;
    // Shifting out the low byte first keeps the prefix little-endian whatever the host's byte
    // order.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bytes.size() >> (8 * i)));
    return out + bytes;
}

using platform::com::ComPtr;

// A null identity, or an object without the IIBEIdentity interface, leaves `typed` empty, so no
// getter is called and the address stays empty.
std::u16string IdentityAddress(IDispatch* identity)
{
    ComPtr<IIBEIdentity> typed;
    if (identity) identity->QueryInterface(IID_IIBEIdentity, reinterpret_cast<void**>(&typed));
    platform::com::Bstr address;
    if (typed) typed->get_EmailAddress(&address);
    return address.Str();
}

ComPtr<IStream> MemoryStream(const std::string& bytes)
{
    ComPtr<IStream> s;
    // TRUE hands the memory block to the stream, which frees it on its last release; a failure
    // here gives the caller a null pointer.
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &s))) return nullptr;
    ULONG n = 0;
    if (!bytes.empty()) s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &n);
    LARGE_INTEGER zero{};
    // The write left the position at the end, where a reader would find nothing.
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    return s;
}

std::string StreamBytes(IStream* stream)
{
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string out;
    char buffer[65536];
    for (;;) {
        ULONG n = 0;
        // A failed read ends the loop just as the end of the stream does, so the caller gets the
        // bytes gathered so far with no sign of the failure. Short reads only cost more turns.
        if (FAILED(stream->Read(buffer, sizeof buffer, &n)) || n == 0) break;
        out.append(buffer, n);
    }
    return out;
}

namespace {

// One position serves Read and Seek, while Write appends at the end of the bytes and leaves that
// position alone.
class Drip final : public platform::com::Object<Drip, IStream> {
public:
    Drip(std::string bytes, ULONG perRead, long failAfter, HRESULT failure)
        : bytes_(std::move(bytes)), perRead_(perRead), failAfter_(failAfter), failure_(failure)
    {
    }
    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override
    {
        if (read) *read = 0;
        // The limit is tested before a read, not within it: with failAfter 5 and perRead 4, two
        // reads bring the position to 8 and the third fails.
        if (failAfter_ >= 0 && pos_ >= static_cast<size_t>(failAfter_)) return failure_;
        // The inner min keeps the subtraction from wrapping when a seek has put the position past
        // the end; the remainder is then 0. The end of the data is S_OK with a count of 0, so
        // callers must go by the count.
        size_t n = std::min<size_t>({size, perRead_, bytes_.size() - std::min(pos_, bytes_.size())});
        if (n) std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        if (read) *read = static_cast<ULONG>(n);
        return S_OK;
    }
    STDMETHODIMP Write(const void* buffer, ULONG size, ULONG* written) override
    {
        ULONG n = std::min(size, perRead_);
        bytes_.append(static_cast<const char*>(buffer), n);
        if (written) *written = n;
        return S_OK;
    }
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override
    {
        long long base = origin == STREAM_SEEK_SET   ? 0
                         : origin == STREAM_SEEK_CUR ? static_cast<long long>(pos_)
                                                     : static_cast<long long>(bytes_.size());
        // The target is checked before the position changes, so a refused seek leaves the stream
        // where it was.
        if (base + move.QuadPart < 0) return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<size_t>(base + move.QuadPart);  // past the end reads nothing
        if (position) position->QuadPart = pos_;
        return S_OK;
    }
    STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP Commit(DWORD) override { return S_OK; }
    STDMETHODIMP Revert() override { return E_NOTIMPL; }
    STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    // The size includes bytes appended by Write. The name stays null even when asked for, so the
    // caller has nothing to free.
    STDMETHODIMP Stat(STATSTG* stat, DWORD) override
    {
        *stat = STATSTG{};
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = bytes_.size();
        return S_OK;
    }
    STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

private:
    std::string bytes_;
    size_t pos_ = 0;
    ULONG perRead_;
    long failAfter_;
    HRESULT failure_;
};

}  // namespace

// Ten bytes with perRead 3 arrive as 3, 3, 3, 1 and then 0.
ComPtr<IStream> DripStream(const std::string& bytes, ULONG perRead, long failAfter, HRESULT failure)
{
    ComPtr<IStream> s;
    Drip::CreateInstance(nullptr, IID_IStream, reinterpret_cast<void**>(&s), bytes, perRead, failAfter, failure);
    return s;
}

int RunOpenssl(const std::vector<std::string>& args)
{
    std::vector<std::string> words{"openssl"};
    words.insert(words.end(), args.begin(), args.end());
    return RunProgram(words);
}

// The words are taken by value because argv needs mutable character pointers; they point into
// these strings, which must stay unchanged until the spawn returns.
int RunProgram(std::vector<std::string> words)
{
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself and does not report through errno.
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempFile::TempFile(const std::string& contents)
{
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/kr-officedoc-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) {
        if (!contents.empty() && write(fd, contents.data(), contents.size()) < 0) path_.clear();
        close(fd);
        path_ = name;
    }
}

TempFile::~TempFile()
{
    if (!path_.empty()) unlink(path_.c_str());
}

// The file is opened afresh by path on each call, so changes made by another program are seen; a
// file that cannot be opened reads as empty.
std::string TempFile::Read() const
{
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps bytes from 0x80 up from becoming negative indexes: 0xA5 gives "a5".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Digits are taken in pairs and an odd last one is ignored, so "abc" gives the single byte 0xAB. A
// pair such as "zz" makes std::stoi throw.
std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace officedoctest

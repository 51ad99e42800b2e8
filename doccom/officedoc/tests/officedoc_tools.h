// Tools of the Office-document tests: streams over memory and with scripted behaviour, the bytes
// of a stream, and the openssl program as an independent party (argument vector, no shell).
#pragma once

#include <string>
#include <vector>

#include "platform/com.h"

namespace officedoctest {

// The header stream's bytes for a header text: its length in bytes (32-bit little-endian), then the
// text in UTF-16LE with its terminating NUL.
std::string Framed(const std::u16string& text);

// The e-mail address of an IBEIdentity object; empty for none.
std::u16string IdentityAddress(IDispatch* identity);

// A memory stream holding `bytes`, positioned at its start.
platform::com::ComPtr<IStream> MemoryStream(const std::string& bytes = {});
// Every byte of the stream, from its start; the position is left at the end.
std::string StreamBytes(IStream* stream);

// A stream over `bytes` that hands out at most `perRead` bytes a read and, when `failAfter` is
// not negative, fails every read once that many bytes were read (with `failure`). A write takes
// at most `perRead` bytes too, and says so.
platform::com::ComPtr<IStream> DripStream(const std::string& bytes, ULONG perRead, long failAfter = -1,
                                          HRESULT failure = STG_E_READFAULT);

// Runs the program (found on the search path) with no shell, its output discarded; the exit
// status (-1 when it could not start).
int RunProgram(std::vector<std::string> words);
int RunOpenssl(const std::vector<std::string>& args);

// A temporary file removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& contents = {});
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    std::string Read() const;

private:
    std::string path_;
};

std::string Hex(const std::string& bytes);
std::string Unhex(const std::string& hex);

}  // namespace officedoctest

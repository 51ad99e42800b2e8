// Downloading a URL into a file, on top of the request functions (same TLS rules and settings).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/inet.h"

namespace {

// Closes its handle when it goes out of scope, so each early return in Fetch releases whatever was
// opened by then. Locals are destroyed in reverse order: the request closes before the connection,
// and the connection before the session.
struct InetHandle {
    HINTERNET h = nullptr;
    ~InetHandle()
    {
        if (h) InternetCloseHandle(h);
    }
};

// Turns a last-error code into a failing HRESULT. HRESULT_FROM_WIN32(0) would be S_OK, so a call
// that failed without setting an error is reported as INET_E_DOWNLOAD_FAILURE instead of passing
// for success.
HRESULT Win32(DWORD e)
{
    return e == ERROR_SUCCESS ? INET_E_DOWNLOAD_FAILURE : HRESULT_FROM_WIN32(e);
}

// Writes to a temporary name beside the target and renames it into place, so a failed download
// never leaves a partial file under the target's name.
HRESULT WriteFileAtomically(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".partXXXXXX";
    // mkstemp replaces the six X characters in place, so tmp holds the real name for the unlink
    // and rename below.
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return HRESULT_FROM_WIN32(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    ::fchmod(fd, 0600);
    size_t done = 0;
    // write may take fewer bytes than offered: with 10 bytes and a first write of 4, the next
    // starts at offset 4 with 6 left. An empty body skips the loop and still yields an empty file.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
        }
        done += static_cast<size_t>(n);
    }
    // The result of close counts because a delayed write error can surface there; the rename is
    // then skipped and the target stays as it was.
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
    return S_OK;
}

HRESULT ReadLocalFile(const std::string& path, std::string* out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return INET_E_DOWNLOAD_FAILURE;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return INET_E_DOWNLOAD_FAILURE;
        }
        if (n == 0) break;
        out->append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return S_OK;
}

HRESULT Fetch(const std::string& url, std::string* body)
{
    URL_COMPONENTSA uc{};
    uc.dwStructSize = sizeof uc;
    // A null pointer with a non-zero length asks for a pointer into the URL instead of a copy.
    // Such parts are not NUL-terminated, which is why host and path are built with explicit
    // lengths.
    uc.dwHostNameLength = 1;
    uc.dwUrlPathLength = 1;
    if (!InternetCrackUrlA(url.c_str(), 0, 0, &uc)) return Win32(GetLastError());
    const std::string host(uc.lpszHostName, uc.dwHostNameLength);
    std::string path(uc.lpszUrlPath, uc.dwUrlPathLength);
    if (uc.nScheme == INTERNET_SCHEME_FILE) {
        char* decoded = nullptr;
        std::vector<char> buf(path.size() + 1);
        DWORD len = static_cast<DWORD>(buf.size());
        if (!InternetCanonicalizeUrlA(path.c_str(), buf.data(), &len, ICU_DECODE | ICU_NO_ENCODE)) return E_INVALIDARG;
        decoded = buf.data();
        if (!host.empty() && host != "localhost") return E_INVALIDARG;
        return ReadLocalFile(decoded, body);
    }
    if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) return E_INVALIDARG;

    InetHandle session, connection, request;
    session.h = InternetOpenA(nullptr, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (!session.h) return Win32(GetLastError());
    connection.h = InternetConnectA(session.h, host.c_str(), uc.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (!connection.h) return Win32(GetLastError());
    const DWORD flags = uc.nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_FLAG_SECURE : 0;
    request.h =
        HttpOpenRequestA(connection.h, "GET", path.empty() ? "/" : path.c_str(), nullptr, nullptr, nullptr, flags, 0);
    if (!request.h) return Win32(GetLastError());
    if (!HttpSendRequestA(request.h, nullptr, 0, nullptr, 0)) return Win32(GetLastError());
    DWORD status = 0, size = sizeof status;
    // An answer outside 200 to 299 is a failure, so the text of a 404 page is never saved as the
    // file.
    if (!HttpQueryInfoA(request.h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr) ||
        status < 200 || status > 299) {
        return INET_E_DOWNLOAD_FAILURE;
    }
    char chunk[16384];
    for (;;) {
        DWORD got = 0;
        if (!InternetReadFile(request.h, chunk, sizeof chunk, &got)) return Win32(GetLastError());
        if (got == 0) break;
        body->append(chunk, got);
    }
    return S_OK;
}

}  // namespace

HRESULT URLDownloadToFileW(void* caller, LPCWSTR url, LPCWSTR fileName, DWORD, void* callback)
{
    std::string u, f;
    if (caller || callback || !url || !fileName || !platform::Utf16ToUtf8(url, u) ||
        !platform::Utf16ToUtf8(fileName, f) || f.empty()) {
        return E_INVALIDARG;
    }
    // The whole body is collected in memory before the disk is touched, so a failed fetch leaves
    // an existing target unchanged.
    std::string body;
    HRESULT hr = Fetch(u, &body);
    if (FAILED(hr)) return hr;
    return WriteFileAtomically(f, body);
}

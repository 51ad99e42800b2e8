// URL cracking and canonicalisation. The first input byte gives the flags, the rest is the URL.
// Cracking into pointers gives parts that lie inside the URL, in order, without overlap; cracking
// into buffers gives the same parts (decoded when asked); canonicalisation reports the size it
// needs, fits it when given, and is stable: a canonical URL canonicalises to itself.
#include <cstring>
#include <string>

#include "krfuzz.h"
#include "platform/inet.h"

namespace {

// Indexed by the first input byte modulo 8, so the number of entries and that modulus must change
// together. A first byte of 10 picks entry 2, ICU_NO_ENCODE.
const DWORD kFlagChoices[] = {0,
                              ICU_DECODE,
                              ICU_NO_ENCODE,
                              ICU_NO_META,
                              ICU_ENCODE_SPACES_ONLY,
                              ICU_BROWSER_MODE,
                              ICU_ENCODE_PERCENT,
                              ICU_DECODE | ICU_NO_ENCODE};

// Asks with a zero length, then with a null buffer to learn the size, then with exactly that size.
// False means the URL was refused for another reason than space; out is written only on success.
bool Canonicalize(const std::string& url, DWORD flags, std::string* out)
{
    DWORD length = 0;
    char probe[1];
    if (InternetCanonicalizeUrlA(url.c_str(), probe, &length, flags)) {
        KR_FUZZ_CHECK(url.empty() || length == 0);
    }
    length = 0;
    if (InternetCanonicalizeUrlA(url.c_str(), nullptr, &length, flags)) return false;
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    KR_FUZZ_CHECK(length >= 1);
    // Filled with a non-zero byte so that the terminator check below cannot pass on a byte that
    // was zero beforehand.
    std::string buffer(length, '\x7f');
    DWORD size = length;
    KR_FUZZ_CHECK(InternetCanonicalizeUrlA(url.c_str(), buffer.data(), &size, flags));
    // The size asked for counts the terminator, the size reported on success does not: a result
    // "abc" needs 4 and reports 3.
    KR_FUZZ_CHECK(size + 1 == length && buffer[size] == '\0');
    out->assign(buffer.data(), size);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    // The limit of 4096 keeps each part of the URL below the 4200-byte buffers used further down.
    if (size < 1 || size > 4096) return 0;
    const DWORD flags = kFlagChoices[data[0] % 8];
    std::string url(reinterpret_cast<const char*>(data + 1), size - 1);
    // An embedded NUL would end the C string early while url.size() still counted what follows,
    // and the bounds check would compare against the wrong end.
    if (url.find('\0') != std::string::npos) return 0;

    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
        parts.dwUrlPathLength = parts.dwExtraInfoLength = 1;
    if (InternetCrackUrlA(url.c_str(), 0, 0, &parts)) {
        const char* end = url.c_str() + url.size();
        const char* last = url.c_str();
        struct {
            LPSTR p;
            DWORD n;
        } ordered[] = {{parts.lpszScheme, parts.dwSchemeLength},     {parts.lpszUserName, parts.dwUserNameLength},
                       {parts.lpszPassword, parts.dwPasswordLength}, {parts.lpszHostName, parts.dwHostNameLength},
                       {parts.lpszUrlPath, parts.dwUrlPathLength},   {parts.lpszExtraInfo, parts.dwExtraInfoLength}};
        for (const auto& part : ordered) {
            if (!part.p) continue;
            KR_FUZZ_CHECK(part.p >= url.c_str() && part.p + part.n <= end);
            // An absent part is null and an empty one may point anywhere inside the URL, so only
            // parts with characters take part in the order check.
            if (part.n) {
                KR_FUZZ_CHECK(part.p >= last);
                last = part.p + part.n;
            }
        }
        // The same parts copied (and decoded when the flags ask) into buffers.
        char host[4200], path[4200], extra[4200];
        URL_COMPONENTSA copied{};
        copied.dwStructSize = sizeof copied;
        copied.lpszHostName = host;
        copied.dwHostNameLength = sizeof host;
        copied.lpszUrlPath = path;
        copied.dwUrlPathLength = sizeof path;
        copied.lpszExtraInfo = extra;
        copied.dwExtraInfoLength = sizeof extra;
        const bool decode = flags & ICU_DECODE;
        // A URL that cracked into pointers must crack into buffers too, since these are large
        // enough for any input accepted above.
        KR_FUZZ_CHECK(InternetCrackUrlA(url.c_str(), 0, decode ? ICU_DECODE : 0, &copied));
        KR_FUZZ_CHECK(copied.nScheme == parts.nScheme && copied.nPort == parts.nPort);
        if (!decode) {
            KR_FUZZ_CHECK(std::string(host) == std::string(parts.lpszHostName, parts.dwHostNameLength));
            KR_FUZZ_CHECK(std::string(path) == std::string(parts.lpszUrlPath, parts.dwUrlPathLength));
        } else {
            // Decoding turns three characters such as "%41" into one, so the path may shrink but
            // not grow.
            KR_FUZZ_CHECK(std::strlen(path) <= parts.dwUrlPathLength);
        }
    }

    std::string once, twice;
    // Canonicalize runs for each flag choice, but a second pass is compared only where it should
    // change nothing. Decoding is not stable: "%2541" becomes "%41" and then "A". Encoding percent
    // signs is not either: "%" becomes "%25" and then "%2525".
    if (Canonicalize(url, flags, &once) && !(flags & (ICU_DECODE | ICU_NO_ENCODE | ICU_ENCODE_PERCENT))) {
        KR_FUZZ_CHECK(Canonicalize(once, flags, &twice));
        KR_FUZZ_CHECK(twice == once);
    }
    return 0;
}

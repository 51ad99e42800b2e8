// Key-server answers over arbitrary bytes. An answer is read whole or not at all: on success the
// parts its code requires are there, on failure nothing is kept; the mapping of its code never
// calls a success one that lacks the key asked for. An answer that reads is refused when cut at any
// length short of dropping trailing blanks, so a cut in transit is never taken for a shorter answer.
#include <cstring>
#include <string>

#include "krfuzz.h"
#include "providers/qxlib/source/qxserver.h"
#include "providers/transport/secure/krserver.h"
#include "tn/keyacq.h"
#include "tn/libctx.h"
#include "tn/status.h"
#include "tn/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    TnLibCtx* lib = KrFuzzLib();
    const std::string text(reinterpret_cast<const char*>(data), size);
    QxServerResponse r;
    int32_t code = 0x7EADBEEF;
    const int status = qxParseServerResponse(&code, &r, text.c_str(), lib);
    if (status == TN_SUCCESS) {
        KR_FUZZ_CHECK(code != 100 || (r.key && r.keyLength));
        KR_FUZZ_CHECK(code != 101 || (r.token && r.identity));
        KR_FUZZ_CHECK(!r.token || std::strlen(r.token) <= TN_MAX_AUTH_TOKEN_LENGTH);
        KR_FUZZ_CHECK(code != 201 || r.location);
        KR_FUZZ_CHECK(std::memchr(r.message, '\0', sizeof r.message) != nullptr);
        const int mapped = TarnMapServerResult(code, &r, TN_DOWNLOAD_PRIVATE_KEY | TN_DOWNLOAD_CERTIFICATE);
        KR_FUZZ_CHECK(mapped != TN_SUCCESS || (r.key && r.cert));
    } else {
        KR_FUZZ_CHECK(code == 0x7EADBEEF);
        KR_FUZZ_CHECK(!r.identity && !r.token && !r.key && !r.location && !r.cert);
    }
    qxFreeServerResponse(lib, &r);
    if (status == TN_SUCCESS && size <= 4096) {
        size_t end = std::strlen(text.c_str());
        while (end > 0 && std::strchr(" \t\r\n", text[end - 1])) --end;
        for (size_t n = 0; n < end; ++n) {
            QxServerResponse cut;
            code = 0x7EADBEEF;
            KR_FUZZ_CHECK(qxParseServerResponse(&code, &cut, text.substr(0, n).c_str(), lib) != TN_SUCCESS);
            KR_FUZZ_CHECK(code == 0x7EADBEEF && !cut.location && !cut.key);
            qxFreeServerResponse(lib, &cut);
        }
    }
    return 0;
}

// Host names of a district's servers, built only from names that are DNS host names.
#include "providers/qxlib/source/qxhost.h"

#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/district/distobj.h"
#include "tn/memory.h"

static constexpr const char* kTarnModule = "providers/qxlib/source/qxutils";

namespace {

constexpr uint32_t kMaxHostLength = 253;
constexpr uint32_t kMaxLabelLength = 63;

bool IsLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// label "." domain, lower-casing A-Z of the domain; the domain is checked first.
int JoinHost(TnLibCtx* libCtx, const char* label, const char* domain, uint32_t domainLength, bool lowerCase,
             char** outHost, const char* function)
{
    if (!qxIsValidHostName(domain, domainLength)) {
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_URL, TN_LOG_ORIGIN, function);
        return TN_ERROR_URL;
    }
    size_t labelLength = std::strlen(label);
    size_t total = labelLength + 1 + domainLength;
    auto* host = static_cast<char*>(TarnAlloc(libCtx, total + 1, 0, function, __LINE__));
    if (!host) {
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_MEMORY, TN_LOG_ORIGIN, function);
        return TN_ERROR_MEMORY;
    }
    std::memcpy(host, label, labelLength);
    host[labelLength] = '.';
    for (uint32_t i = 0; i < domainLength; ++i) {
        char c = domain[i];
        if (lowerCase && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        host[labelLength + 1 + i] = c;
    }
    host[total] = '\0';
    *outHost = host;
    return TN_SUCCESS;
}

int QualifiedToHost(TnLibCtx* libCtx, const char* label, const char* qualifiedName, char** outHost,
                    const char* function)
{
    if (outHost) *outHost = nullptr;
    if (!qualifiedName || !outHost) {
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, function);
        return TN_ERROR_NULL_ARG;
    }
    const char* hash = std::strchr(qualifiedName, '#');
    if (!hash) {
        TARN_LOG_NAMED(libCtx, nullptr, TN_ERROR_INVALID_INPUT, TN_LOG_ORIGIN, function);
        return TN_ERROR_INVALID_INPUT;
    }
    return JoinHost(libCtx, label, qualifiedName, static_cast<uint32_t>(hash - qualifiedName), true, outHost, function);
}

}  // namespace

int qxIsValidHostName(const char* text, uint32_t length)
{
    if (!text || length == 0 || length > kMaxHostLength) return 0;
    uint32_t labelStart = 0;
    for (uint32_t i = 0; i <= length; ++i) {
        if (i == length || text[i] == '.') {
            uint32_t labelLength = i - labelStart;
            if (labelLength == 0 || labelLength > kMaxLabelLength) return 0;
            if (text[labelStart] == '-' || text[i - 1] == '-') return 0;
            labelStart = i + 1;
        } else if (!IsLetterOrDigit(text[i]) && text[i] != '-') {
            return 0;
        }
    }
    return 1;
}

int qxIsValidHostAndPort(const char* text, uint32_t length)
{
    if (!text) return 0;
    const void* colon = std::memchr(text, ':', length);
    if (!colon) return qxIsValidHostName(text, length);
    uint32_t hostLength = static_cast<uint32_t>(static_cast<const char*>(colon) - text);
    uint32_t portLength = length - hostLength - 1;
    if (portLength == 0 || portLength > 5 || text[hostLength + 1] == '0') return 0;
    uint32_t port = 0;
    for (uint32_t i = hostLength + 1; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        port = port * 10 + static_cast<uint32_t>(text[i] - '0');
    }
    return port <= 65535 && qxIsValidHostName(text, hostLength);
}

int qxDistrictToServer(TnLibCtx* libCtx, const char* qualifiedName, char** outHost)
{
    return QualifiedToHost(libCtx, QX_KEY_SERVER_LABEL, qualifiedName, outHost, __func__);
}

int qxDistrictToParameterServer(TnLibCtx* libCtx, const char* qualifiedName, char** outHost)
{
    return QualifiedToHost(libCtx, QX_PARAMETER_SERVER_LABEL, qualifiedName, outHost, __func__);
}

int qxDomainToParameterServer(TnLibCtx* libCtx, const char* domain, char** outHost)
{
    if (outHost) *outHost = nullptr;
    if (!domain || !outHost) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    return JoinHost(libCtx, QX_PARAMETER_SERVER_LABEL, domain, static_cast<uint32_t>(std::strlen(domain)), false,
                    outHost, __func__);
}

int mQxDistrictToServerAlloc(TnLibCtx* libCtx, TnDistrictObject* district, char** outHost)
{
    if (outHost) *outHost = nullptr;
    if (!district || !district->qualifiedName) {
        TARN_LOG_ORIGIN(libCtx, district, TN_ERROR_INVALID_DIST_OBJ);
        return TN_ERROR_INVALID_DIST_OBJ;
    }
    int status = qxDistrictToServer(libCtx, district->qualifiedName, outHost);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, district, status);
    return status;
}

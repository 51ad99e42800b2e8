// The key-server request protocol: request document, form body, exchange and answer.
#include "providers/qxlib/source/qxserver.h"

#include <climits>
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/district/distobj.h"
#include "ibe/identity/idobj.h"
#include "ibe/pkcs7/common/p7asn1.h"
#include "providers/policy/policyctx.h"
#include "providers/qxlib/source/qxutils.h"
#include "providers/qxlib/source/qxxml.h"
#include "providers/transport/transctx.h"
#include "tn/keyacq.h"
#include "tn/memory.h"

static constexpr const char* kTarnModule = "providers/qxlib/source/qxserver";

namespace {

// A text grown through the library context (so that tokens and keys in it are wiped when its
// blocks are released). The first failure sticks; Take hands the text over.
class TextBuilder {
public:
    explicit TextBuilder(TnLibCtx* lib) : lib_(lib) {}
    ~TextBuilder() { TnFree(lib_, &data_); }
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;

    void Append(const char* bytes, size_t length)
    {
        if (status_ != TN_SUCCESS) return;
        if (length > UINT32_MAX - 1 - length_) {
            status_ = TN_ERROR_MEMORY;
            return;
        }
        const size_t needed = length_ + length + 1;
        if (needed > capacity_) {
            size_t capacity = capacity_ ? capacity_ : 256;
            while (capacity < needed) capacity *= 2;
            if (TnRealloc(lib_, capacity, 0, &data_) != TN_SUCCESS) {
                status_ = TN_ERROR_MEMORY;
                return;
            }
            capacity_ = capacity;
        }
        if (length) std::memcpy(data_ + length_, bytes, length);
        length_ += length;
        data_[length_] = '\0';
    }
    void Append(const char* text) { Append(text, std::strlen(text)); }
    // The five characters that XML gives meaning to, as entities.
    void AppendEscaped(const char* bytes, size_t length)
    {
        for (size_t i = 0; i < length; ++i) {
            switch (bytes[i]) {
                case '"':
                    Append("&quot;");
                    break;
                case '&':
                    Append("&amp;");
                    break;
                case '\'':
                    Append("&apos;");
                    break;
                case '<':
                    Append("&lt;");
                    break;
                case '>':
                    Append("&gt;");
                    break;
                default:
                    Append(bytes + i, 1);
                    break;
            }
        }
    }
    int status() const { return status_; }
    // The text (an empty one when nothing was appended).
    int Take(char** out)
    {
        Append("", 0);
        if (status_ != TN_SUCCESS) return status_;
        *out = data_;
        data_ = nullptr;
        length_ = capacity_ = 0;
        return TN_SUCCESS;
    }

private:
    TnLibCtx* lib_;
    char* data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
    int status_ = TN_SUCCESS;
};

// Names become element names: letters, digits, '_' and '-' only.
bool IsAttributeName(const char* name, uint32_t length)
{
    if (!name || length == 0) return false;
    for (uint32_t i = 0; i < length; ++i) {
        const char c = name[i];
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// One policy text (brand or locale); *outText null when the policy has none.
int PolicyText(TnPolicyCtx* policy, int id, TnPolicyText** outText)
{
    *outText = nullptr;
    if (!policy) return TN_SUCCESS;
    void* result = nullptr;
    int status = TarnPolicyGetInfo(policy, id, nullptr, &result);
    // A policy that does not know the question gives no value, as one that answers nothing.
    if (!TarnPolicyAnswered(status) && status != TN_ERROR_POLICY_NOT_SUPPORTED) {
        TarnPolicyFreeInfo(policy, &result);
        return status;
    }
    auto* text = static_cast<TnPolicyText*>(result);
    if (status != TN_SUCCESS || !text || !text->text || text->length == 0) {
        TarnPolicyFreeInfo(policy, &result);
        return TN_SUCCESS;
    }
    *outText = text;
    return TN_SUCCESS;
}

void AppendAttribute(TextBuilder& out, const char* name, uint32_t nameLength, const char* value, uint32_t valueLength)
{
    out.Append("    <kr:");
    out.Append(name, nameLength);
    out.Append(">");
    out.AppendEscaped(value, valueLength);
    out.Append("</kr:");
    out.Append(name, nameLength);
    out.Append(">\n");
}

// The trimmed extent of a text node (the decoder takes no blanks).
void TrimmedText(const char* text, const char** outStart, uint32_t* outLength)
{
    const char* end = text + std::strlen(text);
    while (text < end && (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n')) ++text;
    while (end > text && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) --end;
    *outStart = text;
    *outLength = static_cast<uint32_t>(end - text);
}

// The single text child of an element, or null.
const char* SingleText(const QXXmlNode* element)
{
    if (element->childCount != 1 || element->children[0]->type != QX_XML_NODE_TEXT) return nullptr;
    return element->children[0]->text ? element->children[0]->text : "";
}

int DecodeText(TnLibCtx* lib, const QXXmlNode* element, unsigned char** outBytes, uint32_t* outLength)
{
    const char* text = SingleText(element);
    if (!text) return TN_ERROR_INVALID_INPUT;
    const char* start = nullptr;
    uint32_t length = 0;
    TrimmedText(text, &start, &length);
    if (length == 0 || length > QX_MAX_ELEMENT_TEXT) return TN_ERROR_INVALID_INPUT;
    // Whatever the decoder refuses is a malformed answer.
    if (qxBase64DecodeStrict(outBytes, outLength, start, static_cast<int32_t>(length), lib) != TN_SUCCESS)
        return TN_ERROR_INVALID_INPUT;
    return TN_SUCCESS;
}

// An optionally signed decimal that ends at the first blank (or the end of the text).
bool ParseCode(const char* text, int32_t* outCode)
{
    const char* p = text;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int64_t value = 0;
    const char* digits = p;
    for (; *p && *p != ' '; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        if (value > int64_t(INT32_MAX) + 1) return false;
    }
    if (p == digits) return false;
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return false;
    *outCode = static_cast<int32_t>(value);
    return true;
}

bool IsElement(const QXXmlNode* node, const char* name)
{
    return node && node->type == QX_XML_NODE_ELEMENT && node->name && std::strcmp(node->name, name) == 0;
}

int ReadAnswer(TnLibCtx* lib, const QXXmlNode* root, int32_t* outCode, QxServerResponse* response)
{
    if (!IsElement(root, "kr:response")) return TN_ERROR_INVALID_INPUT;
    const char* code = qxTableGet(root->attributes, "code");
    int32_t value = 0;
    if (!code || !ParseCode(code, &value)) return TN_ERROR_INVALID_INPUT;
    if (const char* message = qxTableGet(root->attributes, "message"))
        qxStrlcpy(response->message, message, sizeof response->message, lib);

    const QXXmlNode* keyElement = nullptr;
    const QXXmlNode* tokenElement = nullptr;
    const QXXmlNode* certElement = nullptr;
    for (uint32_t i = 0; i < root->childCount; ++i) {
        const QXXmlNode* part = root->children[i];
        if (IsElement(part, "kr:header")) {
            for (uint32_t j = 0; j < part->childCount; ++j) {
                const QXXmlNode* id = part->children[j];
                if (!IsElement(id, "kr:id")) continue;
                TnFree(lib, &response->identity);
                int status = DecodeText(lib, id, &response->identity, &response->identityLength);
                if (status != TN_SUCCESS) return status;
            }
        } else if (IsElement(part, "kr:body")) {
            for (uint32_t j = 0; j < part->childCount; ++j) {
                const QXXmlNode* e = part->children[j];
                if (IsElement(e, "kr:privateKey") || IsElement(e, "kr:symmetricKey")) {
                    keyElement = e;
                } else if (IsElement(e, "kr:authToken")) {
                    tokenElement = e;
                } else if (IsElement(e, "kr:cert")) {
                    certElement = e;
                } else if (IsElement(e, "kr:location")) {
                    const char* url = qxTableGet(e->attributes, "url");
                    if (!url) return TN_ERROR_INVALID_INPUT;
                    TnFree(lib, &response->location);
                    response->location = TarnDupText(lib, url, __func__, __LINE__);
                    if (!response->location) return TN_ERROR_MEMORY;
                }
            }
        }
    }
    if (tokenElement) {
        const char* text = SingleText(tokenElement);
        if (!text) return TN_ERROR_INVALID_INPUT;
        const char* start = nullptr;
        uint32_t length = 0;
        TrimmedText(text, &start, &length);
        // A token no key request could carry back is refused as the token answer of a sign-in is:
        // kept, it would make the request that sends it fail.
        if (length > QX_MAX_ELEMENT_TEXT || length > TN_MAX_AUTH_TOKEN_LENGTH) return TN_ERROR_INVALID_INPUT;
        response->token = static_cast<char*>(TarnAlloc(lib, length + 1, 0, __func__, __LINE__));
        if (!response->token) return TN_ERROR_MEMORY;
        std::memcpy(response->token, start, length);
        response->token[length] = '\0';
    }
    if (keyElement) {
        int status = DecodeText(lib, keyElement, &response->key, &response->keyLength);
        if (status != TN_SUCCESS) return status;
    }
    if (certElement) {
        unsigned char* der = nullptr;
        uint32_t length = 0;
        int status = DecodeText(lib, certElement, &der, &length);
        if (status != TN_SUCCESS) return status;
        const unsigned char* at = der;
        response->cert = d2i_Asn1X509Cert(nullptr, &at, length);
        const bool whole = response->cert && at == der + length;
        TnFree(lib, &der);
        if (!whole) return TN_ERROR_INVALID_ENCODING;
    }
    if ((value == 100 && !response->key) || (value == 101 && (!response->token || !response->identity)) ||
        (value == 201 && !response->location))
        return TN_ERROR_INVALID_INPUT;
    *outCode = value;
    return TN_SUCCESS;
}

}  // namespace

int qxBuildServerRequestAlloc(TnLibCtx* libCtx, const char* clientVersion, const char* tokenLines,
                              const char* identityBase64, const char* certRequestBase64, const char* attributeLines,
                              char** outText)
{
    if (!clientVersion || !identityBase64 || !outText) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TextBuilder out(libCtx);
    out.Append("<kr:request xmlns:kr=\"" QX_NAMESPACE_URI "\">\n  <kr:header>\n    <kr:client version=\"");
    // The version comes from the host program's setting: escaped like every attribute value.
    out.AppendEscaped(clientVersion, std::strlen(clientVersion));
    out.Append("\"/>\n");
    if (attributeLines) out.Append(attributeLines);
    if (tokenLines) out.Append(tokenLines);
    out.Append("  </kr:header>\n  <kr:body>\n    <kr:keyRequest>\n      <kr:id>\n        ");
    out.Append(identityBase64);
    if (certRequestBase64) {
        out.Append("\n      </kr:id>\n    </kr:keyRequest>\n    <kr:pkcs10>\n      ");
        out.Append(certRequestBase64);
        out.Append("\n    </kr:pkcs10>\n  </kr:body>\n</kr:request>\n");
    } else {
        out.Append("\n      </kr:id>\n    </kr:keyRequest>\n  </kr:body>\n</kr:request>\n");
    }
    int status = out.Take(outText);
    if (status != TN_SUCCESS) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}

int qxBuildTokenLinesAlloc(TnLibCtx* libCtx, const char* const* tokens, uint32_t tokenCount, char** outText)
{
    if (!outText || (tokenCount && !tokens)) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TextBuilder out(libCtx);
    for (uint32_t i = 0; i < tokenCount; ++i) {
        if (!tokens[i]) continue;
        out.Append("    <kr:authToken value=\"");
        out.AppendEscaped(tokens[i], std::strlen(tokens[i]));
        out.Append("\"/>\n");
    }
    int status = out.Take(outText);
    if (status != TN_SUCCESS) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}

int TarnBuildAttrTagsAlloc(TnLibCtx* libCtx, TnIdentityObject* identity, TnPolicyCtx* policy, char** outText)
{
    if (!identity || !outText) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnPolicyText* brand = nullptr;
    TnPolicyText* locale = nullptr;
    int status = PolicyText(policy, TN_POLICY_INFO_BRAND, &brand);
    if (status == TN_SUCCESS) status = PolicyText(policy, TN_POLICY_INFO_LOCALE, &locale);
    TextBuilder out(libCtx);
    if (status == TN_SUCCESS) {
        if (brand) AppendAttribute(out, "brand", 5, brand->text, brand->length);
        if (locale) AppendAttribute(out, "locale", 6, locale->text, locale->length);
        for (const TarnKeyRequestAttr* a = identity->attributes; a && status == TN_SUCCESS; a = a->next) {
            if (a->nameLength == 0) continue;
            if (!IsAttributeName(a->name, a->nameLength)) {
                status = TN_ERROR_INVALID_INPUT;
                break;
            }
            if ((brand && qxWildcardMatch(a->name, "brand", libCtx)) ||
                (locale && qxWildcardMatch(a->name, "locale", libCtx)))
                continue;
            AppendAttribute(out, a->name, a->nameLength, reinterpret_cast<const char*>(a->value), a->valueLength);
        }
    }
    if (policy) {
        void* b = brand;
        void* l = locale;
        TarnPolicyFreeInfo(policy, &b);
        TarnPolicyFreeInfo(policy, &l);
    }
    if (status == TN_SUCCESS) status = out.Take(outText);
    if (status != TN_SUCCESS) TARN_LOG_ORIGIN(libCtx, nullptr, status);
    return status;
}

int qxFormServerRequest(TnLibCtx* libCtx, const QxServerFields* fields, TnIdentityObject* identity, TnPolicyCtx* policy,
                        char** outText)
{
    if (!fields || !fields->identity || !fields->identityLength || !identity || !outText) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    char* tokenLines = nullptr;
    char* identityText = nullptr;
    char* attributeLines = nullptr;
    char* requestText = nullptr;
    char* document = nullptr;
    char* encoded = nullptr;
    uint32_t length = 0;
    int status = qxBuildTokenLinesAlloc(libCtx, fields->tokens, fields->tokenCount, &tokenLines);
    if (status == TN_SUCCESS)
        status = qxBase64Encode(&identityText, &length, fields->identity, fields->identityLength, 1, libCtx);
    if (status == TN_SUCCESS) status = TarnBuildAttrTagsAlloc(libCtx, identity, policy, &attributeLines);
    if (status == TN_SUCCESS && fields->certRequest)
        status = qxBase64Encode(&requestText, &length, fields->certRequest, fields->certRequestLength, 1, libCtx);
    if (status == TN_SUCCESS)
        status = qxBuildServerRequestAlloc(libCtx, fields->clientVersion ? fields->clientVersion : "", tokenLines,
                                           identityText, requestText, attributeLines, &document);
    if (status == TN_SUCCESS)
        status = qxBase64Encode(&encoded, &length, reinterpret_cast<const unsigned char*>(document),
                                static_cast<uint32_t>(std::strlen(document)), 1, libCtx);
    if (status == TN_SUCCESS) {
        TextBuilder out(libCtx);
        out.Append("request=");
        for (uint32_t i = 0; i < length; ++i) {
            if (encoded[i] == '+')
                out.Append("%2B");
            else if (encoded[i] == '=')
                out.Append("%3D");
            else
                out.Append(encoded + i, 1);
        }
        status = out.Take(outText);
    }
    TnFree(libCtx, &tokenLines);
    TnFree(libCtx, &identityText);
    TnFree(libCtx, &attributeLines);
    TnFree(libCtx, &requestText);
    TnFree(libCtx, &document);
    TnFree(libCtx, &encoded);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    return status;
}

void qxFreeServerResponse(TnLibCtx* libCtx, QxServerResponse* response)
{
    if (!response) return;
    TnFree(libCtx, &response->identity);
    TnFree(libCtx, &response->token);
    TnFree(libCtx, &response->key);
    TnFree(libCtx, &response->location);
    Asn1X509Cert_free(response->cert);
    std::memset(response, 0, sizeof *response);
}

int qxParseServerResponse(int32_t* outCode, QxServerResponse* response, const char* text, TnLibCtx* libCtx)
{
    if (!outCode || !response || !text) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    std::memset(response, 0, sizeof *response);
    QXInputStream* stream = nullptr;
    QXXmlParser* parser = nullptr;
    int status = qxInputStreamCreate(QXInputStreamImplString, text, static_cast<uint32_t>(std::strlen(text)), 0,
                                     &stream, libCtx);
    if (status == TN_SUCCESS) status = qxXmlParserCreate(&parser, libCtx);
    if (status == TN_SUCCESS && qxXmlParserParse(parser, stream, libCtx) != TN_SUCCESS) status = TN_ERROR_INVALID_INPUT;
    if (status == TN_SUCCESS) status = ReadAnswer(libCtx, parser->root, outCode, response);
    qxXmlParserDestroy(&parser, libCtx);
    qxInputStreamDestroy(&stream, libCtx);
    if (status != TN_SUCCESS) {
        qxFreeServerResponse(libCtx, response);
        TARN_LOG_ORIGIN(libCtx, nullptr, status);
    }
    return status;
}

int qxServerRequest(TnLibCtx* libCtx, TnIdentityObject* identity, QxServerResponse* response, int32_t* outCode,
                    const QxServerFields* fields, TnHttpFunction http, void* parentWindow, uint32_t reserved,
                    uint32_t timeoutMs, uint32_t requestFlags, TnPolicyCtx* policy, TnTransportCtx* transport)
{
    if (!identity || !response || !outCode || !fields || !fields->server || !http) {
        TARN_LOG_ORIGIN(libCtx, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    char* form = nullptr;
    char* url = nullptr;
    char* answer = nullptr;
    int32_t httpStatus = 0;
    int status = qxFormServerRequest(libCtx, fields, identity, policy, &form);
    if (status == TN_SUCCESS) status = qxBuildURLAlloc(libCtx, 1, "https://", fields->server, QX_ENROLL_PATH, &url);
    if (status != TN_SUCCESS) {
        TnFree(libCtx, &form);
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    TnHttpKeyServerRequest keyRequest{identity, form};
    TnHttpRequest request{TN_HTTP_REQUEST_KEY_SERVER, &keyRequest, transport};
    status = http(&request, &answer, &httpStatus, url, 0, reserved, timeoutMs, parentWindow);
    *outCode = httpStatus;
    if (transport && transport->traceAdd) {
        const TnDistrictObject* district = identity->district;
        const char* domain = district ? district->domainName : nullptr;
        const char* qualified = district ? district->qualifiedName : nullptr;
        int traced = transport->traceAdd(transport, requestFlags, url, domain, qualified, identity, httpStatus, status);
        if (status == TN_SUCCESS) status = traced;
    }
    if (status == TN_SUCCESS && httpStatus != 200) {
        status = httpStatus == 401 ? TN_ERROR_AUTHORIZATION_DENIED : TN_ERROR_DOWNLOAD_FAILURE;
        TARN_LOG_FULL(libCtx, nullptr, status, httpStatus, TN_LOG_ORIGIN, url);
    } else if (status == TN_SUCCESS) {
        status = qxParseServerResponse(outCode, response, answer ? answer : "", libCtx);
        if (status != TN_SUCCESS) TARN_LOG_APPEND(libCtx, nullptr, status);
    } else {
        TARN_LOG_APPEND(libCtx, nullptr, status);
    }
    TnFree(libCtx, &answer);
    TnFree(libCtx, &form);
    TnFree(libCtx, &url);
    return status;
}

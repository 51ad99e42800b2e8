// Host names of a district's servers. District names and e-mail domains come from outside (mail,
// messages, certificates), so every name is checked to be a DNS host name before a host is built
// from it: labels of letters, digits and hyphens (not at either end of a label), 1 to 63
// characters each, joined by single dots, at most 253 characters in all. Anything else gives
// TN_ERROR_URL, logged, before any URL exists.
#ifndef TARN_PROVIDERS_QXLIB_SOURCE_QXHOST_H
#define TARN_PROVIDERS_QXLIB_SOURCE_QXHOST_H

#include <cstdint>

struct TnLibCtx;
struct TnDistrictObject;

// The fixed labels put in front of a district's domain.
#define QX_KEY_SERVER_LABEL "keys"
#define QX_PARAMETER_SERVER_LABEL "params"

// 1 when text[0, length) is a valid DNS host name (see above), else 0.
int qxIsValidHostName(const char* text, uint32_t length);
// 1 when text is a valid host name optionally followed by ':' and a port of 1 to 65535.
int qxIsValidHostAndPort(const char* text, uint32_t length);

// QX_KEY_SERVER_LABEL "." domain, the domain being the qualified name's text before its first '#'
// with A-Z lower-cased. A name without '#' gives TN_ERROR_INVALID_INPUT; a domain that is not a
// host name TN_ERROR_URL. The result is a new text (TnFree).
int qxDistrictToServer(TnLibCtx* libCtx, const char* qualifiedName, char** outHost);
// The same with QX_PARAMETER_SERVER_LABEL.
int qxDistrictToParameterServer(TnLibCtx* libCtx, const char* qualifiedName, char** outHost);
// QX_PARAMETER_SERVER_LABEL "." domain, the domain taken as given (still checked).
int qxDomainToParameterServer(TnLibCtx* libCtx, const char* domain, char** outHost);
// The default key server of a district: TN_ERROR_INVALID_DIST_OBJ without a qualified name.
int mQxDistrictToServerAlloc(TnLibCtx* libCtx, TnDistrictObject* district, char** outHost);

#endif  // TARN_PROVIDERS_QXLIB_SOURCE_QXHOST_H

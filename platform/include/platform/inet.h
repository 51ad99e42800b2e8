// HTTP and HTTPS requests in the shape of the system's Internet functions, carried out by libcurl.
//
// Handles: InternetOpen gives a session, InternetConnect a connection to one server (no network
// traffic yet), HttpOpenRequest a request on it. HttpSendRequest makes the exchange and returns
// once the final response's headers (or its first body bytes) have arrived; InternetReadFile and
// InternetQueryDataAvailable then deliver the body. Options set on a handle (time-outs,
// credentials) are inherited by the handles created from it afterwards. InternetCloseHandle may be
// called from any thread, also while another thread is blocked in a call on the same handle: that
// call then ends with ERROR_INTERNET_OPERATION_CANCELLED; a closed handle is never touched again.
//
// Security, always on and not switchable:
//   - TLS peer and host-name verification. INTERNET_FLAG_IGNORE_CERT_* request flags are ignored;
//     INTERNET_OPTION_SECURITY_FLAGS with any SECURITY_FLAG_IGNORE_* bit is refused
//     (ERROR_INTERNET_OPTION_NOT_SETTABLE). Certificate problems are never offered to the user:
//     InternetErrorDlg answers ERROR_CANCELLED for them.
//   - Redirects from HTTPS are followed to HTTPS only (ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR).
//   - Over plain HTTP, credentials are offered only to authentication schemes that do not send the
//     password in the clear.
//
// Settings (environment, read when a request is sent):
//   KR_INET_EXTRA_CA    path of a PEM bundle of further trusted authorities, trusted in addition
//                       to the system's (tests and a local district use their own authority).
//   KR_INET_CONNECT_TO  "host:port=address:port[,host:port=address:port...]": connections to
//                       host:port go to the given address on this machine instead (loopback
//                       addresses or "localhost" only; other entries are ignored). The request
//                       still names and verifies host, and goes there directly, not through a
//                       proxy. Lets tests and a local district stand in for any server.
//   KR_INET_OFFLINE     "1": InternetGetConnectedState and IsNetworkAlive report no network.
//   http_proxy, https_proxy, no_proxy (and upper-case forms): the proxy settings used with
//                       INTERNET_OPEN_TYPE_PRECONFIG.
//
// Errors are reported through the last error (GetLastError), with the Internet error codes below.
#pragma once

#include <string>

#include "platform/core.h"

using HINTERNET = void*;
using LPHINTERNET = HINTERNET*;
using INTERNET_PORT = WORD;
struct HWND__;
using HWND = HWND__*;  // the same declaration as the shell's

// ---------------------------------------------------------------------------------------------
// Error codes
// ---------------------------------------------------------------------------------------------
#define INTERNET_ERROR_BASE 12000
#define ERROR_INTERNET_OUT_OF_HANDLES 12001
#define ERROR_INTERNET_TIMEOUT 12002
#define ERROR_INTERNET_EXTENDED_ERROR 12003
#define ERROR_INTERNET_INTERNAL_ERROR 12004
#define ERROR_INTERNET_INVALID_URL 12005
#define ERROR_INTERNET_UNRECOGNIZED_SCHEME 12006
#define ERROR_INTERNET_NAME_NOT_RESOLVED 12007
#define ERROR_INTERNET_INVALID_OPTION 12009
#define ERROR_INTERNET_BAD_OPTION_LENGTH 12010
#define ERROR_INTERNET_OPTION_NOT_SETTABLE 12011
#define ERROR_INTERNET_OPERATION_CANCELLED 12017
#define ERROR_INTERNET_INCORRECT_HANDLE_TYPE 12018
#define ERROR_INTERNET_INCORRECT_HANDLE_STATE 12019
#define ERROR_INTERNET_NO_DIRECT_ACCESS 12023
#define ERROR_INTERNET_CANNOT_CONNECT 12029
#define ERROR_INTERNET_CONNECTION_ABORTED 12030
#define ERROR_INTERNET_CONNECTION_RESET 12031
#define ERROR_INTERNET_FORCE_RETRY 12032
#define ERROR_INTERNET_SEC_CERT_DATE_INVALID 12037
#define ERROR_INTERNET_SEC_CERT_CN_INVALID 12038
#define ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR 12039
#define ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR 12040
#define ERROR_INTERNET_POST_IS_NON_SECURE 12043
#define ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED 12044
#define ERROR_INTERNET_INVALID_CA 12045
#define ERROR_INTERNET_SEC_CERT_ERRORS 12055
#define ERROR_INTERNET_SEC_CERT_NO_REV 12056
#define ERROR_INTERNET_SEC_CERT_REV_FAILED 12057
#define ERROR_HTTP_HEADER_NOT_FOUND 12150
#define ERROR_HTTP_INVALID_SERVER_RESPONSE 12152
#define ERROR_HTTP_INVALID_HEADER 12153
#define ERROR_HTTP_REDIRECT_FAILED 12156
#define ERROR_INTERNET_SECURITY_CHANNEL_ERROR 12157
#define ERROR_INTERNET_SEC_INVALID_CERT 12169
#define ERROR_INTERNET_SEC_CERT_REVOKED 12170

// ---------------------------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------------------------
#define INTERNET_OPEN_TYPE_PRECONFIG 0
#define INTERNET_OPEN_TYPE_DIRECT 1
#define INTERNET_OPEN_TYPE_PROXY 3

#define INTERNET_INVALID_PORT_NUMBER 0
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443
#define INTERNET_SERVICE_HTTP 3

#define INTERNET_FLAG_RELOAD 0x80000000
#define INTERNET_FLAG_NO_CACHE_WRITE 0x04000000
#define INTERNET_FLAG_SECURE 0x00800000
#define INTERNET_FLAG_KEEP_CONNECTION 0x00400000
#define INTERNET_FLAG_NO_AUTO_REDIRECT 0x00200000
#define INTERNET_FLAG_NO_COOKIES 0x00080000
#define INTERNET_FLAG_NO_AUTH 0x00040000
#define INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP 0x00008000
#define INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS 0x00004000
#define INTERNET_FLAG_IGNORE_CERT_DATE_INVALID 0x00002000
#define INTERNET_FLAG_IGNORE_CERT_CN_INVALID 0x00001000
#define INTERNET_FLAG_NO_UI 0x00000200
#define INTERNET_FLAG_PRAGMA_NOCACHE 0x00000100

#define INTERNET_OPTION_CONNECT_TIMEOUT 2
#define INTERNET_OPTION_CONNECT_RETRIES 3
#define INTERNET_OPTION_SEND_TIMEOUT 5
#define INTERNET_OPTION_CONTROL_SEND_TIMEOUT INTERNET_OPTION_SEND_TIMEOUT
#define INTERNET_OPTION_RECEIVE_TIMEOUT 6
#define INTERNET_OPTION_CONTROL_RECEIVE_TIMEOUT INTERNET_OPTION_RECEIVE_TIMEOUT
#define INTERNET_OPTION_DATA_SEND_TIMEOUT 7
#define INTERNET_OPTION_DATA_RECEIVE_TIMEOUT 8
#define INTERNET_OPTION_HANDLE_TYPE 9
#define INTERNET_OPTION_USERNAME 28
#define INTERNET_OPTION_PASSWORD 29
#define INTERNET_OPTION_SECURITY_FLAGS 31
#define INTERNET_OPTION_URL 34
#define INTERNET_OPTION_USER_AGENT 41
#define INTERNET_OPTION_PROXY_USERNAME 43
#define INTERNET_OPTION_PROXY_PASSWORD 44

#define INTERNET_HANDLE_TYPE_INTERNET 1
#define INTERNET_HANDLE_TYPE_CONNECT_HTTP 3
#define INTERNET_HANDLE_TYPE_HTTP_REQUEST 13

#define SECURITY_FLAG_SECURE 0x00000001
#define SECURITY_FLAG_IGNORE_REVOCATION 0x00000080
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#define SECURITY_FLAG_IGNORE_WRONG_USAGE 0x00000200
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000
#define SECURITY_FLAG_IGNORE_CERT_DATE_INVALID 0x00002000
#define SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTPS 0x00004000
#define SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP 0x00008000

#define HTTP_QUERY_CONTENT_TYPE 1
#define HTTP_QUERY_CONTENT_LENGTH 5
#define HTTP_QUERY_VERSION 18
#define HTTP_QUERY_STATUS_CODE 19
#define HTTP_QUERY_STATUS_TEXT 20
#define HTTP_QUERY_RAW_HEADERS 21
#define HTTP_QUERY_RAW_HEADERS_CRLF 22
#define HTTP_QUERY_LOCATION 33
#define HTTP_QUERY_WWW_AUTHENTICATE 40
#define HTTP_QUERY_CUSTOM 65535
#define HTTP_QUERY_FLAG_REQUEST_HEADERS 0x80000000
#define HTTP_QUERY_FLAG_NUMBER 0x20000000
#define HTTP_QUERY_MODIFIER_FLAGS_MASK 0xF0000000
#define HTTP_QUERY_HEADER_MASK 0x0000FFFF

#define HTTP_STATUS_OK 200
#define HTTP_STATUS_DENIED 401
#define HTTP_STATUS_NOT_FOUND 404
#define HTTP_STATUS_PROXY_AUTH_REQ 407

#define FLAGS_ERROR_UI_FILTER_FOR_ERRORS 0x01
#define FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS 0x02
#define FLAGS_ERROR_UI_FLAGS_GENERATE_DATA 0x04
#define FLAGS_ERROR_UI_FLAGS_NO_UI 0x08
#define FLAGS_ERROR_UI_SERIALIZE_DIALOGS 0x10

#define INTERNET_CONNECTION_MODEM 0x01
#define INTERNET_CONNECTION_LAN 0x02
#define INTERNET_CONNECTION_PROXY 0x04
#define INTERNET_CONNECTION_OFFLINE 0x20
#define INTERNET_CONNECTION_CONFIGURED 0x40

#define NETWORK_ALIVE_LAN 0x00000001
#define NETWORK_ALIVE_WAN 0x00000002

#define ICU_ESCAPE 0x80000000
#define ICU_NO_ENCODE 0x20000000
#define ICU_DECODE 0x10000000
#define ICU_NO_META 0x08000000
#define ICU_ENCODE_SPACES_ONLY 0x04000000
#define ICU_BROWSER_MODE 0x02000000
#define ICU_ENCODE_PERCENT 0x00001000

enum INTERNET_SCHEME {
    INTERNET_SCHEME_PARTIAL = -2,
    INTERNET_SCHEME_UNKNOWN = -1,
    INTERNET_SCHEME_DEFAULT = 0,
    INTERNET_SCHEME_FTP,
    INTERNET_SCHEME_GOPHER,
    INTERNET_SCHEME_HTTP,
    INTERNET_SCHEME_HTTPS,
    INTERNET_SCHEME_FILE,
    INTERNET_SCHEME_NEWS,
    INTERNET_SCHEME_MAILTO,
};

// The parts of a URL. For each part: a length of 0 means "not wanted"; a null pointer with a
// non-zero length asks for a pointer into the URL and its length; a buffer with its size in
// characters (NUL included) asks for a copy. When the extra information (query and fragment) is
// not wanted, it stays part of the URL path. dwStructSize must be sizeof the structure (the
// historical 60 is accepted as well).
struct URL_COMPONENTSA {
    DWORD dwStructSize;
    LPSTR lpszScheme;
    DWORD dwSchemeLength;
    INTERNET_SCHEME nScheme;
    LPSTR lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;
    LPSTR lpszUserName;
    DWORD dwUserNameLength;
    LPSTR lpszPassword;
    DWORD dwPasswordLength;
    LPSTR lpszUrlPath;
    DWORD dwUrlPathLength;
    LPSTR lpszExtraInfo;
    DWORD dwExtraInfoLength;
};
struct URL_COMPONENTSW {
    DWORD dwStructSize;
    LPWSTR lpszScheme;
    DWORD dwSchemeLength;
    INTERNET_SCHEME nScheme;
    LPWSTR lpszHostName;
    DWORD dwHostNameLength;
    INTERNET_PORT nPort;
    LPWSTR lpszUserName;
    DWORD dwUserNameLength;
    LPWSTR lpszPassword;
    DWORD dwPasswordLength;
    LPWSTR lpszUrlPath;
    DWORD dwUrlPathLength;
    LPWSTR lpszExtraInfo;
    DWORD dwExtraInfoLength;
};
using LPURL_COMPONENTSA = URL_COMPONENTSA*;
using LPURL_COMPONENTSW = URL_COMPONENTSW*;

// ---------------------------------------------------------------------------------------------
// Functions. Wide texts are UTF-16, narrow ones UTF-8. Failure: null / FALSE and the last error.
// ---------------------------------------------------------------------------------------------

// accessType: PRECONFIG (proxies from the environment), DIRECT (none), PROXY (proxyName, e.g.
// "host:port", with proxyBypass a ';' or ' ' separated list of hosts). flags are accepted and
// ignored (there is no cache and no asynchronous mode).
HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxyName, LPCSTR proxyBypass, DWORD flags);
HINTERNET InternetOpenW(LPCWSTR agent, DWORD accessType, LPCWSTR proxyName, LPCWSTR proxyBypass, DWORD flags);

// Only INTERNET_SERVICE_HTTP (else ERROR_INVALID_PARAMETER). No traffic. Port 0: 443 for secure
// requests, 80 otherwise. userName and password, when given, are the server credentials.
HINTERNET InternetConnectA(HINTERNET internet, LPCSTR serverName, INTERNET_PORT port, LPCSTR userName, LPCSTR password,
                           DWORD service, DWORD flags, DWORD_PTR context);
HINTERNET InternetConnectW(HINTERNET internet, LPCWSTR serverName, INTERNET_PORT port, LPCWSTR userName,
                           LPCWSTR password, DWORD service, DWORD flags, DWORD_PTR context);

// verb null: "GET". objectName null: "/". INTERNET_FLAG_SECURE makes it an HTTPS request.
// acceptTypes: null-terminated array or null.
HINTERNET HttpOpenRequestA(HINTERNET connect, LPCSTR verb, LPCSTR objectName, LPCSTR version, LPCSTR referrer,
                           LPCSTR* acceptTypes, DWORD flags, DWORD_PTR context);
HINTERNET HttpOpenRequestW(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version, LPCWSTR referrer,
                           LPCWSTR* acceptTypes, DWORD flags, DWORD_PTR context);

// headers: "Name: value" lines separated by CRLF; headersLength in characters, (DWORD)-1 for a
// NUL-terminated text. optional/optionalLength: the request body. May be called again on the same
// request (the exchange is made anew). Errors: the network and certificate codes above,
// ERROR_INTERNET_TIMEOUT when connecting, sending or waiting for the answer takes longer than the
// handle's time-out, ERROR_INTERNET_OPERATION_CANCELLED when the handle is closed meanwhile.
BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength);
BOOL HttpSendRequestW(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength);

// Levels: HTTP_QUERY_STATUS_CODE, STATUS_TEXT, VERSION, CONTENT_TYPE, CONTENT_LENGTH, LOCATION,
// WWW_AUTHENTICATE, RAW_HEADERS, RAW_HEADERS_CRLF, CUSTOM (header name in the buffer), with
// HTTP_QUERY_FLAG_NUMBER for a DWORD. bufferLength is in bytes; on ERROR_INSUFFICIENT_BUFFER it
// receives the size needed. The status code of a request whose exchange has not taken place or
// has failed reads as 0 (success), so that callers can tell "no answer" from "an answer".
// Missing headers: ERROR_HTTP_HEADER_NOT_FOUND.
BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index);
BOOL HttpQueryInfoW(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index);

// Reads body bytes, filling the buffer unless the body ends first; TRUE with *bytesRead 0 at the
// end of the body. A transfer that broke off fails with its error code (after the bytes that did
// arrive have been delivered).
BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead);
// Waits until body bytes are available (or the body has ended: 0).
BOOL InternetQueryDataAvailable(HINTERNET file, LPDWORD bytesAvailable, DWORD flags, DWORD_PTR context);

// Options: the time-outs (DWORD milliseconds; 0 and 0xFFFFFFFF mean no limit; defaults 60000 for
// connecting, 30000 for sending and receiving), USERNAME, PASSWORD, PROXY_USERNAME,
// PROXY_PASSWORD (texts; bufferLength in characters), USER_AGENT, SECURITY_FLAGS (see above).
// Query also answers HANDLE_TYPE and URL. A null handle accepts and ignores any option.
BOOL InternetSetOptionA(HINTERNET internet, DWORD option, LPVOID buffer, DWORD bufferLength);
BOOL InternetSetOptionW(HINTERNET internet, DWORD option, LPVOID buffer, DWORD bufferLength);
BOOL InternetQueryOptionA(HINTERNET internet, DWORD option, LPVOID buffer, LPDWORD bufferLength);
BOOL InternetQueryOptionW(HINTERNET internet, DWORD option, LPVOID buffer, LPDWORD bufferLength);

BOOL InternetCloseHandle(HINTERNET internet);

// urlLength 0: NUL-terminated. flags: ICU_DECODE unescapes the parts that are copied.
// Errors: ERROR_INTERNET_UNRECOGNIZED_SCHEME, ERROR_INTERNET_INVALID_URL, ERROR_INSUFFICIENT_BUFFER,
// ERROR_INVALID_PARAMETER.
BOOL InternetCrackUrlA(LPCSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTSA components);
BOOL InternetCrackUrlW(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTSW components);

// Escapes unsafe characters (controls, space, non-ASCII as UTF-8, and " < > \ ^ ` { | }) and
// removes "." and ".." path segments. flags: ICU_DECODE, ICU_NO_ENCODE, ICU_NO_META,
// ICU_ENCODE_SPACES_ONLY, ICU_BROWSER_MODE (nothing after '?' or '#' is escaped),
// ICU_ENCODE_PERCENT. bufferLength: characters, NUL included; on success it receives the length
// without the NUL; on ERROR_INSUFFICIENT_BUFFER the size needed with the NUL.
BOOL InternetCanonicalizeUrlA(LPCSTR url, LPSTR buffer, LPDWORD bufferLength, DWORD flags);
BOOL InternetCanonicalizeUrlW(LPCWSTR url, LPWSTR buffer, LPDWORD bufferLength, DWORD flags);

// Nothing is ever shown. Answers: ERROR_CANCELLED for certificate and secure-channel errors
// (never offered) and for a demand for credentials that no credential prompt (below) fills
// (there is none without a window, or with FLAGS_ERROR_UI_FLAGS_NO_UI);
// ERROR_INTERNET_FORCE_RETRY when the prompt gave credentials (they are set on the request);
// ERROR_SUCCESS when there is nothing to ask; ERROR_INVALID_HANDLE for a bad request handle.
DWORD InternetErrorDlg(HWND window, HINTERNET request, DWORD error, DWORD flags, LPVOID* data);

// TRUE with INTERNET_CONNECTION_LAN, or FALSE with INTERNET_CONNECTION_OFFLINE under
// KR_INET_OFFLINE=1.
BOOL InternetGetConnectedState(LPDWORD flags, DWORD reserved);
BOOL IsNetworkAlive(LPDWORD flags);

// Downloads an http, https or file URL into a file (created 0600, replaced when it exists).
// caller and callback must be null (there is no binding object model here). S_OK, or
// E_INVALIDARG, INET_E_DOWNLOAD_FAILURE, or HRESULT_FROM_WIN32 of the Internet error.
#define INET_E_DOWNLOAD_FAILURE PLATFORM_HRESULT(0x800C0008)
HRESULT URLDownloadToFileW(void* caller, LPCWSTR url, LPCWSTR fileName, DWORD reserved, void* callback);

namespace platform {

// Where a person would be asked for credentials (InternetErrorDlg on a 401 or 407 answer): the
// function receives the window, the server or proxy name, the realm and whether it is the proxy
// that asks; it fills user name and password and returns true, or returns false to cancel.
// Without one, such demands are cancelled. Returns the previous prompt.
using InetCredentialPrompt = bool (*)(HWND window, const std::string& server, const std::string& realm, bool proxy,
                                      std::string* userName, std::string* password);
InetCredentialPrompt SetInetCredentialPrompt(InetCredentialPrompt prompt);

// Not a system function: for a program that must end while one of its threads is still inside an
// exchange (the thread would go on using the network library as the process's end takes it down).
// Cancels the transfers of every session `thread` opened: a call blocked in one ends within 50 ms
// with ERROR_INTERNET_OPERATION_CANCELLED, as if its handle had been closed, and every later call
// on them fails so, as does every session the thread opens, until AllowThreadTransfers(thread),
// which the caller makes once the thread has ended (before its number can be another's).
void CancelThreadTransfers(DWORD thread);
void AllowThreadTransfers(DWORD thread);

}  // namespace platform

// Fetching the client policy from its address over HTTPS.
//
// Only https: addresses are fetched, always with the server's certificate verified (the platform's
// Internet functions cannot be told otherwise) and never with a certificate problem offered to the
// user. Every step that can block runs on a worker thread that owns what it uses; the caller waits
// for it at most a bounded time and then goes on without it, closing the request so that the
// worker ends soon after, and dropping whatever it brings.
#pragma once

#include <string>

#include "platform/inet.h"

struct KrHttpsRequest {
    std::u16string host;
    INTERNET_PORT port = INTERNET_DEFAULT_HTTPS_PORT;
    // Path and query, as sent.
    std::u16string objectName;
    // Form-encoded; empty makes a GET, anything else a POST.
    std::string body;
    // Owner of what the Internet functions may ask (credentials).
    HWND owner = nullptr;
};

// The path of a new temporary file holding what the address answered with 200 and a body, or
// empty on any failure (nothing is left behind then). An address that is not https: is not
// fetched.
std::u16string DownloadPolicyFile(const std::u16string& address);

// Makes the exchange and answers 0 with the status and body (status 0 and an empty body when
// there was no answer), a Win32 or Internet error code, -1 when there is no network, or E_FAIL
// when a step ran out of time. Certificate errors end the request with their code. A body longer
// than a policy can be (TN_HTTP_MAX_FETCH_ANSWER) is refused as it arrives with
// ERROR_INSUFFICIENT_BUFFER, no more of it held.
int HttpsFormRequest(const KrHttpsRequest& request, std::string& response, int& status);

// 0 when the system reports a network, -1 when not or when it does not say in time, or the error
// of a worker that could not be started.
int CheckNetworkAlive();

// The HTTP function that a transport wrapper installs into its toolkit transport when its
// callback is switched on (ToskTransport::SetUseAuthCallback): every key-server and
// parameter-server exchange of that transport then goes to the wrapper's HTTP provider, and the
// provider's answer and exceptions come back in the toolkit's conventions.
//
// The record is owned by its wrapper; while it lives, the toolkit transport's HTTP function is
// DoHTTP and its user-data word is the record. Releasing it puts the saved function and word back.
#pragma once

#include <cstdint>
#include <exception>

#include "tn/transport.h"

class ToskTransport;

class ToskHTTPFunction {
public:
    // Installs into the transport's toolkit record; throws std::exception (nothing changed) when
    // the record's HTTP function is not the toolkit's own.
    explicit ToskHTTPFunction(ToskTransport* transport);
    // Puts the saved function and word back, unless the record was changed behind the wrapper's
    // back, in which case the record is left as it is (it stays usable).
    ~ToskHTTPFunction();
    ToskHTTPFunction(const ToskHTTPFunction&) = delete;
    ToskHTTPFunction& operator=(const ToskHTTPFunction&) = delete;

    // The toolkit's HTTP function interface (tn/transport.h); userData is the installed record.
    // Returns 0 with the 200 answer's body (allocated through the request's library context,
    // NUL-terminated) or a toolkit status with *response null and *httpStatus 0. Never throws.
    static int DoHTTP(TnHttpRequest* request, char** response, int32_t* httpStatus, const char* url, int allowDialogs,
                      uint32_t reserved, uint32_t timeoutMs, void* userData);

    // The toolkit status a provider's failure becomes (a cancel and a refused authentication
    // alike TN_ERROR_AUTHORIZATION_DENIED); anything not of the provider's own kinds, or no
    // exception at all, TN_ERROR_DOWNLOAD_FAILURE.
    static int StatusOfProviderFailure(const std::exception_ptr& failure) noexcept;

private:
    ToskTransport* transport_;
    void* savedUserData_ = nullptr;
    TnHttpFunction savedFunction_ = nullptr;
};

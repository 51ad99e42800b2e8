// The browser's pluggable protocol interfaces, as far as a MIME filter uses them: a filter sits
// between the browser (its outgoing sink) and the download (the incoming protocol), reads what
// the download reports and hands the browser data of its own.
#pragma once

#include "platform/com_base.h"

// Flags of IInternetProtocolRoot::Start.
#define PI_PARSE_URL 0x00000001
#define PI_FILTER_MODE 0x00000002
#define PI_FORCE_ASYNC 0x00000004

// Flags of a data report (IInternetProtocolSink::ReportData).
#define BSCF_FIRSTDATANOTIFICATION 0x00000001
#define BSCF_INTERMEDIATEDATANOTIFICATION 0x00000002
#define BSCF_LASTDATANOTIFICATION 0x00000004
#define BSCF_DATAFULLYAVAILABLE 0x00000008
#define BSCF_AVAILABLEDATASIZEUNKNOWN 0x00000010

// Progress codes (IInternetProtocolSink::ReportProgress).
#define BINDSTATUS_FINDINGRESOURCE 1
#define BINDSTATUS_CONNECTING 2
#define BINDSTATUS_BEGINDOWNLOADDATA 4
#define BINDSTATUS_DOWNLOADINGDATA 5
#define BINDSTATUS_ENDDOWNLOADDATA 6
#define BINDSTATUS_MIMETYPEAVAILABLE 13
#define BINDSTATUS_VERIFIEDMIMETYPEAVAILABLE 22

struct IInternetProtocol;
struct IInternetProtocolSink;

using HANDLE_PTR = ULONG_PTR;

// What the browser tells a protocol about the binding; a filter does not look at it.
struct BINDINFO {
    ULONG cbSize;
    LPWSTR szExtraInfo;
    DWORD grfBindInfoF;
    DWORD dwBindVerb;
    LPWSTR szCustomVerb;
    DWORD cbstgmedData;
    DWORD dwOptions;
    DWORD dwOptionsFlags;
    DWORD dwCodePage;
};

struct IInternetBindInfo : IUnknown {
    STDMETHOD(GetBindInfo)(DWORD* flags, BINDINFO* info) PURE;
    STDMETHOD(GetBindString)(ULONG stringType, LPOLESTR* strings, ULONG count, ULONG* fetched) PURE;

protected:
    ~IInternetBindInfo() = default;
};
PLATFORM_DEFINE_IID(IInternetBindInfo, IUnknown, "{79EAC9E1-BAF9-11CE-8C82-00AA004BA90B}");

// The reserved argument of Start in filter mode: the protocol the filter reads from.
struct PROTOCOLFILTERDATA {
    DWORD cbSize;
    IInternetProtocolSink* pProtocolSink;
    IInternetProtocol* pProtocol;
    IUnknown* pUnk;
    DWORD dwFilterFlags;
};

// Handed to Switch: a request to continue on the browser's thread.
struct PROTOCOLDATA {
    DWORD grfFlags;
    DWORD dwState;
    LPVOID pData;
    ULONG cbData;
};

struct IInternetProtocolSink : IUnknown {
    STDMETHOD(Switch)(PROTOCOLDATA* data) PURE;
    STDMETHOD(ReportProgress)(ULONG statusCode, LPCWSTR statusText) PURE;
    STDMETHOD(ReportData)(DWORD flags, ULONG progress, ULONG progressMax) PURE;
    STDMETHOD(ReportResult)(HRESULT result, DWORD error, LPCWSTR resultText) PURE;

protected:
    ~IInternetProtocolSink() = default;
};
PLATFORM_DEFINE_IID(IInternetProtocolSink, IUnknown, "{79EAC9E5-BAF9-11CE-8C82-00AA004BA90B}");

struct IInternetProtocolRoot : IUnknown {
    // `reserved` carries a PROTOCOLFILTERDATA* when `flags` hold PI_FILTER_MODE.
    STDMETHOD(Start)
    (LPCWSTR url, IInternetProtocolSink* sink, IInternetBindInfo* bindInfo, DWORD flags, HANDLE_PTR reserved) PURE;
    STDMETHOD(Continue)(PROTOCOLDATA* data) PURE;
    STDMETHOD(Abort)(HRESULT reason, DWORD options) PURE;
    STDMETHOD(Terminate)(DWORD options) PURE;
    STDMETHOD(Suspend)() PURE;
    STDMETHOD(Resume)() PURE;

protected:
    ~IInternetProtocolRoot() = default;
};
PLATFORM_DEFINE_IID(IInternetProtocolRoot, IUnknown, "{79EAC9E3-BAF9-11CE-8C82-00AA004BA90B}");

struct IInternetProtocol : IInternetProtocolRoot {
    // S_OK with data, E_PENDING when more is to come later, S_FALSE at the end.
    STDMETHOD(Read)(void* buffer, ULONG size, ULONG* read) PURE;
    STDMETHOD(Seek)(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) PURE;
    STDMETHOD(LockRequest)(DWORD options) PURE;
    STDMETHOD(UnlockRequest)() PURE;

protected:
    ~IInternetProtocol() = default;
};
PLATFORM_DEFINE_IID(IInternetProtocol, IInternetProtocolRoot, "{79EAC9E4-BAF9-11CE-8C82-00AA004BA90B}");

// The MIME filter for authentication tokens: it sits between the browser and the download of a
// token, hands the token to the mail COM server's session and gives the browser a page that says
// whether the key was stored.
#pragma once

#include <string>
#include <vector>

#include "KrTokenHandler/KrTokenHandlerLib.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/urlmon.h"

// The token as it arrives: a byte buffer that starts with room for 4,000 bytes and doubles its
// room whenever a piece does not fit.
class TokenBuffer {
public:
    static constexpr std::size_t kInitialCapacity = 4000;
    static constexpr ULONG kPieceSize = 1024;

    void Append(const char* bytes, std::size_t count);
    std::size_t Capacity() const { return capacity_; }
    const std::string& Bytes() const { return bytes_; }
    void Clear();

private:
    std::size_t capacity_ = kInitialCapacity;
    std::string bytes_;
};

class CTokenFilter final
    : public platform::com::Object<CTokenFilter, IInternetProtocol, IInternetProtocolSink, ITokenFilter> {
public:
    CTokenFilter();
    ~CTokenFilter() override;

    // IInternetProtocolRoot
    STDMETHODIMP Start(LPCWSTR url, IInternetProtocolSink* sink, IInternetBindInfo* bindInfo, DWORD flags,
                       HANDLE_PTR reserved) override;
    STDMETHODIMP Continue(PROTOCOLDATA* data) override;
    STDMETHODIMP Abort(HRESULT reason, DWORD options) override;
    STDMETHODIMP Terminate(DWORD options) override;
    STDMETHODIMP Suspend() override;
    STDMETHODIMP Resume() override;
    // IInternetProtocol
    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override;
    STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    STDMETHODIMP LockRequest(DWORD options) override;
    STDMETHODIMP UnlockRequest() override;
    // IInternetProtocolSink
    STDMETHODIMP Switch(PROTOCOLDATA* data) override;
    STDMETHODIMP ReportProgress(ULONG statusCode, LPCWSTR statusText) override;
    STDMETHODIMP ReportData(DWORD flags, ULONG progress, ULONG progressMax) override;
    STDMETHODIMP ReportResult(HRESULT result, DWORD error, LPCWSTR resultText) override;
    // ITokenFilter (IDispatch without members)
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepInfo, UINT* argErr) override;

private:
    // Builds the answer page for the whole token and tells the browser.
    void Answer(const platform::com::ComPtr<IInternetProtocolSink>& sink);
    void Log(const char* text);

    bool done_ = false;      // the page was read out to its end
    bool answered_ = false;  // the page was built and reported
    ULONG sent_ = 0;
    std::string page_;
    std::u16string url_;  // the download's address, for the origin check
    TokenBuffer token_;
    platform::com::ComPtr<IInternetProtocolSink> sink_;
    platform::com::ComPtr<IInternetProtocol> incoming_;
    LONG logger_ = 0;
};

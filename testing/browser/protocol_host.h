// The browser's side of a MIME filter, played for tests and the console browser: the download a
// filter reads from (its incoming protocol) and the browser's sink that the filter reports to.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/urlmon.h"

namespace krbrowser {

// A download whose bytes arrive when the test says so: Read hands out what has arrived, E_PENDING
// when nothing has and more is to come, S_FALSE once the end was reported and everything read.
// A reader that keeps reading through E_PENDING without returning to the browser would never see
// more bytes: after 100 such reads the download fails (E_ABORT, recorded as "spinning").
class IncomingProtocol final : public platform::com::Object<IncomingProtocol, IInternetProtocol> {
public:
    void Arrive(std::string bytes)
    {
        pending_ += std::move(bytes);
        waits_ = 0;
    }
    void End() { ended_ = true; }
    // Read calls answered with each status, in order ("S_OK 1024", "E_PENDING", "S_FALSE").
    const std::vector<std::string>& Reads() const { return reads_; }
    int Terminated() const { return terminated_; }

    STDMETHODIMP Start(LPCWSTR, IInternetProtocolSink*, IInternetBindInfo*, DWORD, HANDLE_PTR) override { return S_OK; }
    STDMETHODIMP Continue(PROTOCOLDATA*) override { return S_OK; }
    STDMETHODIMP Abort(HRESULT, DWORD) override { return S_OK; }
    STDMETHODIMP Terminate(DWORD) override
    {
        ++terminated_;
        return S_OK;
    }
    STDMETHODIMP Suspend() override { return S_OK; }
    STDMETHODIMP Resume() override { return S_OK; }
    STDMETHODIMP Read(void* buffer, ULONG size, ULONG* read) override;
    STDMETHODIMP Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
    STDMETHODIMP LockRequest(DWORD) override { return S_OK; }
    STDMETHODIMP UnlockRequest() override { return S_OK; }

private:
    std::string pending_;
    bool ended_ = false;
    std::vector<std::string> reads_;
    int waits_ = 0;  // E_PENDING answers since bytes last arrived
    int terminated_ = 0;
};

// The browser's sink: records each report the filter makes, in order ("data 13 120 120",
// "progress 22 text/html", "result 0 0").
class RecordingSink final : public platform::com::Object<RecordingSink, IInternetProtocolSink> {
public:
    const std::vector<std::string>& Reports() const { return reports_; }

    STDMETHODIMP Switch(PROTOCOLDATA*) override;
    STDMETHODIMP ReportProgress(ULONG statusCode, LPCWSTR statusText) override;
    STDMETHODIMP ReportData(DWORD flags, ULONG progress, ULONG progressMax) override;
    STDMETHODIMP ReportResult(HRESULT result, DWORD error, LPCWSTR resultText) override;

private:
    std::vector<std::string> reports_;
};

// Runs a filter as the browser does over one download: starts it in filter mode, feeds the
// pieces with a data report after each (the filter meets E_PENDING between them), reports the
// end, and reads the page out in reads of `readSize` bytes.
struct FilterRun {
    HRESULT start = E_FAIL;
    std::string page;
    std::vector<std::string> reports;
    std::vector<std::string> protocolReads;
};
FilterRun RunFilter(IInternetProtocol* filter, const std::u16string& url, const std::vector<std::string>& pieces,
                    ULONG readSize = 4096);

// The filter registered for a MIME type (HKCR\PROTOCOLS\Filter\<type>, value CLSID), created as
// the browser creates it; null when none is registered or it cannot be created.
platform::com::ComPtr<IInternetProtocol> CreateRegisteredFilter(const std::u16string& mimeType);

}  // namespace krbrowser

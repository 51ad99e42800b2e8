/*
 * Plays the browser around a MIME filter so that both ends can be watched. RunFilter gives the
 * filter an IncomingProtocol to read from and a RecordingSink to report to, lets bytes arrive
 * piece by piece, tells the filter's own sink of each arrival, and then drains the page through
 * the filter's Read. Both helper objects log calls as text, and RunFilter copies those logs into
 * its result. CreateRegisteredFilter finds a filter through the registry instead.
 */
#include "protocol_host.h"

#include <algorithm>
#include <cstring>

#include "platform/com.h"
#include "platform/core_string.h"
#include "platform/registry.h"

namespace krbrowser {

namespace {

std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(hr));
    return text;
}

}  // namespace

STDMETHODIMP IncomingProtocol::Read(void* buffer, ULONG size, ULONG* read)
{
    if (read) *read = 0;
    if (pending_.empty()) {
        // The count steps only while the end is outstanding, and Arrive sets it back to 0, so the
        // limit holds for each gap between pieces: 100 reads get E_PENDING, the 101st gets
        // E_ABORT.
        if (!ended_ && ++waits_ > 100) {
            reads_.push_back("spinning");
            return E_ABORT;
        }
        reads_.push_back(ended_ ? "S_FALSE" : "E_PENDING");
        return ended_ ? S_FALSE : E_PENDING;
    }
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, pending_.size()));
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    if (read) *read = n;
    reads_.push_back("S_OK " + std::to_string(n));
    return S_OK;
}

STDMETHODIMP RecordingSink::Switch(PROTOCOLDATA*)
{
    reports_.push_back("switch");
    return S_OK;
}

STDMETHODIMP RecordingSink::ReportProgress(ULONG statusCode, LPCWSTR statusText)
{
    reports_.push_back("progress " + std::to_string(statusCode) + " " +
                       (statusText ? platform::U8(statusText) : std::string("(none)")));
    return S_OK;
}

STDMETHODIMP RecordingSink::ReportData(DWORD flags, ULONG progress, ULONG progressMax)
{
    reports_.push_back("data " + std::to_string(flags) + " " + std::to_string(progress) + " " +
                       std::to_string(progressMax));
    return S_OK;
}

STDMETHODIMP RecordingSink::ReportResult(HRESULT result, DWORD error, LPCWSTR resultText)
{
    // Built by appending, which g++ 12 at -O2 does not mistake for an overlapping copy.
    std::string report = "result ";
    report.append(Hex(result)).append(" ").append(std::to_string(error));
    if (resultText) report.append(" ").append(platform::U8(resultText));
    reports_.push_back(std::move(report));
    return S_OK;
}

FilterRun RunFilter(IInternetProtocol* filter, const std::u16string& url, const std::vector<std::string>& pieces,
                    ULONG readSize)
{
    FilterRun run;
    platform::com::ComPtr<IncomingProtocol> incoming;
    platform::com::ComPtr<RecordingSink> sink;
    IncomingProtocol::CreateInstance(nullptr, IID_IInternetProtocol, reinterpret_cast<void**>(&incoming));
    RecordingSink::CreateInstance(nullptr, IID_IInternetProtocolSink, reinterpret_cast<void**>(&sink));
    PROTOCOLFILTERDATA data{sizeof(PROTOCOLFILTERDATA), nullptr, incoming.Get(), nullptr, 0};
    run.start = filter->Start(url.c_str(), sink.Get(), nullptr, PI_FILTER_MODE | PI_FORCE_ASYNC,
                              reinterpret_cast<HANDLE_PTR>(&data));
    // A refused start returns with only `start` set; nothing is fed and Terminate is not called.
    if (FAILED(run.start)) return run;
    auto sinkOfFilter = [&]() {
        platform::com::ComPtr<IInternetProtocolSink> s;
        filter->QueryInterface(IID_IInternetProtocolSink, reinterpret_cast<void**>(&s));
        return s;
    }();
    DWORD flags = BSCF_FIRSTDATANOTIFICATION;
    ULONG total = 0;
    for (const std::string& piece : pieces) {
        // The bytes must be there before the report, since a filter may read from inside
        // ReportData. Pieces of 100 and 50 bytes are reported as totals 100 and 150.
        incoming->Arrive(piece);
        total += static_cast<ULONG>(piece.size());
        sinkOfFilter->ReportData(flags, total, 0);
        flags = BSCF_INTERMEDIATEDATANOTIFICATION;
    }
    // Ended before the last report, so a filter that drains the download during it meets S_FALSE,
    // not E_PENDING.
    incoming->End();
    sinkOfFilter->ReportData(BSCF_LASTDATANOTIFICATION | BSCF_DATAFULLYAVAILABLE, total, total);
    std::vector<char> buffer(readSize ? readSize : 1);
    // The bound stops a filter that keeps answering S_OK without ever finishing.
    for (int guard = 0; guard < 1 << 20; ++guard) {
        ULONG got = 0;
        const HRESULT hr = filter->Read(buffer.data(), readSize, &got);
        // Appended before the status is looked at, so bytes that come with a final S_FALSE are
        // kept.
        run.page.append(buffer.data(), got);
        if (hr != S_OK) break;
    }
    filter->Terminate(0);
    run.reports = sink->Reports();
    run.protocolReads = incoming->Reads();
    return run;
}

platform::com::ComPtr<IInternetProtocol> CreateRegisteredFilter(const std::u16string& mimeType)
{
    platform::com::ComPtr<IInternetProtocol> filter;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (u"PROTOCOLS\\Filter\\" + mimeType).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return filter;
    char16_t text[64] = {};
    // One character is held back so that the zeroed buffer stays terminated even if the stored
    // string is not.
    DWORD size = sizeof text - sizeof(char16_t), type = 0;
    const LONG read = RegQueryValueExW(key, u"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    CLSID clsid{};
    if (read != ERROR_SUCCESS || type != REG_SZ || FAILED(CLSIDFromString(text, &clsid))) return filter;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IInternetProtocol, reinterpret_cast<void**>(&filter));
    return filter;
}

}  // namespace krbrowser

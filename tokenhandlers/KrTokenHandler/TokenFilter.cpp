/*
 * Collects a downloaded token from the incoming protocol, has it stored in the session and serves
 * an HTML page in its place. Start ties the filter to the protocol it reads from and the sink it
 * reports to. Each ReportData from below drains what is available into token_; at the end of the
 * data Answer checks the origin, stores the token, builds page_ and notifies the sink, which then
 * fetches the page through Read. Two flags order this: answered_ opens Read, and done_ closes it
 * after the last byte. Most other calls are passed on to the protocol or the sink.
 */
#include "TokenFilter.h"

#include <openssl/crypto.h>
#include <algorithm>

#include <cstring>

#include "TokenFilterModule.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "tokenhandlers/TokenHandling.h"

namespace {

constexpr char16_t kComponentId[] = u"KRIET/4.6.3.1";
// These two stand in when LoadHtml finds no page in the resources, so the browser gets an answer
// even without them.
constexpr char kSuccessLiteral[] = "<html><body>Key retrieval successful.</body></html>";
constexpr char kFailureLiteral[] = "<html><body>Key retrieval failed.</body></html>";

}  // namespace

// Doubles until the piece fits: with 3,500 bytes held and 1,024 more, 4,524 exceeds 4,000 and the
// capacity becomes 8,000.
void TokenBuffer::Append(const char* bytes, std::size_t count)
{
    if (bytes_.size() + count > capacity_) {
        while (bytes_.size() + count > capacity_) capacity_ *= 2;
        bytes_.reserve(capacity_ + 1);
    }
    bytes_.append(bytes, count);
}

void TokenBuffer::Clear()
{
    // Wiped first, because clear() only resets the length and may leave the token's bytes in
    // memory.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

CTokenFilter::CTokenFilter() : Object(&TokenFilterModule::Instance().Objects())
{
    KrLog_Initialize(u"KrTokenHandler");
    logger_ = KrLoggingManager::Module().GetLogger("KrTokenHandler.CTokenFilter");
    Log("Constructor: Initialized logging.");
}

CTokenFilter::~CTokenFilter()
{
    // The names in these log texts are not the members' names: m_outMsg covers page_ and token_,
    // m_pIncomingProt is incoming_. Logging is shut down last, after the final message.
    Log("Destructor: Entering.");
    Log("Destructor: Freeing m_outMsg.");
    page_.clear();
    token_.Clear();
    Log("Destructor: Releasing m_pIncomingProt.");
    incoming_ = nullptr;
    Log("Destructor: leaving.");
    KrLog_Uninitialize();
}

// Exceptions from the logger end here, since this is also called from the destructor, where one
// escaping would terminate the process.
void CTokenFilter::Log(const char* text)
{
    KrLoggingManager& logging = KrLoggingManager::Module();
    try {
        if (logging.IsDebugEnabled(logger_)) logging.Debug(logger_, text);
    } catch (...) {
    }
}

STDMETHODIMP CTokenFilter::Start(LPCWSTR url, IInternetProtocolSink* sink, IInternetBindInfo*, DWORD flags,
                                 HANDLE_PTR reserved)
{
    // In filter mode `reserved` carries a PROTOCOLFILTERDATA with the protocol to read from.
    // Without it there is no source, so the call is refused before any member changes.
    if (!(flags & PI_FILTER_MODE) || !reserved) return E_INVALIDARG;
    const auto* filter = reinterpret_cast<const PROTOCOLFILTERDATA*>(reserved);
    if (!filter->pProtocol) return E_INVALIDARG;
    incoming_ = platform::com::ComPtr<IInternetProtocol>(filter->pProtocol);
    sink_ = platform::com::ComPtr<IInternetProtocolSink>(sink);
    url_ = url ? url : u"";
    return S_OK;
}

STDMETHODIMP CTokenFilter::Continue(PROTOCOLDATA* data)
{
    return incoming_ ? incoming_->Continue(data) : E_FAIL;
}

STDMETHODIMP CTokenFilter::Abort(HRESULT reason, DWORD options)
{
    return incoming_ ? incoming_->Abort(reason, options) : E_FAIL;
}

STDMETHODIMP CTokenFilter::Terminate(DWORD options)
{
    // Letting go of the sink breaks a possible reference cycle with the browser's side. From here
    // on ReportData answers E_FAIL, while incoming_ stays until the destructor.
    sink_ = nullptr;
    return incoming_ ? incoming_->Terminate(options) : E_FAIL;
}

STDMETHODIMP CTokenFilter::Suspend()
{
    return incoming_ ? incoming_->Suspend() : E_FAIL;
}

STDMETHODIMP CTokenFilter::Resume()
{
    return incoming_ ? incoming_->Resume() : E_FAIL;
}

STDMETHODIMP CTokenFilter::Read(void* buffer, ULONG size, ULONG* read)
{
    if (read) *read = 0;
    if (done_) return S_FALSE;
    // The page exists only once the whole token has come.
    if (!answered_) return E_PENDING;
    if (!read || (!buffer && size)) return E_POINTER;
    // For a page of 1,500 bytes and a buffer of 1,024, the first call copies 1,024 and returns
    // S_OK, the second copies 476 and returns S_FALSE. A buffer of exactly the remaining size
    // takes the final path too, so S_FALSE can arrive together with data.
    const ULONG remaining = static_cast<ULONG>(page_.size()) - sent_;
    if (size < remaining) {
        std::memcpy(buffer, page_.data() + sent_, size);
        sent_ += size;
        *read = size;
        return S_OK;
    }
    if (remaining) std::memcpy(buffer, page_.data() + sent_, remaining);
    sent_ += remaining;
    *read = remaining;
    // Set before the sink is called, so a Read made from within that call finds the page finished.
    // The local reference keeps the sink alive even if the call leads to Terminate.
    done_ = true;
    if (platform::com::ComPtr<IInternetProtocolSink> sink = sink_)
        sink->ReportProgress(BINDSTATUS_VERIFIEDMIMETYPEAVAILABLE, u"text/html");
    return S_FALSE;
}

STDMETHODIMP CTokenFilter::Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*)
{
    return E_NOTIMPL;
}

// Nothing needs pinning: page_ stays in memory until the filter is destroyed.
STDMETHODIMP CTokenFilter::LockRequest(DWORD)
{
    return S_OK;
}

STDMETHODIMP CTokenFilter::UnlockRequest()
{
    return S_OK;
}

STDMETHODIMP CTokenFilter::Switch(PROTOCOLDATA* data)
{
    return sink_ ? sink_->Switch(data) : E_FAIL;
}

STDMETHODIMP CTokenFilter::ReportProgress(ULONG statusCode, LPCWSTR statusText)
{
    return sink_ ? sink_->ReportProgress(statusCode, statusText) : E_FAIL;
}

STDMETHODIMP CTokenFilter::ReportResult(HRESULT result, DWORD error, LPCWSTR resultText)
{
    return sink_ ? sink_->ReportResult(result, error, resultText) : E_FAIL;
}

// The browser's thread is never held up waiting for the token: what has come is kept, and the
// next data report reads on from there.
STDMETHODIMP CTokenFilter::ReportData(DWORD, ULONG, ULONG)
{
    platform::com::ComPtr<IInternetProtocolSink> sink = sink_;
    if (!sink) return E_FAIL;
    // Reports that come after the answer are accepted and ignored, so the token is handled once.
    if (done_ || answered_ || !incoming_) return S_OK;
    char piece[TokenBuffer::kPieceSize];
    for (;;) {
        ULONG got = 0;
        const HRESULT hr = incoming_->Read(piece, sizeof piece, &got);
        if (got > sizeof piece) got = sizeof piece;
        // Appended before the result is looked at, because the final read may bring bytes along
        // with S_FALSE. The clamp above keeps a count larger than the buffer from reading past it.
        if (got) token_.Append(piece, got);
        if (hr == E_PENDING) {
            OPENSSL_cleanse(piece, sizeof piece);
            return S_OK;
        }
        if (hr != S_OK) break;
    }
    OPENSSL_cleanse(piece, sizeof piece);
    Answer(sink);
    return S_OK;
}

void CTokenFilter::Answer(const platform::com::ComPtr<IInternetProtocolSink>& sink)
{
    // Starts out as not stored, so a foreign origin leads to the failure page, just as an
    // exception does through the reset below.
    krtoken::TokenOutcome outcome;
    try {
        const std::string& bytes = token_.Bytes();
        // Going through c_str() ends the token at its first zero byte.
        const std::u16string token = KrBase::WStringFromA(std::string(bytes.c_str()));
        token_.Clear();
        if (krtoken::IsKeyServerAddress(KrBase::UTF8StringFromW(url_), krtoken::StoredKeyServerHosts(kComponentId))) {
            outcome = krtoken::StoreTokenInSession(kComponentId, token, true);
        } else {
            Log("ReportData: the token does not come from a key server of the user's districts.");
        }
    } catch (...) {
        outcome = krtoken::TokenOutcome();
    }

    HMODULE resources = TokenFilterModule::Instance().Resources().GetResourceInstance();
    if (outcome.stored) {
        const std::string page = krtoken::LoadHtml(resources, krtoken::kSuccessPage).value_or(kSuccessLiteral);
        page_ = krtoken::PlaceIdentity(page, KrBase::AStringFromW(outcome.identity), true);
    } else {
        page_ = krtoken::LoadHtml(resources, krtoken::kFailurePage).value_or(kFailureLiteral);
    }
    // Must precede the report: the sink may call Read from inside ReportData, and Read answers
    // E_PENDING until this is set.
    answered_ = true;
    const ULONG length = static_cast<ULONG>(page_.size());
    sink->ReportData(BSCF_FIRSTDATANOTIFICATION | BSCF_LASTDATANOTIFICATION | BSCF_DATAFULLYAVAILABLE, length, length);
    // S_OK even with the failure page, since the page itself is what tells the user.
    sink->ReportResult(S_OK, 0, nullptr);
}

// The four IDispatch methods describe an interface without members: no type information, every
// name unknown, every call refused.
STDMETHODIMP CTokenFilter::GetTypeInfoCount(UINT* count)
{
    if (!count) return E_INVALIDARG;
    *count = 0;
    return S_OK;
}

STDMETHODIMP CTokenFilter::GetTypeInfo(UINT, LCID, ITypeInfo** info)
{
    if (info) *info = nullptr;
    return DISP_E_BADINDEX;
}

STDMETHODIMP CTokenFilter::GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids)
{
    if (ids) std::fill(ids, ids + count, DISPID_UNKNOWN);
    return DISP_E_UNKNOWNNAME;
}

STDMETHODIMP CTokenFilter::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
{
    return DISP_E_MEMBERNOTFOUND;
}

/*
 * Adapts COM IStream objects to the engine's input and output streams and lifts the details of a
 * key server redirect out of a ToskException. The stream wrappers hold their own reference from
 * constructor to destructor and turn failed calls into exceptions. A write that fails for lack of
 * room also leaves a flag for its thread, which TakeOutputOutOfRoom collects after the exception
 * has been caught.
 */
#include <stdexcept>
#include <utility>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "pluginlib/KrEngine.h"
#include "pluginlib/ToskException.h"

KrRedirectFromKeyServer::KrRedirectFromKeyServer(const ToskException& cause)
{
    const auto& properties = cause.Properties();
    // A property the exception does not carry becomes an empty string, not an error.
    auto text = [&](const char* name) {
        const auto found = properties.find(name);
        return found == properties.end() ? std::u16string() : KrBase::WStringFromUTF8(found->second);
    };
    account = text("account");
    district = text("district");
    url = text("url");
    redirectUrl = text("redirect-url");
}

KrInputStreamIStreamImpl::KrInputStreamIStreamImpl(IStream* stream)
    : stream_(stream), logger_(KrLoggingManager::Module().GetLogger("KrPluginLib.KrInputStreamIStreamImpl"))
{
    if (stream_) stream_->AddRef();
}

KrInputStreamIStreamImpl::~KrInputStreamIStreamImpl()
{
    if (stream_) stream_->Release();
}

uint32_t KrInputStreamIStreamImpl::ReadBytes(void* buffer, uint32_t capacity)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    if (!stream_) {
        if (log.IsErrorEnabled(logger_)) log.Error(logger_, "m_pStream is NULL");
        throw KrStreamException();
    }
    ULONG read = 0;
    const HRESULT hr = stream_->Read(buffer, capacity, &read);
    // S_FALSE is how IStream may report a short read at its end, so it passes, and the returned
    // count tells how much came.
    if (hr != S_OK && hr != S_FALSE) {
        if (log.IsErrorEnabled(logger_))
            log.Error(logger_, FormatString("IStream::Read() failed. hr = 0x%x", static_cast<unsigned>(hr)));
        throw KrStreamException();
    }
    // A stream that claims more than the buffer holds would have the caller read past it.
    if (read > capacity) {
        if (log.IsErrorEnabled(logger_)) log.Error(logger_, "IStream::Read() claimed more than it was asked for");
        throw KrStreamException();
    }
    return read;
}

void KrInputStreamIStreamImpl::UnreadBytes(uint32_t count)
{
    if (!stream_) throw KrStreamException();
    LARGE_INTEGER move{};
    // The count is widened to 64 bits before it is negated: 16 becomes -16, where negating the
    // unsigned 32-bit value would wrap to 4294967280 and seek forward.
    move.QuadPart = -static_cast<LONGLONG>(count);
    if (FAILED(stream_->Seek(move, STREAM_SEEK_CUR, nullptr))) throw KrStreamException();
}

KrOutputStreamIStreamImpl::KrOutputStreamIStreamImpl(IStream* stream) : stream_(stream)
{
    if (stream_) stream_->AddRef();
}

KrOutputStreamIStreamImpl::~KrOutputStreamIStreamImpl()
{
    if (stream_) stream_->Release();
}

namespace {
thread_local bool t_outputOutOfRoom = false;
}  // namespace

bool TakeOutputOutOfRoom()
{
    // Reading also clears the flag, so one failure is reported once and does not colour a later
    // one on the same thread.
    return std::exchange(t_outputOutOfRoom, false);
}

void KrOutputStreamIStreamImpl::WriteBytes(const void* buffer, uint32_t count)
{
    // A write that took less than it was given (or claims more) has lost bytes of the output.
    ULONG written = 0;
    // A null stream takes the same failure path as a refused write, with `written` still 0.
    const HRESULT hr = stream_ ? stream_->Write(buffer, count, &written) : E_POINTER;
    if (FAILED(hr) || written != count) {
        if (hr == STG_E_MEDIUMFULL || hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL) ||
            hr == HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL))
            t_outputOutOfRoom = true;
        throw std::runtime_error("IStream::Write failed");
    }
}

void KrOutputStreamStringStreamImpl::WriteBytes(const void* buffer, uint32_t count)
{
    stream_.write(static_cast<const char*>(buffer), count);
}

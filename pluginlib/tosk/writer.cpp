/*
 * Wraps three kinds of toolkit writing objects and turns their status codes into ToskException.
 * The file and page writers follow one course: set parameters, WriteInit, any number of
 * WriteUpdate calls, then WriteFinal, with output landing in a buffer that the writer owns and
 * grows on demand. A page writer can also create a ToskPVWriter on top of its own toolkit object;
 * that one takes no input and drains its whole output into a stream. Identities, names and lists
 * handed to the toolkit as pointers are largely kept in members so that they outlive the call.
 */
#include "pluginlib/ToskWriter.h"

#include "baselib/KrLogging.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskStorage.h"
#include "tn/memory.h"
#include "tn/status.h"
#include "tosktrace.h"

namespace {

// Gives logger 0 while no logging controller is set, so writers can be built before logging is
// configured.
LONG ClassLogger(const char* name)
{
    KrLoggingManager& log = KrLoggingManager::Module();
    return log.ControllerSet() ? log.GetLogger(name) : 0;
}

}  // namespace

ToskFileWriter::ToskFileWriter(TnLeafvaneObject* handle, const std::shared_ptr<ToskLib>& lib)
    : handle_(handle), lib_(lib), logger_(ClassLogger("KrPluginLib.ToskFileWriter"))
{
    const int status = TnSetLeafvaneParam(handle_, TnLeafvaneParamAES128CBC, nullptr);
    if (status != 0) {
        // The factory destroys the object it made.
        handle_ = nullptr;
        throw ToskException(status, logger_);
    }
}

ToskFileWriter::~ToskFileWriter()
{
    // Members are destroyed after this body, so lib_ still holds the library whose context the
    // release needs.
    TnFree(lib_->LibCtx(), &output_);
    if (handle_) TnDestroyLeafvaneObject(&handle_);
}

void ToskFileWriter::SetSenderId(const std::shared_ptr<ToskIdentity>& sender)
{
    // The shared pointer is kept because the toolkit receives only the raw handle.
    // SetRecipientList reads this member, so the sender has to be set first if it is to be among
    // the recipients.
    sender_ = sender;
    const int status = TnSetLeafvaneParam(handle_, TnLeafvaneParamSenderId, sender ? sender->Handle() : nullptr);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskFileWriter::SetRecipientList(const std::shared_ptr<ToskIdentityList>& recipients)
{
    recipients_ = recipients;
    // The sender is added to the caller's own list object, which the caller will see changed. This
    // happens before the handle is passed on, so the toolkit is given the extended list.
    if (sender_ && recipients) recipients->Add(sender_);
    const int status =
        TnSetLeafvaneParam(handle_, TnLeafvaneParamRecipientList, recipients ? recipients->Handle() : nullptr);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskFileWriter::SetFileName(const std::string& name)
{
    // The copy in the member keeps the pointer passed below valid after the caller's string is
    // gone.
    fileName_ = name;
    const int status = TnSetLeafvaneParam(handle_, TnLeafvaneParamFileName, const_cast<char*>(fileName_.c_str()));
    if (status != 0) throw ToskException(status, logger_);
}

void ToskFileWriter::SetDataLen(uint32_t length)
{
    const int status = TnSetLeafvaneParam(handle_, TnLeafvaneParamDataLen, &length);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskFileWriter::WriteInit()
{
    const int status = TnLeafvaneWriteInit(handle_, nullptr, storage_ ? storage_->Handle() : nullptr,
                                           transport_ ? transport_->Handle() : nullptr, nullptr);
    // Traces are written before the status is looked at, because a failed call is when they are
    // needed most and the throw would skip them.
    ToskDumpDownloadTraces(transport_);
    if (status != 0) throw ToskException(status, logger_);
    produced_ = 0;
}

// Runs one toolkit call into output_ and, if the buffer is too small, grows it to the reported
// size and repeats the call with the same input. With 1000 bytes available and 1500 reported, the
// buffer becomes 1500 and the second call fills it. Output starts at the front of the buffer each
// time, so a chunk must be used before the next write replaces it.
void ToskFileWriter::Write(WriteFn call, const unsigned char* input, uint32_t length)
{
    uint32_t reported = 0;
    int status = call(handle_, nullptr, input, length, output_, outputSize_, &reported);
    if (status == TN_ERROR_BUFFER_TOO_SMALL) {
        status = TnRealloc(lib_->LibCtx(), reported, 0, &output_);
        if (status != 0) throw ToskException(status, logger_);
        // Recorded only after the reallocation succeeded, so the size never claims more than the
        // buffer has.
        outputSize_ = reported;
        status = call(handle_, nullptr, input, length, output_, outputSize_, &reported);
    }
    if (status != 0) throw ToskException(status, logger_);
    produced_ = reported;
}

void ToskFileWriter::WriteUpdate(const unsigned char* input, uint32_t length)
{
    Write(TnLeafvaneWriteUpdate, input, length);
}

// The returned bytes belong to the writer and last until its next write or its destruction; the
// caller must not free them. No output gives null with a length of 0, and on an exception the
// length is left untouched.
const unsigned char* ToskFileWriter::WriteFinal(uint32_t* length)
{
    Write(TnLeafvaneWriteFinal, nullptr, 0);
    *length = produced_;
    return produced_ ? output_ : nullptr;
}

// ---- browser-readable pages ----

ToskQLNWriter::ToskQLNWriter(TnQLNObject* handle, bool noFill, const std::shared_ptr<ToskLib>& lib)
    : handle_(handle), lib_(lib), logger_(ClassLogger("KrPluginLib.ToskQLNWriter"))
{
    int status = TnSetQLNParam(handle_, TnQLNParamAES128CBC, nullptr);
    // The fill setting is skipped when noFill is set or the first call failed, so the status
    // tested below is that of the first failure.
    if (status == 0 && !noFill) status = TnSetQLNParam(handle_, TnQLNParamDataFill, &fill_);
    if (status != 0) {
        handle_ = nullptr;
        throw ToskException(status, logger_);
    }
}

ToskQLNWriter::~ToskQLNWriter()
{
    TnFree(lib_->LibCtx(), &output_);
    if (handle_) TnDestroyQLNObject(&handle_);
}

void ToskQLNWriter::Check(int status) const
{
    if (status != 0) throw ToskException(status, logger_);
}

void ToskQLNWriter::SetSenderId(const std::shared_ptr<ToskIdentity>& sender)
{
    sender_ = sender;
    Check(TnSetQLNParam(handle_, TnQLNParamSenderId, sender ? sender->Handle() : nullptr));
}

// Unlike the file writer, this one does not add the sender; a caller that wants it among the
// recipients must put it in the list.
void ToskQLNWriter::SetRecipientList(const std::shared_ptr<ToskIdentityList>& recipients)
{
    recipients_ = recipients;
    Check(TnSetQLNParam(handle_, TnQLNParamRecipientList, recipients ? recipients->Handle() : nullptr));
}

void ToskQLNWriter::SetSubject(const std::string& subject)
{
    Check(TnSetQLNParam(handle_, TnQLNParamSubjectLine, const_cast<char*>(subject.c_str())));
}

void ToskQLNWriter::SetPrimaryRecipients(const std::list<std::string>& addresses)
{
    // An empty list makes no toolkit call, so it does not clear recipients set earlier.
    if (addresses.empty()) return;
    // Both the texts and the pointer array live in members. The pointers are rebuilt after each
    // assignment, since the old ones may refer to replaced strings.
    primaryTexts_.assign(addresses.begin(), addresses.end());
    primaryPointers_.clear();
    for (std::string& text : primaryTexts_) primaryPointers_.push_back(text.data());
    TnQLNEmailRecipientList list{static_cast<uint32_t>(primaryPointers_.size()), primaryPointers_.data()};
    Check(TnSetQLNParam(handle_, TnQLNParamPrimaryEmailRecipientList, &list));
}

void ToskQLNWriter::SetCCRecipients(const std::list<std::string>& addresses)
{
    if (addresses.empty()) return;
    std::vector<char*> pointers;
    for (const std::string& text : addresses) pointers.push_back(const_cast<char*>(text.c_str()));
    TnQLNEmailRecipientList list{static_cast<uint32_t>(pointers.size()), pointers.data()};
    Check(TnSetQLNParam(handle_, TnQLNParamCCEmailRecipientList, &list));
}

uint32_t ToskQLNWriter::SupportedVersion()
{
    uint32_t version = 0;
    Check(TnGetQLNParam(handle_, TnQLNParamSupportedVersion, &version));
    ToskDumpDownloadTraces(transport_);
    return version;
}

// False means there is no brand name, and out is then unchanged; other failures throw. The not-set
// status has to be tested before Check, which would turn this ordinary case into an exception.
bool ToskQLNWriter::BrandName(std::string& out)
{
    TnQLNBrandInfo* brand = nullptr;
    const int status = TnGetQLNParam(handle_, TnQLNParamBrandInfo, &brand);
    if (status == TN_ERROR_ATTRIBUTE_NOT_SET) return false;
    Check(status);
    if (!brand || !brand->brandName) return false;
    out = brand->brandName;
    return true;
}

bool ToskQLNWriter::BrandDistrict(std::string& out)
{
    TnQLNBrandInfo* brand = nullptr;
    const int status = TnGetQLNParam(handle_, TnQLNParamBrandInfo, &brand);
    if (status == TN_ERROR_ATTRIBUTE_NOT_SET) return false;
    Check(status);
    // A district counts only together with a name: a brand that has a district but no name gives
    // false.
    if (!brand || !brand->brandName || !brand->brandDistrict) return false;
    out = brand->brandDistrict;
    return true;
}

bool ToskQLNWriter::Locale(std::string& out)
{
    const char* locale = nullptr;
    const int status = TnGetQLNParam(handle_, TnQLNParamLocale, &locale);
    if (status == TN_ERROR_ATTRIBUTE_NOT_SET) return false;
    Check(status);
    if (!locale) return false;
    out = locale;
    return true;
}

void ToskQLNWriter::WriteInit()
{
    const int status = TnQLNWriteInit(handle_, nullptr, nullptr, transport_ ? transport_->Handle() : nullptr, nullptr);
    ToskDumpDownloadTraces(transport_);
    Check(status);
}

void ToskQLNWriter::SelectAttachment()
{
    entry_ = TnQLNCurrentEntry{TN_QLN_ENTRY_ATTACHMENT, static_cast<uint32_t>(-1)};
    Check(TnSetQLNParam(handle_, TnQLNParamCurrentEntry, &entry_));
}

void ToskQLNWriter::SetFileName(const std::string& name)
{
    // Names are added rather than overwritten, so one writer can name several entries, and the
    // toolkit gets a pointer to the stored text.
    fileNames_.push_back(name);
    Check(TnSetQLNParam(handle_, TnQLNParamFileName, const_cast<char*>(fileNames_.back().c_str())));
}

// Gives the writer a first buffer of 3000 bytes and does nothing if one exists. Write can still
// grow it later.
void ToskQLNWriter::EnsureOutputBuffer()
{
    if (output_) return;
    Check(TnMalloc(lib_->LibCtx(), 3000, 0, &output_));
    outputSize_ = 3000;
}

// Same scheme as in the file writer: a chunk needing 5200 bytes against a 3000-byte buffer is
// reported as too small, the buffer grows to 5200 and the call is repeated. The buffer never
// shrinks between calls.
void ToskQLNWriter::Write(WriteFn call, const unsigned char* input, uint32_t length)
{
    uint32_t reported = 0;
    int status = call(handle_, nullptr, input, length, output_, outputSize_, &reported);
    if (status == TN_ERROR_BUFFER_TOO_SMALL) {
        Check(TnRealloc(lib_->LibCtx(), reported, 0, &output_));
        outputSize_ = reported;
        status = call(handle_, nullptr, input, length, output_, outputSize_, &reported);
    }
    Check(status);
    produced_ = reported;
}

void ToskQLNWriter::WriteUpdate(const unsigned char* input, uint32_t length)
{
    Write(TnQLNWriteUpdate, input, length);
}

const unsigned char* ToskQLNWriter::WriteFinal(uint32_t* length)
{
    Write(TnQLNWriteFinal, nullptr, 0);
    *length = produced_;
    return produced_ ? output_ : nullptr;
}

// The new object is created on this writer's handle, but the ToskPVWriter holds only the library,
// so the caller should keep this writer alive while using it.
std::shared_ptr<ToskPVWriter> ToskQLNWriter::NewPVWriter()
{
    TnPostvaneObject* pv = nullptr;
    Check(TnCreatePostvaneObject(lib_->LibCtx(), TnPostvane2ImplWriteFromQLN, handle_, &pv));
    try {
        return std::make_shared<ToskPVWriter>(pv, lib_);
    } catch (const ToskException&) {
        // A constructor that throws gets no destructor call, so the toolkit object must be
        // destroyed here in both branches.
        TnDestroyPostvaneObject(&pv);
        throw;
    } catch (...) {
        TnDestroyPostvaneObject(&pv);
        // Failures other than ToskException, such as running out of memory, come back as an empty
        // pointer, so callers have to test the result.
        return {};
    }
}

// ---- ToskPVWriter ----

ToskPVWriter::ToskPVWriter(TnPostvaneObject* handle, const std::shared_ptr<ToskLib>& lib)
    : handle_(handle), lib_(lib), logger_(ClassLogger("KrPluginLib.ToskPVWriter"))
{
}

ToskPVWriter::~ToskPVWriter()
{
    if (handle_) TnDestroyPostvaneObject(&handle_);
}

void ToskPVWriter::WriteInit()
{
    const int status = TnPostvaneWriteInit(handle_, nullptr, nullptr, nullptr, nullptr);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskPVWriter::SetMessageFormat(int format)
{
    // Only 1 selects HTML; other values, including 0 and negative ones, give plain text.
    uint32_t value = format == 1 ? TN_POSTVANE_FORMAT_HTML : TN_POSTVANE_FORMAT_TEXT;
    const int status = TnSetPostvaneParam(handle_, TnPostvaneParamMessageFormat, &value);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskPVWriter::SetTemplateCharset(const std::string& charset)
{
    const int status = TnSetPostvaneParam(handle_, TnPostvaneParamTemplateCharset, const_cast<char*>(charset.c_str()));
    if (status != 0) throw ToskException(status, logger_);
}

void ToskPVWriter::WriteAll(std::ostream& output)
{
    TnLibCtx* lib = lib_->LibCtx();
    unsigned char* buffer = nullptr;
    uint32_t size = 3000;
    int status = TnMalloc(lib, size, 0, &buffer);
    if (status != 0) throw ToskException(status, logger_);
    // The buffer goes whichever way the loop is left.
    struct Free {
        TnLibCtx* lib;
        // Holds the address of the pointer, not its value, because TnRealloc may put a different
        // block into it during the loop.
        unsigned char** buffer;
        ~Free() { TnFree(lib, buffer); }
    } free{lib, &buffer};
    for (;;) {
        uint32_t produced = 0;
        status = TnPostvaneWriteUpdate(handle_, nullptr, nullptr, 0, buffer, size, &produced);
        if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            // A too-small report without a needed size gives nothing to grow to, and retrying
            // would never end.
            if (produced == 0) throw ToskException(status, logger_);
            status = TnRealloc(lib, produced, 0, &buffer);
            if (status != 0) throw ToskException(status, logger_);
            size = produced;
            // Nothing has been written for this round; the same chunk is asked for again with the
            // larger buffer, for example 8192 bytes instead of 3000.
            continue;
        }
        // The end shows in two ways: the end-of-stream status, or success with no bytes.
        if (status == TN_ERROR_END_OF_STREAM || (status == 0 && produced == 0)) break;
        if (status != 0) throw ToskException(status, logger_);
        output.write(reinterpret_cast<const char*>(buffer), produced);
    }
    uint32_t produced = 0;
    status = TnPostvaneWriteFinal(handle_, nullptr, nullptr, 0, buffer, size, &produced);
    if (status != 0) throw ToskException(status, logger_);
    // The final call must deliver closing bytes; success with none is treated as an error,
    // although earlier chunks are already in the stream.
    if (produced == 0) throw ToskException(TN_ERROR_GENERAL, logger_);
    output.write(reinterpret_cast<const char*>(buffer), produced);
}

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
    TnFree(lib_->LibCtx(), &output_);
    if (handle_) TnDestroyLeafvaneObject(&handle_);
}

void ToskFileWriter::SetSenderId(const std::shared_ptr<ToskIdentity>& sender)
{
    sender_ = sender;
    const int status = TnSetLeafvaneParam(handle_, TnLeafvaneParamSenderId, sender ? sender->Handle() : nullptr);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskFileWriter::SetRecipientList(const std::shared_ptr<ToskIdentityList>& recipients)
{
    recipients_ = recipients;
    if (sender_ && recipients) recipients->Add(sender_);
    const int status =
        TnSetLeafvaneParam(handle_, TnLeafvaneParamRecipientList, recipients ? recipients->Handle() : nullptr);
    if (status != 0) throw ToskException(status, logger_);
}

void ToskFileWriter::SetFileName(const std::string& name)
{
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
    ToskDumpDownloadTraces(transport_);
    if (status != 0) throw ToskException(status, logger_);
    produced_ = 0;
}

void ToskFileWriter::Write(WriteFn call, const unsigned char* input, uint32_t length)
{
    uint32_t reported = 0;
    int status = call(handle_, nullptr, input, length, output_, outputSize_, &reported);
    if (status == TN_ERROR_BUFFER_TOO_SMALL) {
        status = TnRealloc(lib_->LibCtx(), reported, 0, &output_);
        if (status != 0) throw ToskException(status, logger_);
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

const unsigned char* ToskFileWriter::WriteFinal(uint32_t* length)
{
    Write(TnLeafvaneWriteFinal, nullptr, 0);
    *length = produced_;
    return produced_ ? output_ : nullptr;
}

/*
 * Encrypts an input stream into a protected file for a list of recipients and returns the new
 * file's name. EncryptToOutputStream first gives the writer its sender, recipients, file name,
 * length and transport, then prepares the sender's signing identity, and only then starts the
 * writer. UpdateWriterUntilDone moves the data through in pieces. An empty name means there is no
 * result to use, while a pending key download leaves as an exception.
 */
#include "pluginlib/KrFileEncryptor.h"

#include <limits>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "engine_common.h"
#include "pluginlib/KrIdentityManager.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskIdentity.h"
#include "pluginlib/ToskLib.h"
#include "pluginlib/ToskWriter.h"
#include "tn/status.h"

namespace {

// In bytes; it is also the size of the buffer on the stack in UpdateWriterUntilDone.
constexpr uint32_t kWriterFeed = 3000;

}  // namespace

// Expects a writer on which WriteInit has already been called. It catches nothing, so an exception
// from a stream or the writer ends the copy with part of the output written.
void UpdateWriterUntilDone(const std::shared_ptr<KrInputStream>& input, const std::shared_ptr<KrOutputStream>& output,
                           const std::shared_ptr<ToskFileWriter>& writer)
{
    const krengine::ClassLog log("KrPluginLib.UpdateWriterUntilDone");
    log.Info("UpdateWriterUntilDone: Entering...");
    log.Debug("Write input bytes to the Writer in chucks of data of 3000 BYTES");
    unsigned char piece[kWriterFeed];
    for (;;) {
        // Zero bytes mean the end of the input; a shorter piece does not. A stream that fills each
        // request gives 7000 bytes as 3000, 3000, 1000 and then 0.
        const uint32_t read = input->ReadBytes(piece, kWriterFeed);
        if (read == 0) break;
        writer->WriteUpdate(piece, read);
        // The writer may hold data back and produce nothing for a piece. What it did produce is
        // written out before the next update.
        if (writer->Produced() > 0 && writer->Output()) output->WriteBytes(writer->Output(), writer->Produced());
    }
    log.Debug("Finish up with the writer. Calling EndWrite, and get Output buffer");
    uint32_t length = 0;
    // Needed even for an empty input: this ends the writing and returns the bytes still to go out.
    const unsigned char* last = writer->WriteFinal(&length);
    if (last && length != 0) {
        log.Debug("Write Output buffer on the OutputStream");
        output->WriteBytes(last, length);
    }
    log.Info("UpdateWriterUntilDone: Leaving...");
}

KrFileEncryptorImpl::KrFileEncryptorImpl()
    : logger_(KrLoggingManager::Module().GetLogger("KrPluginLib.KrFileEncryptorImpl"))
{
}

std::u16string KrFileEncryptorImpl::EncryptToOutputStream(const std::shared_ptr<KrOutputStream>& output)
{
    KrScopeLogger trace("KrPluginLib", "KrFileEncryptorImpl::EncryptToOutputStream");
    const krengine::ClassLog log(logger_);
    try {
        log.Debug("EncryptToOutputStream: Construct an encryptor...");
        std::shared_ptr<ToskLib> lib = GetSharedToskLib(u"");
        std::shared_ptr<ToskFileWriter> writer = lib->NewFileWriter();

        log.Debug("EncryptToOutputStream: Specify the encryptor address...");
        std::shared_ptr<ToskIdentity> sender = lib->NewIdentity();
        sender->SetEmail(KrBase::UTF8StringFromW(encryptorAddress_));
        writer->SetSenderId(sender);

        log.Debug("EncryptToOutputStream: Specify the decryptor addresses...");
        std::shared_ptr<ToskIdentityList> recipients = lib->NewIdentityList();
        // Each address gets an identity of its own, in the order given.
        for (const std::u16string& address : decryptorAddresses_) {
            std::shared_ptr<ToskIdentity> recipient = lib->NewIdentity();
            recipient->SetEmail(KrBase::UTF8StringFromW(address));
            recipients->Add(recipient);
        }
        writer->SetRecipientList(recipients);

        log.Debug("EncryptToOutputStream: Record the name of the input file....");
        writer->SetFileName(KrBase::UTF8StringFromW(inputName_));

        log.Debug("EncryptToOutputStream: Record the size of the input file.....");
        // The format states the length in 32 bits: a larger file would be written with a wrong
        // length, so it is refused before anything is written.
        if (!input_ || !output || inputSize_ > std::numeric_limits<uint32_t>::max()) {
            log.Error("EncryptToOutputStream: No streams, or an input too large for a protected file.");
            return {};
        }
        // The check above makes this cast lossless: 4294967295 bytes still pass, one more is
        // refused.
        writer->SetDataLen(static_cast<uint32_t>(inputSize_));

        log.Debug("EncryptToOutputStream: Specify a transport for the writer to use while encrypting.");
        std::shared_ptr<ToskTransport> transport = krengine::NewTransport(lib, user_, krengine::ParamTimeout(store_));
        writer->SetTransport(transport);

        log.Debug("EncryptToOutputStream: Determine district for signing first");
        // The same identity object is prepared for signing below, and this step has to come first;
        // it uses the transport that the writer was given.
        sender->Encode(transport);

        log.Debug("EncryptToOutputStream: Setup IDManager to get Encryptor's Signing key/cert");
        // The manager gets the store and the user before it is asked to prepare the sender.
        KrIdentityManagerImpl manager;
        manager.SetStored(store_);
        manager.SetUser(user_);
        log.Debug("EncryptToOutputStream: Preparing Identity For Signing - Getting Signing Key/Cert");
        manager.PrepareIdentityForSigning(sender);

        log.Debug("EncryptToOutputStream: Initialize the writer.");
        // Comes after all the settings and the signing preparation, and before the first data is
        // fed.
        writer->WriteInit();

        log.Debug("EncryptToOutputStream: Feed data into the writer and receive data back.");
        UpdateWriterUntilDone(input_, output, writer);

        log.Debug("EncryptToOutputStream: Compute the output filename.");
        if (inputName_.empty()) return {};
        std::u16string name = inputName_;
        for (char16_t& c : name)
            if (c == u'.') c = u'_';
        // Dots in the old name become underscores, so "report.docx" gives "report_docx.wpx". The
        // ending is the one FormOfName recognises as kFile when the file is decrypted.
        return name + u".wpx";
    } catch (const ToskException& e) {
        if (e.Code() == TN_ERROR_ASYNC_DOWNLOAD) {
            log.Info("EncryptToOutputStream: Async Auth exception caught. Throwing ExceptionRedirectFromKeyServer");
            // The catch (...) below does not cover exceptions thrown in this handler, so the
            // caller receives this one.
            throw ExceptionRedirectFromKeyServer(e);
        }
        log.Error(FormatString("EncryptToOutputStream: Caught ToskException. Status code = %d", e.Code()));
    } catch (...) {
        log.Error("EncryptToOutputStream: Unknown exception caught.");
    }
    // The logged failures end here. Some output may already have been written by then, so the
    // empty name is what tells the caller to discard it.
    return {};
}

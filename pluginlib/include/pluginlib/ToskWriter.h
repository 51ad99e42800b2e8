// The writers of protected content: ToskFileWriter over a protected-file writer (the library makes
// the toolkit object, with AES-128-CBC chosen). The engines set sender, recipients and names, feed
// the clear content in chunks and take the output from the writer's buffer after each call. Every
// toolkit status is thrown as ToskException; initialisation writes the download traces to the log.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/core_types.h"
#include "tn/postvane.h"
#include "tn/qln.h"

class ToskLib;
class ToskTransport;
class ToskStorage;
class ToskIdentity;
class ToskIdentityList;

class ToskFileWriter {
public:
    ToskFileWriter(TnLeafvaneObject* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskFileWriter();
    ToskFileWriter(const ToskFileWriter&) = delete;
    ToskFileWriter& operator=(const ToskFileWriter&) = delete;
    TnLeafvaneObject* Handle() const noexcept { return handle_; }

    void SetTransport(const std::shared_ptr<ToskTransport>& transport) { transport_ = transport; }
    // Kept, and handed to the toolkit by WriteInit.
    void SetStorage(const std::shared_ptr<ToskStorage>& storage) { storage_ = storage; }
    void SetSenderId(const std::shared_ptr<ToskIdentity>& sender);
    // With a sender set, the sender is added to the list first: the sender can always open the file.
    void SetRecipientList(const std::shared_ptr<ToskIdentityList>& recipients);
    // UTF-8.
    void SetFileName(const std::string& name);
    // The length of the whole content, for writing in updates.
    void SetDataLen(uint32_t length);

    void WriteInit();
    // Writes a chunk; its output lies in Output(), Produced() bytes, until the next call.
    void WriteUpdate(const unsigned char* input, uint32_t length);
    // The last output, or null with *length 0.
    const unsigned char* WriteFinal(uint32_t* length);
    const unsigned char* Output() const noexcept { return output_; }
    uint32_t Produced() const noexcept { return produced_; }

private:
    using WriteFn = int (*)(TnLeafvaneObject*, TnRandomObject*, const unsigned char*, uint32_t, unsigned char*,
                            uint32_t, uint32_t*);
    void Write(WriteFn call, const unsigned char* input, uint32_t length);

    TnLeafvaneObject* handle_;
    std::shared_ptr<ToskLib> lib_;
    std::shared_ptr<ToskTransport> transport_;
    std::shared_ptr<ToskStorage> storage_;
    std::shared_ptr<ToskIdentity> sender_;
    std::shared_ptr<ToskIdentityList> recipients_;
    std::string fileName_;
    unsigned char* output_ = nullptr;
    uint32_t outputSize_ = 0;
    uint32_t produced_ = 0;
    LONG logger_ = 0;
};

// The secure-mail armour (versions 2 and 3) of a message already written by a page writer: it
// pulls the page writer's raw encrypted index and writes it as text armour or in the policy's HTML
// message-body template. Made by ToskQLNWriter::NewPVWriter; the page writer must outlive it.
class ToskPVWriter {
public:
    ToskPVWriter(TnPostvaneObject* handle, const std::shared_ptr<ToskLib>& lib);
    virtual ~ToskPVWriter();
    ToskPVWriter(const ToskPVWriter&) = delete;
    ToskPVWriter& operator=(const ToskPVWriter&) = delete;
    TnPostvaneObject* Handle() const noexcept { return handle_; }

    void WriteInit();
    // 1: the HTML form; anything else: the text form.
    void SetMessageFormat(int format);
    void SetTemplateCharset(const std::string& charset);
    // Writes the whole armour to the stream.
    void WriteAll(std::ostream& output);

private:
    TnPostvaneObject* handle_;
    std::shared_ptr<ToskLib> lib_;
    LONG logger_ = 0;
};

// The writer of browser-readable pages (versions 2 and 3): the body and each attachment go into
// the secure archive; WriteFinal ends the input and gives the page. Every page is encrypted with
// AES-128-CBC and, unless noFill, filled up to 12288 bytes with "*".
class ToskQLNWriter {
public:
    ToskQLNWriter(TnQLNObject* handle, bool noFill, const std::shared_ptr<ToskLib>& lib);
    ~ToskQLNWriter();
    ToskQLNWriter(const ToskQLNWriter&) = delete;
    ToskQLNWriter& operator=(const ToskQLNWriter&) = delete;
    TnQLNObject* Handle() const noexcept { return handle_; }

    void SetTransport(const std::shared_ptr<ToskTransport>& transport) { transport_ = transport; }
    void SetSenderId(const std::shared_ptr<ToskIdentity>& sender);
    void SetRecipientList(const std::shared_ptr<ToskIdentityList>& recipients);
    void SetSubject(const std::string& subject);
    // Nothing for an empty list.
    void SetPrimaryRecipients(const std::list<std::string>& addresses);
    void SetCCRecipients(const std::list<std::string>& addresses);
    // The lowest page version the recipients' districts advertise.
    uint32_t SupportedVersion();
    // False when the policy gives no brand (or locale).
    bool BrandName(std::string& out);
    bool BrandDistrict(std::string& out);
    bool Locale(std::string& out);
    void WriteInit();
    // The content that follows is a new attachment.
    void SelectAttachment();
    void SetFileName(const std::string& name);
    // A first buffer of 3000 bytes.
    void EnsureOutputBuffer();
    void WriteUpdate(const unsigned char* input, uint32_t length);
    // The page, or null with *length 0.
    const unsigned char* WriteFinal(uint32_t* length);
    const unsigned char* Output() const noexcept { return output_; }
    uint32_t Produced() const noexcept { return produced_; }
    // The secure-mail armour writer over this page writer's message (after WriteFinal, or once the
    // input is ended); empty when it cannot be made for another reason than a toolkit status.
    std::shared_ptr<ToskPVWriter> NewPVWriter();

private:
    using WriteFn = int (*)(TnQLNObject*, TnRandomObject*, const unsigned char*, uint32_t, unsigned char*, uint32_t,
                            uint32_t*);
    void Write(WriteFn call, const unsigned char* input, uint32_t length);
    void Check(int status) const;

    TnQLNObject* handle_;
    std::shared_ptr<ToskLib> lib_;
    std::shared_ptr<ToskTransport> transport_;
    std::shared_ptr<ToskIdentity> sender_;
    std::shared_ptr<ToskIdentityList> recipients_;
    std::vector<std::string> primaryTexts_;
    std::vector<char*> primaryPointers_;
    std::list<std::string> fileNames_;
    TnQLNCurrentEntry entry_{0, 0};
    TnQLNDataFill fill_{0x3000, '*'};
    unsigned char* output_ = nullptr;
    uint32_t outputSize_ = 0;
    uint32_t produced_ = 0;
    LONG logger_ = 0;
};

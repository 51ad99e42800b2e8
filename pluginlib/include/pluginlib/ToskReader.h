// The readers of protected content: ToskFileReader over a protected-file reader and
// ToskPostvaneReader over a secure-mail reader (the library makes the toolkit object and hands it
// over). They feed input, hand the recipient choice back to the caller (TN_ERROR_CHOOSE_RECIPIENT
// comes out as a ToskException that is not logged), collect the output and check the signer. Every
// toolkit status they do not handle is thrown as ToskException; after each call that may have
// reached a key server they write the download traces to the log.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/core_types.h"
#include "tn/object.h"
#include "tn/postvane.h"
#include "tn/qln.h"
#include "tn/time.h"

class ToskLib;
class ToskTransport;
class ToskIdentitySlate;

// What every reader shares: the library, the transport, the signer texts and the signature check.
class ToskReaderCore {
public:
    virtual ~ToskReaderCore();
    ToskReaderCore(const ToskReaderCore&) = delete;
    ToskReaderCore& operator=(const ToskReaderCore&) = delete;

    void SetTransport(const std::shared_ptr<ToskTransport>& transport) { transport_ = transport; }
    // Hands the message's recipient list to the slate, which sorts it for the picker.
    virtual void FillSlate(ToskIdentitySlate& slate);
    // The chosen recipient (a slot of the recipient list, ToskIdentitySlate::ChosenListIndex): the
    // toolkit takes its private key from storage or downloads it through the transport.
    virtual void SetRecipientIndex(uint32_t index);
    // Empty when the message has no signer (the next call looks again).
    std::string SignerName();
    std::string SignerDistrict();
    // Left as the caller set it when the message carries no time.
    void MessageTime(TnTime& time);
    // The reasons the signature failed; empty when it verified. A check that failed without
    // recording a reason gives {0xFF08}.
    std::set<uint32_t> Verify(const TnTime& time);

protected:
    struct Params {
        TnParamFunction recipientList, recipientIndex, signerList, messageTime;
    };
    ToskReaderCore(const std::shared_ptr<ToskLib>& lib, const char* loggerName, const Params& params);

    virtual int Get(TnParamFunction param, void* out) = 0;
    virtual int Set(TnParamFunction param, void* value) = 0;
    virtual int VerifyObject(void* transport, void* certVerify, void* argument, void* failures, int* result) = 0;
    // Sets the recipient-index record; dumps the traces (unless asked not to) and throws a failure.
    void SetIndexRecord(uint32_t index, bool dumpBeforeThrow);
    void DumpTraces() noexcept;
    void LoadSignerInfo();

    std::shared_ptr<ToskLib> lib_;
    std::shared_ptr<ToskTransport> transport_;
    std::string signerName_, signerDistrict_;
    LONG logger_ = 0;
    Params params_;
};

class ToskFileReader : public ToskReaderCore {
public:
    ToskFileReader(TnLeafvaneObject* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskFileReader() override;
    // The engine read-initialises the object itself.
    TnLeafvaneObject* Handle() const noexcept { return handle_; }

    // Feeds input; returns the bytes produced, which lie in Output(). The output buffer is
    // reallocated to every size the toolkit asks for. *consumed is set also when the call throws.
    uint32_t Update(const unsigned char* input, uint32_t length, uint32_t* consumed);
    // The last output, or null with *length 0.
    const unsigned char* ReadFinal(uint32_t* length);
    const unsigned char* Output() const noexcept { return output_; }
    uint32_t Produced() const noexcept { return produced_; }
    // The protected file's name; empty when it has none.
    std::string FileName();
    // After ReadFinal: whether the content read is what the file's signer signed (its digest and
    // the signature over it, with the key the file carries). Output comes before this is known:
    // clear content is kept out of use until it answers true. False also for a file whose content
    // is not signed. Integrity only: whether the signer is trusted is Verify's question.
    bool ContentIntact();

private:
    int Get(TnParamFunction param, void* out) override;
    int Set(TnParamFunction param, void* value) override;
    int VerifyObject(void* transport, void* certVerify, void* argument, void* failures, int* result) override;

    TnLeafvaneObject* handle_;
    unsigned char* output_ = nullptr;
    uint32_t outputSize_ = 0;
    uint32_t produced_ = 0;
};

class ToskPostvaneReader : public ToskReaderCore {
public:
    ToskPostvaneReader(TnPostvaneObject* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskPostvaneReader() override;
    // The engine read-initialises the object and feeds updates itself.
    TnPostvaneObject* Handle() const noexcept { return handle_; }

    void SetRecipientIndex(uint32_t index) override;
    // TnPostvaneReadFinal with the caller's buffers.
    void ReadFinal(const unsigned char* input, uint32_t inputLength, uint32_t* consumed, unsigned char* output,
                   uint32_t outputSize, uint32_t* produced);
    // A text parameter; empty when the message gives none.
    std::string GetStringParam(TnParamFunction param);
    std::string ContentType();
    // "utf-8" for messages that carry no charset (version 1).
    std::string Charset();
    std::string OriginalCharset();
    uint32_t Version();

private:
    int Get(TnParamFunction param, void* out) override;
    int Set(TnParamFunction param, void* value) override;
    int VerifyObject(void* transport, void* certVerify, void* argument, void* failures, int* result) override;
    std::string CharsetOf(TnParamFunction param, const char* debugLine);

    TnPostvaneObject* handle_;
};

// The reader of browser-readable pages (version 1, or versions 2 and 3).
class ToskQLNReader : public ToskReaderCore {
public:
    ToskQLNReader(TnQLNObject* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskQLNReader() override;
    TnQLNObject* Handle() const noexcept { return handle_; }

    void FillSlate(ToskIdentitySlate& slate) override;
    // Also keeps the chosen recipient's texts, when the index names one of them.
    void SetRecipientIndex(uint32_t index) override;
    std::string GetStringParam(TnParamFunction param);
    void ReadInit();
    // A first buffer of 1000 bytes.
    void EnsureOutputBuffer();
    // Feeds input (none to read the selected entry out); returns the bytes produced, which lie in
    // Output(). A buffer too small is grown to exactly the size reported and only the unconsumed
    // rest of the input is given again. TN_ERROR_END_OF_STREAM ends an entry.
    uint32_t Update(const unsigned char* input, uint32_t length, uint32_t* consumed = nullptr);
    const unsigned char* ReadFinal(uint32_t* length);
    void ReadFinalNoOutput();
    const unsigned char* Output() const noexcept { return output_; }
    uint32_t Produced() const noexcept { return produced_; }
    void SelectBody();
    void SelectAttachment(uint32_t index);
    uint32_t AttachmentCount();
    std::vector<std::string> RecipientNames();
    std::vector<std::string> PrimaryRecipients();
    std::vector<std::string> CCRecipients();
    // Empty on any failure.
    std::string Subject();
    std::string ContentType();
    std::string Charset();
    std::string OriginalCharset();
    std::string FileName();
    // After ReadFinal of a version-1 page: whether the content read is what its signer signed, as
    // ToskFileReader::ContentIntact. False also for content that is not signed and for a reader of
    // versions 2 and 3, whose content this does not tell.
    bool ContentIntact();
    std::string ChosenName() const { return chosenName_; }
    std::string ChosenDistrict() const { return chosenDistrict_; }

private:
    int Get(TnParamFunction param, void* out) override;
    int Set(TnParamFunction param, void* value) override;
    int VerifyObject(void* transport, void* certVerify, void* argument, void* failures, int* result) override;
    std::vector<std::string> EmailList(TnParamFunction param);

    TnQLNObject* handle_;
    unsigned char* output_ = nullptr;
    uint32_t outputSize_ = 0;
    uint32_t produced_ = 0;
    TnQLNCurrentEntry entry_{0, 0};
    std::vector<std::string> recipientNames_, recipientDistricts_;
    std::string chosenName_, chosenDistrict_;
};

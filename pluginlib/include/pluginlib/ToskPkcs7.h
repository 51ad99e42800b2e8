// The PKCS#7 wrappers of the document server: EncryptedData written and read as a stream under a
// content key (the Office-document body), a one-shot ZUV EnvelopedData for a list of recipients
// (the document key wrapped for each user), and its reader, which opens an envelope either for a
// chosen recipient through the toolkit or with a content key the caller already knows. Beside them
// the small wrappers the known-key path and the document header use: an HMAC-SHA-256 algorithm, a
// cipher built from a DER algorithm identifier and a key object holding raw key bytes.
//
// Byte strings are std::string holding raw bytes; inputs to the streaming calls are byte vectors.
// Toolkit statuses are thrown as ToskException; inconsistencies the wrappers find themselves (sizes
// that do not add up, missing recipients or keys, empty arguments) as ToskException with
// TN_ERROR_GENERAL; call-order errors of the EncryptedData classes as std::logic_error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskSecretBytes.h"
#include "tn/algorithm.h"
#include "tn/key.h"
#include "tn/pkcs7.h"

class ToskIdentityList;

class ToskPkcs7 : public ToskContext {
public:
    ToskPkcs7(TnPkcs7Object* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskPkcs7() override;

    // For callers that set toolkit parameters themselves.
    virtual TnPkcs7Object* GetPkcs7Object() const { return handle_; }
    virtual void SetParam(TnParamFunction param, void* info);
    virtual void* GetParam(TnParamFunction param);
    // The content key (writers: 32 bytes for AES-256; the EncryptedData reader: the key that
    // decrypts, before the data reaches the algorithm identifier). Empty bytes throw.
    void SetContentKey(const std::string& key);

protected:
    // The constructors of the two writers choose AES-256-CBC; a refusal gives the handle back to
    // the factory, which destroys it.
    void SelectAes256();

private:
    TnPkcs7Object* handle_;
};

class ToskPkcs7WriteEncryptedData : public ToskPkcs7 {
public:
    ToskPkcs7WriteEncryptedData(TnPkcs7Object* handle, const std::shared_ptr<ToskLib>& lib);
    // Starts the stream (once) and writes the first bytes.
    std::string WriteInit(const std::vector<unsigned char>& data);
    // The output the toolkit releases for this input; nothing for empty input.
    std::string WriteUpdate(const std::vector<unsigned char>& data);
    // The last output with the trailer; the input may be empty.
    std::string WriteFinal(const std::vector<unsigned char>& data);

private:
    bool started_ = false;
};

class ToskPkcs7ReadEncryptedData : public ToskPkcs7 {
public:
    ToskPkcs7ReadEncryptedData(TnPkcs7Object* handle, const std::shared_ptr<ToskLib>& lib);
    std::string ReadInit(const std::vector<unsigned char>& data);
    // The plaintext released for this input.
    std::string ReadUpdate(const std::vector<unsigned char>& data);
    std::string ReadFinal(const std::vector<unsigned char>& data);
    uint64_t Total() const noexcept { return total_; }

private:
    bool started_ = false;
    uint64_t total_ = 0;
};

class ToskPkcs7WriteEnvelopeIBE : public ToskPkcs7 {
public:
    ToskPkcs7WriteEnvelopeIBE(TnPkcs7Object* handle, const std::shared_ptr<ToskLib>& lib);
    // Once; an empty pointer or a second call throws.
    void SetRecipients(const std::shared_ptr<ToskIdentityList>& recipients);
    // The whole DER EnvelopedData of the content for the recipients, under the key set with
    // SetContentKey or a random one.
    std::string Write(const std::string& content);

private:
    std::shared_ptr<ToskIdentityList> recipients_;
};

class ToskPkcs7ReadEnvelopedData : public ToskPkcs7 {
public:
    ToskPkcs7ReadEnvelopedData(TnPkcs7Object* handle, const std::shared_ptr<ToskLib>& lib);
    // Reads the recipient infos of the whole envelope (the first call) and keeps a copy of the
    // envelope; empty input does nothing.
    void ReadRecipients(const std::string& envelope);
    // -1 before the recipients are known.
    int RecipientCount();
    // Chooses a recipient: the toolkit obtains its private key through the library's storage and
    // transport.
    void SetRecipientIndex(int index);
    // A content key the caller already knows; it wins over a chosen recipient.
    void SetKnownContentKey(const std::string& key);
    // -1 before a recipient or key is given; Content throws then.
    int ContentSize();
    std::string Content();

private:
    void DecryptContent();
    void DecryptWithKnownKey();

    std::string remainder_;
    bool started_ = false;
    bool recipientsKnown_ = false;
    bool recipientChosen_ = false;
    bool decrypted_ = false;
    ToskSecretBytes content_;
    ToskSecretBytes knownKey_;
    std::string envelope_;
};

// An algorithm object (HMAC-SHA-256 from ToskLib::NewHmacSha256Algorithm).
class ToskAlgorithm : public ToskContext {
public:
    ToskAlgorithm(TnAlgorithmObject* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskAlgorithm() override;
    TnAlgorithmObject* Handle() const noexcept { return handle_; }

private:
    TnAlgorithmObject* handle_;
};

// The cipher a DER algorithm identifier names (ToskLib::NewAlgorithmFromDer).
class ToskAlgorithmAES : public ToskContext {
public:
    ToskAlgorithmAES(TnAlgorithmObject* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskAlgorithmAES() override;
    TnAlgorithmObject* Handle() const noexcept { return handle_; }

private:
    TnAlgorithmObject* handle_;
};

// A key object holding raw key bytes (the toolkit copies them).
class ToskKeyDefault {
public:
    ToskKeyDefault(TnKeyObject* handle, const std::shared_ptr<ToskLib>& lib);
    ~ToskKeyDefault();
    ToskKeyDefault(const ToskKeyDefault&) = delete;
    ToskKeyDefault& operator=(const ToskKeyDefault&) = delete;
    TnKeyObject* Handle() const noexcept { return handle_; }
    void SetAESKey(const std::string& key);
    void SetHMACKey(const std::string& key);

private:
    TnKeyObject* handle_;
    std::shared_ptr<ToskLib> lib_;
};

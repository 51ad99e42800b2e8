// The file encryptor: writes one protected file (the ".wpx" form) over streams for the session's
// file calls, signed by the encrypting person and readable by each listed recipient and by that
// person. Browser sign-in is the one failure it throws; every other failure is an empty result
// name (the output may then hold part of a protected file).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/core_types.h"
#include "pluginlib/KrEngine.h"

class KrStored;

class KrFileEncryptor {
public:
    virtual ~KrFileEncryptor() = default;
    virtual void SetUser(const std::shared_ptr<KrUser>& user) = 0;
    virtual void SetStore(const std::shared_ptr<KrStored>& store) = 0;
    virtual void SetEncryptorAddress(const std::u16string& address) = 0;
    // Replaces the list; duplicates are kept, each becomes a recipient entry of its own.
    virtual void SetDecryptorAddresses(const KrStringList& addresses) = 0;
    // size: the number of bytes the input will give (the protected file states it up front).
    virtual void SetInput(const std::shared_ptr<KrInputStream>& input, uint64_t size, const std::u16string& name) = 0;
    // Answers the protected file's name: the input name with every "." turned into "_" and ".wpx"
    // appended; empty for an empty input name (the file is still written) and on any failure.
    virtual std::u16string EncryptToOutputStream(const std::shared_ptr<KrOutputStream>& output) = 0;
};

class KrFileEncryptorImpl : public KrFileEncryptor {
public:
    using Exception = KrEngineException<KrFileEncryptorImpl>;
    using ExceptionRedirectFromKeyServer = KrEngineRedirectException<KrFileEncryptorImpl>;

    KrFileEncryptorImpl();

    void SetUser(const std::shared_ptr<KrUser>& user) override { user_ = user; }
    void SetStore(const std::shared_ptr<KrStored>& store) override { store_ = store; }
    void SetEncryptorAddress(const std::u16string& address) override { encryptorAddress_ = address; }
    void SetDecryptorAddresses(const KrStringList& addresses) override { decryptorAddresses_ = addresses; }
    void SetInput(const std::shared_ptr<KrInputStream>& input, uint64_t size, const std::u16string& name) override
    {
        input_ = input;
        inputSize_ = size;
        inputName_ = name;
    }
    std::u16string EncryptToOutputStream(const std::shared_ptr<KrOutputStream>& output) override;

private:
    std::shared_ptr<KrUser> user_;
    std::shared_ptr<KrStored> store_;
    std::u16string encryptorAddress_;
    KrStringList decryptorAddresses_;
    std::shared_ptr<KrInputStream> input_;
    uint64_t inputSize_ = 0;
    std::u16string inputName_;
    LONG logger_ = 0;
};

// Feeds the input to the writer in 3000-byte pieces, writing every produced byte to the output,
// then the writer's final bytes.
class ToskFileWriter;
void UpdateWriterUntilDone(const std::shared_ptr<KrInputStream>& input, const std::shared_ptr<KrOutputStream>& output,
                           const std::shared_ptr<ToskFileWriter>& writer);

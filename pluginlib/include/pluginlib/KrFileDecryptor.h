// The file decryptor: opens one protected file, in either form the attachment decryptor knows by
// name (KrAttachmentDecryptor.h), over streams for the session's file calls. Browser sign-in is
// the one failure it throws; every other failure is an empty result name, with an error detail
// when the input is no valid protected file.
#pragma once

#include <memory>
#include <string>

#include "platform/core_types.h"
#include "pluginlib/KrEngine.h"

class KrStored;

class KrFileDecryptor {
public:
    using Exception = KrEngineException<KrFileDecryptor>;
    using ExceptionRedirectFromKeyServer = KrEngineRedirectException<KrFileDecryptor>;

    virtual ~KrFileDecryptor() = default;
    virtual void SetUser(const std::shared_ptr<KrUser>& user) = 0;
    virtual void SetStore(const std::shared_ptr<KrStored>& store) = 0;
    virtual void SetInput(const std::shared_ptr<KrInputStream>& input, const std::u16string& name) = 0;
    // Decrypts the input into the output; answers the clear file name (made safe as
    // KrSafeFileName does), empty on any failure and for a name of neither form. A name comes only
    // once the content is known to be what its signer signed; on failure the output may hold
    // bytes that are not, and the caller throws them away. Throws only
    // ExceptionRedirectFromKeyServer.
    virtual std::u16string DecryptToOutputStream(const std::shared_ptr<KrOutputStream>& output) = 0;
    // The person's text for an invalid or damaged protected file once a decryption met one; else
    // empty.
    virtual std::u16string ErrorDetail() = 0;
};

class KrFileDecryptorImpl : public KrFileDecryptor {
public:
    KrFileDecryptorImpl();

    void SetUser(const std::shared_ptr<KrUser>& user) override { user_ = user; }
    void SetStore(const std::shared_ptr<KrStored>& store) override { store_ = store; }
    void SetInput(const std::shared_ptr<KrInputStream>& input, const std::u16string& name) override
    {
        input_ = input;
        inputName_ = name;
    }
    std::u16string DecryptToOutputStream(const std::shared_ptr<KrOutputStream>& output) override;
    std::u16string ErrorDetail() override { return errorDetail_; }

private:
    std::shared_ptr<KrUser> user_;
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<KrInputStream> input_;
    std::u16string inputName_;
    std::u16string errorDetail_;
    LONG logger_ = 0;
};

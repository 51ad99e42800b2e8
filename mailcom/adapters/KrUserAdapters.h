// The engine's prompt interface (KrUser) over a host's IPluginUser. Each adapter passes most
// operations to an inner user (the server's own dialog user) and routes its own set to the host's
// prompt object; a host's answer counts as "yes" only when it is 1, and a failed call leaves the
// preset answer. Adapters live on the thread of their operation and hold no locks.
#pragma once

#include <memory>
#include <string>

#include "mailcom/KrCOM2Lib.h"
#include "pluginlib/KrEngine.h"

// Passes every operation to the inner user; the adapters override what they route elsewhere.
class KrUserForwarding : public KrUser {
public:
    KrUserForwarding(std::shared_ptr<KrUser> inner, IPluginUser* pluginUser);

    void SetParentHwnd(HWND window) override;  // inner, then the host's ParentHwnd
    void SetCaption(const std::u16string& caption) override { inner_->SetCaption(caption); }
    HWND ParentHwnd() override { return inner_->ParentHwnd(); }
    std::u16string IdentityDisplayText(const std::u16string& account, const std::u16string& district) override
    {
        return inner_->IdentityDisplayText(account, district);
    }
    std::u16string Caption() override { return inner_->Caption(); }
    void NotifyNoPolicy() override { inner_->NotifyNoPolicy(); }
    void NotifyInvalidPolicy() override { inner_->NotifyInvalidPolicy(); }
    void NotifyPolicyResetFailed() override { inner_->NotifyPolicyResetFailed(); }
    void NotifyInvalidUserIdentity() override { inner_->NotifyInvalidUserIdentity(); }
    void NotifyExistingUserIdentity() override { inner_->NotifyExistingUserIdentity(); }
    void NotifyDeterminingDistrict() override { inner_->NotifyDeterminingDistrict(); }
    void NotifyRetrievingKeys() override { inner_->NotifyRetrievingKeys(); }
    void NotifyNetworkConnectError() override { inner_->NotifyNetworkConnectError(); }
    std::u16string AttachmentInsecureText() override { return inner_->AttachmentInsecureText(); }
    std::u16string AttachmentVersionTooAdvancedText() override { return inner_->AttachmentVersionTooAdvancedText(); }
    std::u16string NotAuthorizedText(const std::u16string& account, const std::u16string& district) override
    {
        return inner_->NotAuthorizedText(account, district);
    }
    std::u16string DecryptionFailedText() override { return inner_->DecryptionFailedText(); }
    std::u16string InvalidSecureObjectText() override { return inner_->InvalidSecureObjectText(); }
    bool PickIdentityIndex(const KrStringList& texts, int& index) override
    {
        return inner_->PickIdentityIndex(texts, index);
    }
    bool ConfirmPendingEnrollment(const std::u16string& address, const std::u16string& district) override
    {
        return inner_->ConfirmPendingEnrollment(address, district);
    }
    bool RetryKeyServer(const std::u16string& account, const std::u16string& district,
                        const std::u16string& server) override
    {
        return inner_->RetryKeyServer(account, district, server);
    }
    std::u16string AuthenticMessageText(const std::u16string& sender) override
    {
        return inner_->AuthenticMessageText(sender);
    }
    std::u16string FraudulentMessageText(const std::u16string& sender) override
    {
        return inner_->FraudulentMessageText(sender);
    }
    std::u16string UnverifiableMessageText(const std::u16string& sender) override
    {
        return inner_->UnverifiableMessageText(sender);
    }
    void NotifySignatureUnverifiable(const std::u16string& text) override { inner_->NotifySignatureUnverifiable(text); }
    void NotifySignatureFraudulent(const std::u16string& text) override { inner_->NotifySignatureFraudulent(text); }
    std::u16string PickPassword(const std::u16string& previous) override { return inner_->PickPassword(previous); }

protected:
    // The start-up notices of slots 6 to 8, to the host's slots 3 to 5.
    void TellStartup(int hostSlot);
    // The host's questions shared by the start-up, decryption and encryption adapters.
    bool AskPendingEnrollment(const std::u16string& address, const std::u16string& district);
    std::u16string AskDisplayText(int which, const std::u16string& sender);  // 55, 56 or 57
    void TellSignature(bool fraudulent, const std::u16string& text);
    // The identity choice of slots 20 (encryption) and 50 (decryption).
    bool AskIdentityIndex(const KrStringList& texts, int& index, const KrmEncryptionTrack* track,
                          const std::u16string& attachmentName);

    std::shared_ptr<KrUser> inner_;
    platform::com::ComPtr<IPluginUser> pluginUser_;
};

// The adapters of the start-up, decryption and encryption share the signature routing.
class KrUserSignatureRouting : public KrUserForwarding {
public:
    using KrUserForwarding::KrUserForwarding;
    bool ConfirmPendingEnrollment(const std::u16string& address, const std::u16string& district) override
    {
        return AskPendingEnrollment(address, district);
    }
    std::u16string AuthenticMessageText(const std::u16string& sender) override { return AskDisplayText(55, sender); }
    std::u16string FraudulentMessageText(const std::u16string& sender) override { return AskDisplayText(57, sender); }
    std::u16string UnverifiableMessageText(const std::u16string& sender) override { return AskDisplayText(56, sender); }
    void NotifySignatureUnverifiable(const std::u16string& text) override { TellSignature(false, text); }
    void NotifySignatureFraudulent(const std::u16string& text) override { TellSignature(true, text); }
    // The decryption's password prompt (the encryption adapter asks its own).
    std::u16string PickPassword(const std::u16string& previous) override;
};

// Enrolment, identity deletion, token storage and key download of the session.
class KrUserKrCOM2Impl : public KrUserForwarding {
public:
    // The two registered messages are posted to the owner window as enrolment progress (0: none).
    KrUserKrCOM2Impl(UINT determiningDistrictMessage, UINT retrievingKeysMessage, std::shared_ptr<KrUser> inner,
                     IPluginUser* pluginUser);

    void SetParentHwnd(HWND window) override;
    void SetCaption(const std::u16string& caption) override;
    HWND ParentHwnd() override { return parent_; }
    void NotifyNoPolicy() override { TellStartup(3); }
    void NotifyInvalidPolicy() override { TellStartup(4); }
    void NotifyPolicyResetFailed() override { TellStartup(5); }
    void NotifyInvalidUserIdentity() override;
    void NotifyExistingUserIdentity() override;
    void NotifyDeterminingDistrict() override;
    void NotifyRetrievingKeys() override;
    void NotifyNetworkConnectError() override;
    bool RetryKeyServer(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }

    // An error box over the owner window; throws KrUserCancelledException when it cannot be shown.
    virtual void ShowError(const std::u16string& text);
    // A warning box with OK and Cancel: true on OK; throws KrUserCancelledException when it
    // cannot be shown.
    virtual bool Ask(const std::u16string& text);

private:
    HWND parent_;
    std::u16string caption_;
    UINT determiningDistrictMessage_;
    UINT retrievingKeysMessage_;
};

// The policy prompts of the session start.
class KrUserStartupImpl : public KrUserSignatureRouting {
public:
    KrUserStartupImpl(std::shared_ptr<KrUser> inner, IPluginUser* pluginUser);

    void NotifyNoPolicy() override { TellStartup(3); }
    void NotifyInvalidPolicy() override { TellStartup(4); }
    void NotifyPolicyResetFailed() override { TellStartup(5); }
    bool RetryKeyServer(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
};

// The prompts of one decryption.
class KrUserDecryptMsgImpl : public KrUserSignatureRouting {
public:
    KrUserDecryptMsgImpl(std::shared_ptr<KrUser> inner, IPluginUser* pluginUser);

    bool PickIdentityIndex(const KrStringList& texts, int& index) override;
    bool RetryKeyServer(const std::u16string& account, const std::u16string& district,
                        const std::u16string& server) override;
    // Asks the host's IPluginUser1 when it has one; true without asking otherwise.
    bool ConfirmSelectedIdentity(const std::u16string& address, const std::u16string& domain) override;

private:
    platform::com::ComPtr<IPluginUser1> pluginUser1_;
};

// The prompts of one encryption, carrying the encryptor's current track and attachment.
class KrUserEncryptMsgImpl : public KrUserSignatureRouting {
public:
    KrUserEncryptMsgImpl(std::shared_ptr<KrUser> inner, IPluginUser* pluginUser);

    void SetCurrentTrack(KrmEncryptionTrack track) { track_ = track; }
    void SetCurrentAttachmentName(const std::u16string& name) { attachmentName_ = name; }

    bool PickIdentityIndex(const KrStringList& texts, int& index) override;
    bool RetryKeyServer(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
    std::u16string PickPassword(const std::u16string& previous) override;

private:
    KrmEncryptionTrack track_ = krmEncryptionTrackSecure;
    std::u16string attachmentName_ = u"Unknown Attachment";
};

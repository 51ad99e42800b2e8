// A person who is never asked: the user object that the document server gives the identity
// manager on its background threads. It only carries the owner window; every prompt gets a fixed
// answer at once (no, nothing, zero or "NOT IMPLEMENTED"), so identity work on those threads never
// blocks on a question and never shows anything.
#pragma once

#include <string>

#include "pluginlib/KrEngine.h"

class KrUserHwndImpl : public KrUser {
public:
    explicit KrUserHwndImpl(HWND window) noexcept : window_(window) {}

    void SetParentHwnd(HWND window) override { window_ = window; }
    void SetCaption(const std::u16string&) override {}
    HWND ParentHwnd() override { return window_; }
    std::u16string IdentityDisplayText(const std::u16string&, const std::u16string&) override { return kNone; }
    std::u16string Caption() override { return kNone; }
    void NotifyNoPolicy() override {}
    void NotifyInvalidPolicy() override {}
    void NotifyPolicyResetFailed() override {}
    void NotifyInvalidUserIdentity() override {}
    void NotifyExistingUserIdentity() override {}
    void NotifyDeterminingDistrict() override {}
    void NotifyRetrievingKeys() override {}
    void NotifyNetworkConnectError() override {}
    std::u16string AttachmentInsecureText() override { return kNone; }
    std::u16string AttachmentVersionTooAdvancedText() override { return kNone; }
    std::u16string NotAuthorizedText(const std::u16string&, const std::u16string&) override { return kNone; }
    std::u16string DecryptionFailedText() override { return kNone; }
    std::u16string InvalidSecureObjectText() override { return kNone; }
    bool PickIdentityIndex(const KrStringList&, int& index) override
    {
        index = -1;
        return false;
    }
    bool ConfirmPendingEnrollment(const std::u16string&, const std::u16string&) override { return false; }
    bool RetryKeyServer(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
    std::u16string AuthenticMessageText(const std::u16string&) override { return kNone; }
    std::u16string FraudulentMessageText(const std::u16string&) override { return kNone; }
    std::u16string UnverifiableMessageText(const std::u16string&) override { return kNone; }
    void NotifySignatureUnverifiable(const std::u16string&) override {}
    void NotifySignatureFraudulent(const std::u16string&) override {}
    // ConfirmSelectedIdentity keeps KrUser's own answer (true).
    std::u16string PickPassword(const std::u16string&) override { return kNone; }

    static constexpr char16_t kNone[] = u"NOT IMPLEMENTED";

private:
    HWND window_;
};

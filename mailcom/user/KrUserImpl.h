// The server's own answers to the engine's questions for the session's start-up: plain message
// boxes and two small dialogs, every text and both templates taken from a resource library that
// the object loads as data. The library stands in front of the server's own texts and templates:
// one that cannot be loaded is told once, at the first text or dialog it would have given, and the
// server's own are shown instead, so that no text is left blank (an empty path asks for the
// server's own, untold).
#pragma once

#include <string>

#include "platform/core_library.h"
#include "pluginlib/KrEngine.h"

class KrUserImpl : public KrUser {
public:
    explicit KrUserImpl(std::u16string libraryPath);
    ~KrUserImpl() override;
    KrUserImpl(const KrUserImpl&) = delete;
    KrUserImpl& operator=(const KrUserImpl&) = delete;

    void SetParentHwnd(HWND window) override { parent_ = window; }
    void SetCaption(const std::u16string& caption) override { caption_ = caption; }
    HWND ParentHwnd() override { return parent_; }
    std::u16string IdentityDisplayText(const std::u16string& account, const std::u16string& district) override;
    std::u16string Caption() override;
    void NotifyNoPolicy() override;
    void NotifyInvalidPolicy() override;
    void NotifyPolicyResetFailed() override;
    void NotifyInvalidUserIdentity() override;
    void NotifyExistingUserIdentity() override;
    void NotifyDeterminingDistrict() override {}
    void NotifyRetrievingKeys() override {}
    void NotifyNetworkConnectError() override;
    std::u16string AttachmentInsecureText() override;
    std::u16string AttachmentVersionTooAdvancedText() override;
    std::u16string NotAuthorizedText(const std::u16string& account, const std::u16string& district) override;
    std::u16string DecryptionFailedText() override;
    std::u16string InvalidSecureObjectText() override;
    bool PickIdentityIndex(const KrStringList& texts, int& index) override;
    bool ConfirmPendingEnrollment(const std::u16string& address, const std::u16string& district) override;
    bool RetryKeyServer(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
    std::u16string AuthenticMessageText(const std::u16string& sender) override;
    std::u16string FraudulentMessageText(const std::u16string& sender) override;
    std::u16string UnverifiableMessageText(const std::u16string& sender) override;
    void NotifySignatureUnverifiable(const std::u16string& text) override;
    void NotifySignatureFraudulent(const std::u16string& text) override;
    std::u16string PickPassword(const std::u16string& previous) override;

    // An error box owned by the parent window; throws KrUserCancelledException when it cannot be
    // shown.
    void ShowError(const std::u16string& text);
    int ShowMessageBox(HWND owner, const std::u16string& text, UINT style);

    DWORD LoadError() const { return loadError_; }
    HMODULE Library() const { return library_; }

private:
    // Text `id` (the library's, else the server's own) with %1, %2... replaced.
    std::u16string Format(UINT id, std::initializer_list<std::u16string> inserts = {});
    // The instance whose template `id` a dialog runs from: the library's, else the server's own.
    HINSTANCE DialogSource(UINT id);
    // Once, a library that did not load is told in a box naming it and why.
    void TellMissingLibrary();

    std::u16string libraryPath_;
    HMODULE library_ = nullptr;
    DWORD loadError_ = 0;
    bool registered_ = false;
    bool missingTold_ = false;
    HWND parent_ = nullptr;
    std::u16string caption_;
};

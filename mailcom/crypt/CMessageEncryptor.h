// The COM face of the message encryptor: decides for each outgoing message whether it leaves
// protected, in the clear (with or without a marker header) or not at all, runs the secure track
// behind its progress dialog, offers protected attachments of a clear send for decryption, and
// keeps what the last protected send found out (marker headers, signer district, brand).
#pragma once

#include <memory>

#include "crypt/ClassLog.h"
#include "crypt/SecureTrack.h"
#include "mailcom/KrCOM2Lib.h"

class KrStored;

class CMessageEncryptor final : public platform::com::Object<CMessageEncryptor, IMessageEncryptor, IMessageEncryptor1> {
    PLATFORM_DISPATCH_FROM_TABLE(CMessageEncryptor, Members())

public:
    CMessageEncryptor();

    // What the session gives the object before handing it out.
    void SetSession(std::shared_ptr<KrUser> user, std::shared_ptr<KrStored> store, std::u16string componentId)
    {
        pluginUserObject_ = std::move(user);
        store_ = std::move(store);
        componentId_ = std::move(componentId);
    }

    STDMETHODIMP get_EncryptionResult(LONGLONG hwnd, IUnknown* composedMessage, IUnknown* temporaryMessage,
                                      LONG insecure, tagEncryptionResult* result) override;
    STDMETHODIMP get_PluginUser(IUnknown** user) override;
    STDMETHODIMP put_PluginUser(IUnknown* user) override;
    STDMETHODIMP put_BccSupportEnabled(LONG enabled) override;
    STDMETHODIMP get_BCCSupportXHeaderName(BSTR* name) override;
    STDMETHODIMP get_BCCSupportXHeaderValue(BSTR* value) override;
    STDMETHODIMP get_SignerDistrict(BSTR* district) override;
    STDMETHODIMP put_FlagSecureEnabled(ULONG enabled) override;
    STDMETHODIMP get_FlagSecureXHeaderName(BSTR* name) override;
    STDMETHODIMP get_FlagSecureXHeaderValue(BSTR* value) override;
    STDMETHODIMP GetBrandInfoFromQLN(BSTR* brand, BSTR* district, BSTR* locale) override;
    STDMETHODIMP GetBrandInfoFromPolicy(BSTR* brand, BSTR* locale) override;
    STDMETHODIMP put_SafeListUser(IUnknown* user) override;
    STDMETHODIMP GetBrandInfo(BSTR* brand, BSTR* locale, BSTR* charset) override;
    STDMETHODIMP put_SMIMESignEncryptUI(IUnknown* user) override;
    STDMETHODIMP SetMessageFormat(tagSecureMessageFormat format) override;

    tagSecureMessageFormat MessageFormat() const { return format_; }

private:
    static const platform::com::DispatchTable<CMessageEncryptor>& Members();
    tagEncryptionResult Encrypt(HWND window, IComposedMessage* composed, IUnknown* temporaryMessage, bool insecure);
    KrmEncryptionTrack ProtectedAttachmentPass(IComposedMessage* composed, KrmEncryptionTrack track,
                                               IPluginUser* prompts, const std::shared_ptr<KrUserEncryptMsgImpl>& user);
    bool SafeListAllows(IComposedMessage* composed);
    bool RulesAskForEncryption(IComposedMessage* composed);

    std::shared_ptr<KrUser> pluginUserObject_;
    std::shared_ptr<KrStored> store_;
    platform::com::ComPtr<IPluginUser> pluginUser_;
    platform::com::ComPtr<ISafeListUI> safeListUser_;
    platform::com::ComPtr<ISMIMESignEncryptUI> smimeUser_;
    bool flagSecure_ = false;
    std::u16string flagName_ = krcom2::kDefaultMarkerName;
    std::u16string flagValue_ = krcom2::kDefaultMarkerValue;
    bool blindCopy_ = false;
    std::u16string bccName_ = krcom2::kDefaultMarkerName;
    std::u16string bccValue_ = krcom2::kDefaultMarkerValue;
    std::u16string signerDistrict_;
    std::u16string componentId_;
    krcom2::BrandRecord policyBrand_;
    krcom2::BrandRecord messageBrand_;
    tagSecureMessageFormat format_ = SECUREMSGFORMAT_HTML;
    krcom2::ClassLog log_{"KrCOM2.CMessageEncryptor"};
};

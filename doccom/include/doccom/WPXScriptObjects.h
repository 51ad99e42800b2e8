// The scriptable protected-file objects of the document server: CLEARFromWPX turns a protected
// file into its clear content, and hands out CLEARFromWPXAccessList (the candidate identities of
// the file) when the caller must choose whom to decrypt as. Each runs its one operation on the
// caller's thread when the run state that names its end is put, and reports through its state and
// error properties; no window is shown.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "doccom/KrCOM3Lib.h"

class ToskIdentity;

enum CLEARFromWPXRunState {
    cfwpxAccepting = 0,
    cfwpxDecrypting = 1,
    cfwpxDecryptBlockedBasicAuthProxy = 2,
    cfwpxDecryptBlockedNTLMAuthProxy = 3,
    cfwpxDecryptBlockedNTLMAuth = 4,
    cfwpxDecryptDone = 5,
    cfwpxDecryptError = 6,
    cfwpxDecryptCancel = 7,
};

enum CLEARFromWPXError {
    cfwpxErrNone = 0,
    cfwpxErrGeneral = 1,
    cfwpxErrUnexpected = 2,
    cfwpxErrSourceUnreadable = 3,
    cfwpxErrSourceNotWPX = 4,
    cfwpxErrSourceIsMalformed = 5,
    cfwpxErrNeedIdentityChoice = 6,
    cfwpxErrInvalidStorage = 7,
    cfwpxErrStorageRequiresKey = 8,
    cfwpxErrPolicyNotAvailable = 9,
    cfwpxErrServerRefusesIdentity = 10,
    cfwpxErrServerNotResponding = 11,
    cfwpxErrServerRequiresPassword = 12,
    cfwpxErrServerRequiresToken = 13,
    cfwpxErrSinkUnwritable = 14,
};

struct ICLEARFromWPX : IDispatch {
    STDMETHOD(put_IBEStorageDisp)(IDispatch* newVal) PURE;
    STDMETHOD(put_WPXSourceStream)(IStream* newVal) PURE;
    STDMETHOD(put_CLEARSinkStream)(IStream* newVal) PURE;
    STDMETHOD(get_CLEARFromWPXAccessListDisp)(IDispatch** pVal) PURE;
    STDMETHOD(put_CLEARFromWPXAccessListChoice)(LONG newVal) PURE;
    STDMETHOD(get_RunState)(CLEARFromWPXRunState* pVal) PURE;
    STDMETHOD(put_RunState)(CLEARFromWPXRunState newVal) PURE;
    STDMETHOD(get_ErrorCode)(CLEARFromWPXError* pVal) PURE;
    STDMETHOD(get_ErrorURL)(BSTR* pVal) PURE;
    STDMETHOD(get_BlockEmail)(BSTR* pVal) PURE;
    STDMETHOD(get_ErrorEmail)(BSTR* pVal) PURE;
    STDMETHOD(get_CLEARFilename)(BSTR* pVal) PURE;
    STDMETHOD(SetCredentials)(BSTR UserName, BSTR Password) PURE;

protected:
    ~ICLEARFromWPX() = default;
};
PLATFORM_DEFINE_IID(ICLEARFromWPX, IDispatch, "{D8A0EEFC-4735-4C7E-86CD-19BDAAEE9973}");

struct ICLEARFromWPXAccessList : IDispatch {
    STDMETHOD(get_IBEIdentityCount)(LONG* pVal) PURE;
    STDMETHOD(get_IBEIdentityItem)(LONG Index, IDispatch** pVal) PURE;
    STDMETHOD(get_AutoPickerChoice)(LONG* pVal) PURE;

protected:
    ~ICLEARFromWPXAccessList() = default;
};
PLATFORM_DEFINE_IID(ICLEARFromWPXAccessList, IDispatch, "{8548D743-5D9A-401D-9662-B01A91D0E24E}");

using ToskIdentityVector = std::vector<std::shared_ptr<ToskIdentity>>;

// The candidates of a protected file and the automatic picker's choice, filled once.
class CCLEARFromWPXAccessList final : public platform::com::Object<CCLEARFromWPXAccessList, ICLEARFromWPXAccessList> {
    PLATFORM_DISPATCH_FROM_TABLE(CCLEARFromWPXAccessList, Members())

public:
    explicit CCLEARFromWPXAccessList(platform::com::ServerModule* module = nullptr);
    void Fill(ToskIdentityVector candidates, LONG autoChoice);

    STDMETHODIMP get_IBEIdentityCount(LONG* pVal) override;
    STDMETHODIMP get_IBEIdentityItem(LONG Index, IDispatch** pVal) override;
    STDMETHODIMP get_AutoPickerChoice(LONG* pVal) override;

private:
    static const platform::com::DispatchTable<CCLEARFromWPXAccessList>& Members();

    ToskIdentityVector candidates_;
    LONG autoChoice_ = -1;
};

// Decrypts a protected file from one stream into another. A failed run sets the sink back to the
// size it had when the run began (a sink that cannot shrink keeps what was written, which was
// never verified). The key-server password is wiped when the run ends and when the object goes.
class CCLEARFromWPX final : public platform::com::Object<CCLEARFromWPX, ICLEARFromWPX> {
    PLATFORM_DISPATCH_FROM_TABLE(CCLEARFromWPX, Members())

public:
    explicit CCLEARFromWPX(platform::com::ServerModule* module = nullptr);
    ~CCLEARFromWPX() override;

    STDMETHODIMP put_IBEStorageDisp(IDispatch* newVal) override;
    STDMETHODIMP put_WPXSourceStream(IStream* newVal) override;
    STDMETHODIMP put_CLEARSinkStream(IStream* newVal) override;
    STDMETHODIMP get_CLEARFromWPXAccessListDisp(IDispatch** pVal) override;
    STDMETHODIMP put_CLEARFromWPXAccessListChoice(LONG newVal) override;
    STDMETHODIMP get_RunState(CLEARFromWPXRunState* pVal) override;
    STDMETHODIMP put_RunState(CLEARFromWPXRunState newVal) override;
    STDMETHODIMP get_ErrorCode(CLEARFromWPXError* pVal) override;
    STDMETHODIMP get_ErrorURL(BSTR* pVal) override;
    STDMETHODIMP get_BlockEmail(BSTR* pVal) override;
    STDMETHODIMP get_ErrorEmail(BSTR* pVal) override;
    STDMETHODIMP get_CLEARFilename(BSTR* pVal) override;
    STDMETHODIMP SetCredentials(BSTR UserName, BSTR Password) override;

private:
    static const platform::com::DispatchTable<CCLEARFromWPX>& Members();

    void Decrypt();
    std::u16string ChosenIdentityEmail() const;
    void WipePassword();

    CLEARFromWPXRunState state_ = cfwpxAccepting;
    CLEARFromWPXError error_ = cfwpxErrNone;
    std::u16string errorUrl_;
    LONG choice_ = -1;
    platform::com::ComPtr<IStream> source_;
    platform::com::ComPtr<IStream> sink_;
    platform::com::ComPtr<IIBEStorage> storage_;
    std::u16string userName_, password_;
    ToskIdentityVector candidates_;
    LONG autoChoice_ = -1;
    std::u16string clearFilename_;
};

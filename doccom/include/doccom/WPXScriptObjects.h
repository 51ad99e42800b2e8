// The scriptable protected-file objects of the document server: CLEARFromWPX turns a protected
// file into its clear content, and hands out CLEARFromWPXAccessList (the candidate identities of
// the file) when the caller must choose whom to decrypt as; WPXEncryptAccessListConstructor
// validates a sender and recipients against the key servers into a WPXEncryptAccessList, which
// WPXFromCLEAR protects a clear stream for. Each runs its one operation on the caller's thread when
// the run state that names its end is put, and reports through its state and error properties;
// no window is shown except the HTTP provider's prompts.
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

// ---------------------------------------------------------------------------------------------
// Encryption
// ---------------------------------------------------------------------------------------------
enum WPXEncryptAccessListConstructorRunState {
    ealcAccepting = 0,
    ealcValidating = 1,
    ealcValidated = 2,
    ealcValidationDidCancel = 3,
    ealcValidationDidError = 4,
};

enum WPXEncryptAccessListConstructorError {
    ealcErrNone = 0,
    ealcErrGeneral = 1,
    ealcErrUnexpected = 2,
    ealcErrInvalidPolicy = 3,
    ealcErrInvalidStorage = 4,
    ealcErrStorageLocked = 5,
    ealcErrNoEncryptorEmailAddress = 6,
    ealcErrInvalidEmailAddress = 7,
    ealcErrNoDistrictForEmailAddress = 8,
    ealcErrOfflineNetwork = 9,
    ealcErrNoResponseFromParameterServer = 10,
    ealcErrNoResponseFromKeyServer = 11,
    ealcErrKeyServerRejectedEmailAddress = 12,
    ealcErrKeyServerRequiresPassword = 13,
    ealcErrKeyServerRefusedPassword = 14,
    ealcErrKeyServerRequiresToken = 15,
};

enum WPXFromCLEARRunState {
    wpxfcAccepting = 0,
    wpxfcEncrypting = 1,
    wpxfcEncryptDone = 2,
    wpxfcEncryptError = 3,
    wpxfcEncryptCancel = 4,
};

enum WPXFromCLEARError {
    wpxfcErrNone = 0,
    wpxfcErrGeneral = 1,
    wpxfcErrUnexpected = 2,
    wpxfcErrInvalidWPXStream = 3,
    wpxfcErrInvalidCLEARStream = 4,
    wpxfcErrInvalidAccessList = 5,
    wpxfcErrInvalidStorage = 6,
    wpxfcErrInvalidPolicy = 7,
    wpxfcErrKeyServerRequiresPassword = 8,
};

struct IWPXEncryptAccessList : IDispatch {
    STDMETHOD(GetEncryptorIdentity)(IDispatch** IBEIdentity) PURE;
    STDMETHOD(GetDecryptorCount)(LONG* DecryptorCount) PURE;
    STDMETHOD(GetDecryptorIdentity)(LONG Index, IDispatch** IBEIdentity) PURE;

protected:
    ~IWPXEncryptAccessList() = default;
};
PLATFORM_DEFINE_IID(IWPXEncryptAccessList, IDispatch, "{95BCCFB7-BAEE-429F-BEFD-520BBAB856A9}");

struct IWPXEncryptAccessListConstructor : IDispatch {
    STDMETHOD(SetParentHwnd)(LONGLONG ParentHwnd) PURE;
    STDMETHOD(SetIBEStorage)(IDispatch* IBEStorage) PURE;
    STDMETHOD(SetEncryptorEmail)(BSTR Email) PURE;
    STDMETHOD(AddDecryptorEmail)(BSTR Email) PURE;
    STDMETHOD(GetRunState)(WPXEncryptAccessListConstructorRunState* RunState) PURE;
    STDMETHOD(SetRunState)(WPXEncryptAccessListConstructorRunState RunState) PURE;
    STDMETHOD(GetValidatedWPXEncryptAccessList)(IDispatch** EncryptAccessList) PURE;
    STDMETHOD(GetValidationError)(WPXEncryptAccessListConstructorError* ErrorCode) PURE;
    STDMETHOD(GetErrorEmail)(BSTR* Email) PURE;
    STDMETHOD(GetErrorURL)(BSTR* URL) PURE;
    STDMETHOD(put_AuthUserName)(BSTR newVal) PURE;
    STDMETHOD(put_AuthPassword)(BSTR newVal) PURE;

protected:
    ~IWPXEncryptAccessListConstructor() = default;
};
PLATFORM_DEFINE_IID(IWPXEncryptAccessListConstructor, IDispatch, "{680F1358-20A6-4A33-97DD-5C4AC298F06D}");

struct IWPXFromCLEAR : IDispatch {
    STDMETHOD(put_IBEStorage)(IDispatch* newVal) PURE;
    STDMETHOD(put_WPXStream)(IStream* newVal) PURE;
    STDMETHOD(put_CLEARStream)(IStream* newVal) PURE;
    STDMETHOD(put_WPXEncryptAccessList)(IDispatch* newVal) PURE;
    STDMETHOD(get_RunState)(WPXFromCLEARRunState* pVal) PURE;
    STDMETHOD(put_RunState)(WPXFromCLEARRunState newVal) PURE;
    STDMETHOD(get_Error)(WPXFromCLEARError* pVal) PURE;
    STDMETHOD(put_CLEARFilename)(BSTR newVal) PURE;
    STDMETHOD(get_WPXFilename)(BSTR* pVal) PURE;
    STDMETHOD(put_ParentHwnd)(LONGLONG newVal) PURE;
    STDMETHOD(put_AuthUserName)(BSTR newVal) PURE;
    STDMETHOD(put_AuthPassword)(BSTR newVal) PURE;

protected:
    ~IWPXFromCLEAR() = default;
};
PLATFORM_DEFINE_IID(IWPXFromCLEAR, IDispatch, "{B8C991FB-5F44-4529-8D89-DC1609B7E772}");

// A validated access list: the encryptor and the decryptors, filled once.
class CWPXEncryptAccessList final : public platform::com::Object<CWPXEncryptAccessList, IWPXEncryptAccessList> {
    PLATFORM_DISPATCH_FROM_TABLE(CWPXEncryptAccessList, Members())

public:
    explicit CWPXEncryptAccessList(platform::com::ServerModule* module = nullptr);
    void Fill(std::shared_ptr<ToskIdentity> encryptor, ToskIdentityVector decryptors);

    STDMETHODIMP GetEncryptorIdentity(IDispatch** IBEIdentity) override;
    STDMETHODIMP GetDecryptorCount(LONG* DecryptorCount) override;
    STDMETHODIMP GetDecryptorIdentity(LONG Index, IDispatch** IBEIdentity) override;

private:
    static const platform::com::DispatchTable<CWPXEncryptAccessList>& Members();

    std::shared_ptr<ToskIdentity> encryptor_;
    ToskIdentityVector decryptors_;
};

// Validates the encryptor and the decryptors' addresses against their districts (the encryptor's
// key made local) once, on the caller's thread; the password is wiped when the validation ends and
// when the object goes.
class CWPXEncryptAccessListConstructor final
    : public platform::com::Object<CWPXEncryptAccessListConstructor, IWPXEncryptAccessListConstructor> {
    PLATFORM_DISPATCH_FROM_TABLE(CWPXEncryptAccessListConstructor, Members())

public:
    explicit CWPXEncryptAccessListConstructor(platform::com::ServerModule* module = nullptr);
    ~CWPXEncryptAccessListConstructor() override;

    STDMETHODIMP SetParentHwnd(LONGLONG ParentHwnd) override;
    STDMETHODIMP SetIBEStorage(IDispatch* IBEStorage) override;
    STDMETHODIMP SetEncryptorEmail(BSTR Email) override;
    STDMETHODIMP AddDecryptorEmail(BSTR Email) override;
    STDMETHODIMP GetRunState(WPXEncryptAccessListConstructorRunState* RunState) override;
    STDMETHODIMP SetRunState(WPXEncryptAccessListConstructorRunState RunState) override;
    STDMETHODIMP GetValidatedWPXEncryptAccessList(IDispatch** EncryptAccessList) override;
    STDMETHODIMP GetValidationError(WPXEncryptAccessListConstructorError* ErrorCode) override;
    STDMETHODIMP GetErrorEmail(BSTR* Email) override;
    STDMETHODIMP GetErrorURL(BSTR* URL) override;
    STDMETHODIMP put_AuthUserName(BSTR newVal) override;
    STDMETHODIMP put_AuthPassword(BSTR newVal) override;

private:
    static const platform::com::DispatchTable<CWPXEncryptAccessListConstructor>& Members();

    void Validate();
    void WipePassword();

    WPXEncryptAccessListConstructorRunState state_ = ealcAccepting;
    WPXEncryptAccessListConstructorError error_ = ealcErrNone;
    std::u16string errorUrl_, errorEmail_;
    ToskIdentityVector decryptors_;
    std::shared_ptr<ToskIdentity> encryptor_;
    HWND parent_ = nullptr;
    platform::com::ComPtr<IIBEStorage> storage_;
    std::u16string encryptorEmail_;
    std::vector<std::u16string> decryptorEmails_;
    std::string userName_, password_;
};

// Writes a protected file of a clear stream for a validated access list once per reset. The clear
// stream's size is 64-bit; one the format cannot hold (above 4 GiB - 1) fails unwritten. The
// password is wiped when a run ends and when the object goes (credentials put after a failed run
// are kept by the reset for the next).
class CWPXFromCLEAR final : public platform::com::Object<CWPXFromCLEAR, IWPXFromCLEAR> {
    PLATFORM_DISPATCH_FROM_TABLE(CWPXFromCLEAR, Members())

public:
    explicit CWPXFromCLEAR(platform::com::ServerModule* module = nullptr);
    ~CWPXFromCLEAR() override;

    STDMETHODIMP put_IBEStorage(IDispatch* newVal) override;
    STDMETHODIMP put_WPXStream(IStream* newVal) override;
    STDMETHODIMP put_CLEARStream(IStream* newVal) override;
    STDMETHODIMP put_WPXEncryptAccessList(IDispatch* newVal) override;
    STDMETHODIMP get_RunState(WPXFromCLEARRunState* pVal) override;
    STDMETHODIMP put_RunState(WPXFromCLEARRunState newVal) override;
    STDMETHODIMP get_Error(WPXFromCLEARError* pVal) override;
    STDMETHODIMP put_CLEARFilename(BSTR newVal) override;
    STDMETHODIMP get_WPXFilename(BSTR* pVal) override;
    STDMETHODIMP put_ParentHwnd(LONGLONG newVal) override;
    STDMETHODIMP put_AuthUserName(BSTR newVal) override;
    STDMETHODIMP put_AuthPassword(BSTR newVal) override;

private:
    static const platform::com::DispatchTable<CWPXFromCLEAR>& Members();

    void Encrypt();
    void WipePassword();

    WPXFromCLEARRunState state_ = wpxfcAccepting;
    WPXFromCLEARError error_ = wpxfcErrNone;
    platform::com::ComPtr<IIBEStorage> storage_;
    platform::com::ComPtr<IStream> wpx_;
    platform::com::ComPtr<IStream> clear_;
    platform::com::Bstr clearFilename_;
    platform::com::ComPtr<IWPXEncryptAccessList> list_;
    HWND parent_ = nullptr;
    platform::com::Bstr userName_, password_;
    platform::com::Bstr wpxFilename_;
};

// The document COM server's type library (KrCOM3Lib): the identifiers of its 22 classes, and the
// interfaces and enumerations of its identity and key-storage family. Slot order is binding:
// scripts and the Office add-in call these interfaces through their vtables. The Office-document
// interfaces are declared beside their objects.
#pragma once

#include "platform/com.h"
#include "platform/com_dispatch.h"
#include "platform/com_variant.h"

// ---------------------------------------------------------------------------------------------
// Enumerations (32-bit, counted from 0)
// ---------------------------------------------------------------------------------------------
enum IBEIdentityRequestState {
    // Explicit numbers pin the values that callers outside this library receive through
    // get_ReadyState and BeginCurrentWeekRequest, so a new state goes after irsDone. The order is
    // no ranking: a test such as state >= irsFailedNeedURL takes in 4 and 5 but also irsDone (6),
    // so compare for equality.
    irsNeedParameters = 0,
    irsIdle = 1,
    irsBusy = 2,
    irsCancelled = 3,
    irsFailedNeedURL = 4,
    irsFailed = 5,
    irsDone = 6,
};

// Unscoped, so its enumerators land in the global namespace, where the err prefix keeps them
// apart. These values are no HRESULTs: errGeneral (1) has the value of S_FALSE and would pass
// SUCCEEDED, so hand them out only through get_ErrorCode.
enum ErrorCode {
    errNone = 0,
    errGeneral = 1,
    errUnexpected = 2,
    errCancelled = 3,
    errDistrictRequiresPassword = 4,
    errDistrictRequiresToken = 5,
    errNoClientPolicy = 6,
    errInvalidClientPolicy = 7,
};

// ---------------------------------------------------------------------------------------------
// Identity family
// ---------------------------------------------------------------------------------------------
struct IIBEIdentity : IDispatch {
    // Slots count from 0: IUnknown takes 0 to 2 and IDispatch 3 to 6, so this getter is slot 7 and
    // put_RawEncoding, the last, is 17. By the COM rules the caller frees a BSTR it gets from a
    // getter, while one given to a setter stays the caller's and must be copied to be kept.
    STDMETHOD(get_EmailAddress)(BSTR* pVal) PURE;
    STDMETHOD(put_EmailAddress)(BSTR newVal) PURE;
    STDMETHOD(get_DistrictDomain)(BSTR* pVal) PURE;
    STDMETHOD(put_DistrictDomain)(BSTR newVal) PURE;
    STDMETHOD(get_DistrictName)(BSTR* pVal) PURE;
    STDMETHOD(put_DistrictName)(BSTR newVal) PURE;
    STDMETHOD(get_Encoding)(BSTR* pVal) PURE;
    STDMETHOD(put_Encoding)(BSTR newVal) PURE;
    // Read-only, as no setter follows. It is slot 15 here but slot 23 in IIBEStorage, so the
    // shared name does not make the two interfaces interchangeable.
    STDMETHOD(get_Id)(LONG* pVal) PURE;
    STDMETHOD(get_RawEncoding)(VARIANT* pVal) PURE;
    // The VARIANT comes by value, which copies the structure but not the data it points to. The
    // caller still clears it, so an implementation needs its own copy to keep the contents.
    STDMETHOD(put_RawEncoding)(VARIANT newVal) PURE;

protected:
    // Protected, so no one can delete an object through this interface; its life ends through
    // Release. Not virtual, because a virtual destructor would add entries to the vtable and break
    // the binding slot order.
    ~IIBEIdentity() = default;
};
PLATFORM_DEFINE_IID(IIBEIdentity, IDispatch, "{8E1AB490-F5A6-4CED-87D4-ED015EBA12C0}");

struct IIBEIdentityRequest : IDispatch {
    // Objects travel as plain IDispatch, which automation clients can hold; C++ callers use
    // QueryInterface to reach a specific interface. The returned pointer carries a reference that
    // the caller must release.
    STDMETHOD(get_IBEStorageDisp)(IDispatch** pVal) PURE;
    STDMETHOD(put_IBEStorageDisp)(IDispatch* newVal) PURE;
    STDMETHOD(get_ReadyState)(IBEIdentityRequestState* pVal) PURE;
    // Reports the state through its last argument, in the same type as get_ReadyState, so a caller
    // can act on it without a second call.
    STDMETHOD(BeginCurrentWeekRequest)
    (BSTR EmailAddress, VARIANT_BOOL UseLocalDistrict, IBEIdentityRequestState* ReadyState) PURE;
    STDMETHOD(EndRequest)(IDispatch** IBEIdentityDisp) PURE;
    // A window handle is no automation type, so it crosses as a 64-bit integer, wide enough for a
    // pointer-sized handle in 32-bit and 64-bit processes alike.
    STDMETHOD(get_ParentHWNDForAuthDialogs)(LONGLONG* pVal) PURE;
    STDMETHOD(put_ParentHWNDForAuthDialogs)(LONGLONG newVal) PURE;
    STDMETHOD(get_RequestRedirectURL)(BSTR* pVal) PURE;
    STDMETHOD(ResetRequest)() PURE;
    STDMETHOD(SetCredentials)(BSTR UserName, BSTR Password) PURE;
    STDMETHOD(get_ErrorCode)(ErrorCode* pVal) PURE;

protected:
    ~IIBEIdentityRequest() = default;
};
PLATFORM_DEFINE_IID(IIBEIdentityRequest, IDispatch, "{7C2B42FF-2CDE-4C25-AA68-4BF3DC04A389}");

// ---------------------------------------------------------------------------------------------
// Key-storage family
// ---------------------------------------------------------------------------------------------
struct IIBEStorage : IDispatch {
    STDMETHOD(get_HasPasswordLock)(VARIANT_BOOL* pVal) PURE;
    // The outcome comes in two parts, the HRESULT and Changed, so a caller looks at both.
    // VARIANT_TRUE is -1, not 1: compare with VARIANT_FALSE rather than with 1.
    STDMETHOD(ChangePasswordLock)(BSTR OldPassword, BSTR NewPassword, VARIANT_BOOL* Changed) PURE;
    STDMETHOD(get_HasPasswordKey)(VARIANT_BOOL* pVal) PURE;
    STDMETHOD(SetPasswordKey)(BSTR Password, VARIANT_BOOL* PasswordSet) PURE;
    STDMETHOD(CreateIBEEnrollment)
    (BSTR EmailAddress, BSTR DistrictName, BSTR DistrictParameters, IDispatch** NewEnrollment) PURE;
    STDMETHOD(SetPrimaryEnrollment)(IDispatch* NewPrimaryEnrollment) PURE;
    STDMETHOD(get_PrimaryEmailAddress)(BSTR* pVal) PURE;
    STDMETHOD(put_PrimaryEmailAddress)(BSTR newVal) PURE;
    // A property with an argument: the address selects the value, and the result pointer comes
    // last.
    STDMETHOD(get_HaveCurrentWeekDecryptKeyForLocalEmailAddress)(BSTR EmailAddress, VARIANT_BOOL* pVal) PURE;
    STDMETHOD(get_LocalDomain)(BSTR* pVal) PURE;
    STDMETHOD(put_LocalDomain)(BSTR newVal) PURE;
    STDMETHOD(get_StoredIBEDistrictWithParamsForEmailAddress)
    (BSTR EmailAddress, VARIANT_BOOL UseLocalDomain, IDispatch** pVal) PURE;
    // Takes the same two selecting arguments as its getter, with the new value last, where
    // automation expects it for a property put. The object passed in is borrowed: an
    // implementation that keeps it must add its own reference.
    STDMETHOD(put_StoredIBEDistrictWithParamsForEmailAddress)
    (BSTR EmailAddress, VARIANT_BOOL UseLocalDomain, IDispatch* newVal) PURE;
    STDMETHOD(get_CurrentWeekIBEIdentityForEmailAddress)
    (BSTR EmailAddress, VARIANT_BOOL UseLocalDistrict, IDispatch** pVal) PURE;
    STDMETHOD(put_CurrentWeekIBEIdentityForEmailAddress)
    (BSTR EmailAddress, VARIANT_BOOL UseLocalDistrict, IDispatch* newVal) PURE;
    STDMETHOD(HasStoredIBEDistrictWithParamsForIBEIdentity)(IDispatch* IBEIdentity, VARIANT_BOOL* Result) PURE;
    STDMETHOD(get_Id)(LONG* pVal) PURE;

protected:
    ~IIBEStorage() = default;
};
PLATFORM_DEFINE_IID(IIBEStorage, IDispatch, "{5D143F53-4B3E-4890-8795-A9EE28F32070}");

// The per-user store's own interface has no members; its work is behind IIBEStorage.
struct IOrvantaIBEStorage : IDispatch {
protected:
    ~IOrvantaIBEStorage() = default;
};
PLATFORM_DEFINE_IID(IOrvantaIBEStorage, IDispatch, "{947F551D-763A-4E8C-B43C-43BFE9E8C720}");

// Adds no slots to the seven of IDispatch, so only its IID tells it from other empty interfaces.
struct IIBEWeek : IDispatch {
protected:
    ~IIBEWeek() = default;
};
PLATFORM_DEFINE_IID(IIBEWeek, IDispatch, "{9C57745B-4F13-4BCC-98D0-D16B4DC7BA0B}");

// Derives from IDispatch and not from IIBEWeek, so a pointer to one does not convert to the other;
// QueryInterface has to be asked.
struct IStoredIBEWeek : IDispatch {
protected:
    ~IStoredIBEWeek() = default;
};
PLATFORM_DEFINE_IID(IStoredIBEWeek, IDispatch, "{6BAC9B6B-26CB-479F-BAB2-D2F24DC5506A}");

struct IStoredIBEEnrollment : IDispatch {
    STDMETHOD(get_CurrentIBEWeekWithDecryptKey)(IDispatch** pVal) PURE;
    STDMETHOD(get_RecentIBEWeekWithDecryptKey)(IDispatch** pVal) PURE;

protected:
    ~IStoredIBEEnrollment() = default;
};
// An IID stands for one fixed slot layout. Once clients use it, a changed method list needs a new
// interface with a new IID.
PLATFORM_DEFINE_IID(IStoredIBEEnrollment, IDispatch, "{A324F5DE-3258-4230-8AE1-9C129F94F6BB}");

struct IStoredIBEDistrict : IDispatch {
    STDMETHOD(get_Domain)(BSTR* pVal) PURE;

protected:
    ~IStoredIBEDistrict() = default;
};
PLATFORM_DEFINE_IID(IStoredIBEDistrict, IDispatch, "{0400C229-A86C-42D6-9D82-8990CC515479}");

struct IIBEStorageItem : IDispatch {
    STDMETHOD(Save)() PURE;

protected:
    ~IIBEStorageItem() = default;
};
PLATFORM_DEFINE_IID(IIBEStorageItem, IDispatch, "{8AC090CB-2DB4-4291-84C0-1C063DAF0CB9}");

// ---------------------------------------------------------------------------------------------
// Library, application and classes
// ---------------------------------------------------------------------------------------------
inline constexpr GUID LIBID_KrCOM3Lib = platform::MakeGuid("{BC46A99E-9197-440E-97A5-47FA963EEC36}");
// Names the server application as a whole, not a class, so no object can be created from it.
inline constexpr GUID APPID_KrCOM3 = platform::MakeGuid("{F76AE84E-7EBC-4097-8468-3823F7F3C678}");

// The 20 class identifiers from here on and the two in IBEDocBody.h make up the 22. CLSID and IID
// are both GUID types, so the compiler does not notice when this value is passed where the IID of
// IIBEStorage belongs.
inline constexpr CLSID CLSID_IBEStorage = platform::MakeGuid("{A04C496F-4C9B-46B5-AC71-5A8C510B1004}");
inline constexpr CLSID CLSID_IBEWeek = platform::MakeGuid("{9C293641-5CA6-4BCE-9342-B9062CC42D98}");
inline constexpr CLSID CLSID_StoredIBEWeek = platform::MakeGuid("{26015865-7CD3-4746-8D01-24EBBE8D223B}");
inline constexpr CLSID CLSID_StoredIBEEnrollment = platform::MakeGuid("{875779DA-943D-495F-8DBA-66814686B75C}");
inline constexpr CLSID CLSID_IBEStorageItem = platform::MakeGuid("{13C2EC46-2F62-41FB-A21D-A18555AD24C0}");
inline constexpr CLSID CLSID_OrvantaIBEStorage = platform::MakeGuid("{DB356CD1-4D2A-4E09-A9B6-1A97F1E78FE1}");
inline constexpr CLSID CLSID_IBEIdentityRequest = platform::MakeGuid("{8714F577-EAFC-410C-8354-197FB700A8EA}");
inline constexpr CLSID CLSID_IBEIdentity = platform::MakeGuid("{3AEF5AD8-AF59-4B32-B612-65163A0814F6}");
inline constexpr CLSID CLSID_StoredIBEDistrict = platform::MakeGuid("{7A337309-5E9C-4CFE-BDF2-756420348E45}");
inline constexpr CLSID CLSID_Manager = platform::MakeGuid("{409E053D-E8C3-41ED-953E-916A65E29BB4}");
inline constexpr CLSID CLSID_IBEDocHeaderWriter = platform::MakeGuid("{5175E794-E96C-4E3E-BAD3-86BD16BD313E}");
inline constexpr CLSID CLSID_IBEDocHeaderReader = platform::MakeGuid("{2408286C-F615-401C-9806-F1E5A0EB250D}");
inline constexpr CLSID CLSID_IBEDocUser = platform::MakeGuid("{40E5A16C-4156-466C-BD1A-4B3ECAB19C26}");
inline constexpr CLSID CLSID_IBEDocAccessList = platform::MakeGuid("{ED7479C8-ABCC-45CB-B755-CCDC7041EF11}");
// CLSID_IBEDocBodyWriter and CLSID_IBEDocBodyReader are declared with their objects (IBEDocBody.h).
inline constexpr CLSID CLSID_WPXEncryptAccessList = platform::MakeGuid("{AA270833-EB91-407F-94EA-D1E662419C48}");
inline constexpr CLSID CLSID_WPXEncryptAccessListConstructor =
    platform::MakeGuid("{09730F7D-DB0C-4D49-9BEA-57CAC0C97436}");
// This name and the next mirror each other and share a type, so a swap compiles and selects the
// other class.
inline constexpr CLSID CLSID_WPXFromCLEAR = platform::MakeGuid("{EBADBAD1-3CE5-4482-B1F6-E020F5165253}");
inline constexpr CLSID CLSID_CLEARFromWPX = platform::MakeGuid("{32A8D254-7555-4123-865B-D08A52F53E3B}");
inline constexpr CLSID CLSID_CLEARFromWPXAccessList = platform::MakeGuid("{971A9BC9-4500-40A5-82BC-A025A1494F95}");
inline constexpr CLSID CLSID_RefreshAndValidateClientPolicy =
    platform::MakeGuid("{246498B9-1765-46D4-9DBE-94C590091EE9}");

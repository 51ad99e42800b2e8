// The Office add-in object: at once the add-in connection, the Open XML encryption provider, the
// ribbon extension with its callbacks, the sink of the host application's events and a test
// interface that stores values for a test harness.
//
// Apartment-threaded: the host calls every method on its main thread, one at a time.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "doccom/KrCOM3Lib.h"
#include "doccom/Manager.h"
#include "officeplugin/DocSession.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/office.h"

namespace deskvane {

inline constexpr CLSID CLSID_Connect = platform::MakeGuid("{356A8248-D958-4B56-A1D8-41E30E8D6F47}");
inline constexpr const char16_t* kConnectClsidText = u"{356A8248-D958-4B56-A1D8-41E30E8D6F47}";
inline constexpr const char16_t* kConnectProgId = u"DeskvaneDocs.Connect.1";
inline constexpr const char16_t* kConnectVersionIndependentProgId = u"DeskvaneDocs.Connect";
inline constexpr const char16_t* kTypeLibrary = u"{8F8DE626-78EB-49DB-9934-D8284D454828}";
inline constexpr const char16_t* kSecurityKey = u"Software\\Microsoft\\Office\\12.0\\Common\\Security";
inline constexpr const char16_t* kEncryptionValue = u"OpenXMLEncryption";
inline constexpr const char16_t* kButtonId = u"KrButtonDeskvaneProtect";
inline constexpr const char16_t* kUnprotectButtonId = u"KrButtonDeskvaneUnprotect";

// Resources of the add-in and of its resource library.
inline constexpr int kRibbonXml = 218;
inline constexpr int kProtectImage = 220;
inline constexpr int kUnprotectImage = 221;
inline constexpr UINT kCaptionString = 109;
inline constexpr UINT kDocumentInString = 123;
inline constexpr UINT kWorksheetInString = 124;
inline constexpr UINT kPresentationInString = 125;
inline constexpr UINT kExcelReaderString = 126;

}  // namespace deskvane

struct ITesting : IDispatch {
    STDMETHOD(get_ProtectPath)(BSTR* pVal) PURE;
    STDMETHOD(put_ProtectPath)(BSTR newVal) PURE;
    STDMETHOD(get_AuthPath)(BSTR* pVal) PURE;
    STDMETHOD(put_AuthPath)(BSTR newVal) PURE;
    STDMETHOD(get_ChangePath)(BSTR* pVal) PURE;
    STDMETHOD(put_ChangePath)(BSTR newVal) PURE;
    STDMETHOD(get_Storage)(IIBEStorage** pVal) PURE;
    STDMETHOD(put_Storage)(IDispatch* newVal) PURE;
    STDMETHOD(put_ExitOnEnterProtectEnterIdentityPage)(VARIANT_BOOL newVal) PURE;
    STDMETHOD(get_LastUIPage)(BSTR* pVal) PURE;
    STDMETHOD(put_NextOnEnterProtectWelcomePage)(VARIANT_BOOL newVal) PURE;
    STDMETHOD(get_TestFlag)(BSTR FlagName, BSTR* pVal) PURE;
    STDMETHOD(put_TestFlag)(BSTR FlagName, BSTR newVal) PURE;

protected:
    ~ITesting() = default;
};
PLATFORM_DEFINE_IID(ITesting, IDispatch, "{3673312C-8064-4D14-9CCC-C6CCF8997A1F}");

struct IDeskvaneRibbon : IDispatch {
    STDMETHOD(GetRibbonImage)(IDispatch* RibbonControl, IPictureDisp** Picture) PURE;
    STDMETHOD(Protect_Click)(IDispatch* RibbonControl) PURE;
    STDMETHOD(Protect_GetPressed)(IDispatch* RibbonControl, VARIANT_BOOL* Pressed) PURE;
    STDMETHOD(CustomUI_Loaded)(IDispatch* RibbonUI) PURE;
    STDMETHOD(Protect_GetEnabled)(IDispatch* RibbonControl, VARIANT_BOOL* Enabled) PURE;

protected:
    ~IDeskvaneRibbon() = default;
};
PLATFORM_DEFINE_IID(IDeskvaneRibbon, IDispatch, "{9DA9EC93-DFE9-4490-865F-92B5860458EF}");

namespace deskvane {

class ApplicationSink;

class CConnect final : public platform::com::Object<CConnect, IDeskvaneRibbon, _IDTExtensibility2, EncryptionProvider,
                                                    ITesting, IRibbonExtensibility> {
    PLATFORM_DISPATCH_FROM_TABLE(CConnect, Members())

public:
    // `module`, when given, counts the object as live. Aggregation is refused.
    explicit CConnect(platform::com::ServerModule* module = nullptr);
    ~CConnect() override;
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out);

    // _IDTExtensibility2
    STDMETHODIMP OnConnection(IDispatch* Application, LONG ConnectMode, IDispatch* AddInInst,
                              SAFEARRAY** custom) override;
    STDMETHODIMP OnDisconnection(LONG RemoveMode, SAFEARRAY** custom) override;
    STDMETHODIMP OnAddInsUpdate(SAFEARRAY**) override { return S_OK; }
    STDMETHODIMP OnStartupComplete(SAFEARRAY**) override { return S_OK; }
    STDMETHODIMP OnBeginShutdown(SAFEARRAY**) override { return S_OK; }

    // EncryptionProvider
    STDMETHODIMP GetProviderDetail(LONG encprovdet, VARIANT* pvar) override;
    STDMETHODIMP NewSession(IUnknown* ParentWindow, LONG* SessionHandle) override;
    STDMETHODIMP Authenticate(IUnknown* ParentWindow, IUnknown* EncryptionData, ULONG* PermissionsMask,
                              LONG* SessionHandle) override;
    STDMETHODIMP CloneSession(LONG SessionHandle, LONG* SessionHandleClone) override;
    STDMETHODIMP EndSession(LONG SessionHandle) override;
    STDMETHODIMP Save(LONG SessionHandle, IUnknown* EncryptionData, LONG* EncryptionDataSize) override;
    STDMETHODIMP EncryptStream(LONG SessionHandle, BSTR StreamName, IUnknown* UnencryptedStream,
                               IUnknown* EncryptedStream) override;
    STDMETHODIMP DecryptStream(LONG SessionHandle, BSTR StreamName, IUnknown* EncryptedStream,
                               IUnknown* UnencryptedStream) override;
    STDMETHODIMP ShowSettings(LONG SessionHandle, IUnknown* ParentWindow, VARIANT_BOOL ReadOnly,
                              VARIANT_BOOL* Remove) override;

    // ITesting
    STDMETHODIMP get_ProtectPath(BSTR* pVal) override;
    STDMETHODIMP put_ProtectPath(BSTR newVal) override;
    STDMETHODIMP get_AuthPath(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_AuthPath(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_ChangePath(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_ChangePath(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_Storage(IIBEStorage** pVal) override;
    STDMETHODIMP put_Storage(IDispatch* newVal) override;
    STDMETHODIMP put_ExitOnEnterProtectEnterIdentityPage(VARIANT_BOOL newVal) override;
    STDMETHODIMP get_LastUIPage(BSTR* pVal) override;
    STDMETHODIMP put_NextOnEnterProtectWelcomePage(VARIANT_BOOL newVal) override;
    STDMETHODIMP get_TestFlag(BSTR FlagName, BSTR* pVal) override;
    STDMETHODIMP put_TestFlag(BSTR FlagName, BSTR newVal) override;

    // IRibbonExtensibility
    STDMETHODIMP GetCustomUI(BSTR RibbonID, BSTR* RibbonXml) override;

    // IDeskvaneRibbon
    STDMETHODIMP GetRibbonImage(IDispatch* RibbonControl, IPictureDisp** Picture) override;
    STDMETHODIMP Protect_Click(IDispatch* RibbonControl) override;
    STDMETHODIMP Protect_GetPressed(IDispatch* RibbonControl, VARIANT_BOOL* Pressed) override;
    STDMETHODIMP CustomUI_Loaded(IDispatch* RibbonUI) override;
    STDMETHODIMP Protect_GetEnabled(IDispatch* RibbonControl, VARIANT_BOOL* Enabled) override;

    // The manager (created once, handed the logging controller) and the key storage; null when
    // they cannot be created.
    platform::com::ComPtr<IManager> GetManager();
    platform::com::ComPtr<IIBEStorage> GetIBEStorage();

    // Invalidates the ribbon (nothing without one); the event sinks call it.
    void InvalidateRibbon();
    void SetCellEditing(bool editing) { cellEditing_ = editing; }

    // State, for tests.
    bool HasExcel() const { return static_cast<bool>(excel_); }
    bool HasWord() const { return static_cast<bool>(word_); }
    bool HasPowerPoint() const { return static_cast<bool>(powerPoint_); }
    bool DocumentIsOurs() const { return documentIsOurs_; }
    bool CellEditing() const { return cellEditing_; }
    LONG NextSessionId() const { return nextSessionId_; }
    std::size_t LiveSessionCount() const { return sessions_.size(); }
    std::shared_ptr<DocSession> Session(LONG id) const;

private:
    static const platform::com::DispatchTable<CConnect>& Members();

    LONG AllocateId();
    bool IsLive(LONG id) const { return sessions_.count(id) != 0; }
    void Store(LONG id, std::shared_ptr<DocSession> session);
    void Erase(LONG id);
    // The host application whose pointer is set (Excel, Word, PowerPoint in that order), or null.
    OfficeApplication* Host() const;
    bool ProviderIsOurs() const;
    bool IsEmbedded() const;
    bool DocumentIsFit() const { return ProviderIsOurs() && !IsEmbedded(); }
    platform::com::ComPtr<_CommandBars> CommandBarsOf(IDispatch* ribbonControl) const;

    LONG nextSessionId_ = 0;
    platform::com::ComPtr<IIBEStorage> storage_;
    platform::com::ComPtr<IManager> manager_;
    std::map<LONG, std::shared_ptr<DocSession>> sessions_;
    ULONG_PTR gdiplusToken_ = 0;
    platform::com::ComPtr<IRibbonUI> ribbon_;
    platform::com::ComPtr<ExcelApplication> excel_;
    platform::com::ComPtr<WordApplication> word_;
    platform::com::ComPtr<PowerPointApplication> powerPoint_;
    bool documentIsOurs_ = false;
    platform::com::Bstr protectPath_;
    platform::com::Bstr lastUiPage_;
    std::map<std::u16string, std::u16string> testFlags_;
    bool cellEditing_ = false;
    platform::com::ComPtr<IDispatch> application_;
    platform::com::ComPtr<IDispatch> addInInstance_;
    // The event sinks (not reachable through QueryInterface), each with its connection.
    struct SinkLink;
    std::unique_ptr<SinkLink> sinks_[3];
};

// The module's resource instance: the resource library when one was loaded, else the add-in's own
// module. The library's entry point sets it; until then the add-in's own resources serve.
HMODULE ResourceModule();
void SetResourceModule(HMODULE module);
// The add-in's own module (whatever it is linked into).
HMODULE OwnModule();

}  // namespace deskvane

// The test host that plays Word, Excel or PowerPoint 2007 for an Office add-in: the application
// object (answering only its own application IID) with its active document, document collection,
// command bars, windows and application events; the ribbon that counts invalidations and then asks
// the add-in's getEnabled callback again; loading add-ins by their registration; and Office's two
// encryption-provider sequences over memory streams.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/com_connection.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"
#include "platform/office.h"

namespace officehost {

enum class Kind { kWord, kExcel, kPowerPoint, kOther };

class HostApplication;

// A document, workbook or presentation.
class HostDocument final : public platform::com::Object<HostDocument, OfficeDocument> {
    PLATFORM_DISPATCH_NONE
public:
    HostDocument(HostApplication* application, std::u16string fullName, std::u16string provider);

    STDMETHODIMP get_FullName(BSTR* name) override;
    STDMETHODIMP get_EncryptionProvider(BSTR* provider) override;
    STDMETHODIMP put_EncryptionProvider(BSTR provider) override;
    STDMETHODIMP get_CommandBars(_CommandBars** bars) override;
    STDMETHODIMP get_Application(IDispatch** application) override;

    std::u16string fullName;
    std::u16string provider;
    // What the provider wrote when the document was encrypted (the two streams of the stored file).
    std::vector<unsigned char> encryptionData;
    std::vector<unsigned char> encryptedPackage;
    // The clear package that encryption reads.
    std::vector<unsigned char> package;

private:
    HostApplication* application_;  // owns the document
};

// The ribbon the host loaded for the add-in: Invalidate is counted, then getEnabled is asked again.
class HostRibbon final : public platform::com::Object<HostRibbon, IRibbonUI> {
    PLATFORM_DISPATCH_NONE
public:
    explicit HostRibbon(HostApplication* application) : application_(application) {}
    STDMETHODIMP Invalidate() override;
    STDMETHODIMP InvalidateControl(BSTR) override { return Invalidate(); }

    int invalidations = 0;

private:
    HostApplication* application_;
};

// A ribbon control with its id and context (a window object, may be null).
class HostControl final : public platform::com::Object<HostControl, IRibbonControl> {
    PLATFORM_DISPATCH_NONE
public:
    HostControl(std::u16string id, platform::com::ComPtr<IDispatch> context)
        : id_(std::move(id)), context_(std::move(context))
    {
    }
    STDMETHODIMP get_Id(BSTR* id) override;
    STDMETHODIMP get_Context(IDispatch** context) override;
    STDMETHODIMP get_Tag(BSTR* tag) override;

private:
    std::u16string id_;
    platform::com::ComPtr<IDispatch> context_;
};

// An object that answers IOleWindow with a given window (Office's parent-window argument).
class HostOleWindow final : public platform::com::Object<HostOleWindow, IOleWindow> {
public:
    explicit HostOleWindow(HWND window) : window_(window) {}
    STDMETHODIMP GetWindow(HWND* window) override;
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return S_OK; }

private:
    HWND window_;
};

// The application object. Answers only the application IID of its kind (none for kOther), its
// event source as a connection point, and "Application" by name through IDispatch.
class HostApplication final : public platform::com::Object<HostApplication, IConnectionPointContainer>,
                              public ExcelApplication,
                              public WordApplication,
                              public PowerPointApplication {
public:
    explicit HostApplication(Kind kind);
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override { return Object::QueryInterface(iid, out); }
    STDMETHODIMP_(ULONG) AddRef() override { return Object::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Object::Release(); }
    IDispatch* AsDispatch();
    ~HostApplication() override;
    static platform::com::ComPtr<HostApplication> Make(Kind kind);

    // IDispatch: "Application" (property get) answers the object itself.
    STDMETHODIMP GetTypeInfoCount(UINT* count) override;
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override;

    STDMETHODIMP get_ActiveDocument(OfficeDocument** document) override;
    STDMETHODIMP get_Documents(OfficeDocumentCollection** documents) override;
    STDMETHODIMP get_CommandBars(_CommandBars** bars) override;

    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override;
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

    Kind kind() const { return kind_; }
    // The application's ribbon id ("Microsoft.Word.Document" ...).
    std::u16string RibbonId() const;

    // Opens a document and makes it the active one; fires the kind's open event.
    HostDocument* Open(const std::u16string& fullName, const std::u16string& provider);
    // Closes every document (the collection counts 0, no active document).
    void CloseAll();
    // Fires the event `id` to every connected sink; the number of sinks.
    int Fire(DISPID id);
    int ConnectedSinks();

    // Loads the add-ins registered for this application (the AddIns keys with LoadBehavior 3, the
    // ProgID's class), connects them and loads their ribbon. The number loaded.
    int LoadRegisteredAddIns();
    // Connects one add-in object: OnConnection, GetCustomUI, the onLoad callback, getEnabled.
    HRESULT Connect(IUnknown* addin);
    // OnDisconnection of every add-in, which are then released.
    void DisconnectAll();

    // The late-bound ribbon callbacks, as Office calls them by name.
    bool AskEnabled();
    HRESULT Click(IDispatch* control = nullptr);

    // Office's encryption sequence (NewSession, Save, EncryptStream) on the active document, and
    // the opening sequence (Authenticate, DecryptStream) of a document's stored streams.
    HRESULT EncryptActive();
    struct Opened {
        HRESULT hr = E_FAIL;
        ULONG mask = 0;
        LONG session = -1;
        std::vector<unsigned char> package;
    };
    Opened OpenProtected(const std::vector<unsigned char>& encryptionData,
                         const std::vector<unsigned char>& encryptedPackage);
    // Writes the active document as a compound file holding "EncryptionInfo" and "EncryptedPackage".
    HRESULT SaveCompoundFile(const std::u16string& path);
    // Reads the two streams of such a file back.
    static HRESULT LoadCompoundFile(const std::u16string& path, std::vector<unsigned char>& encryptionData,
                                    std::vector<unsigned char>& encryptedPackage);

    // Window objects that lead to the document and application (for ribbon control contexts).
    platform::com::ComPtr<IDispatch> MakeWindow();

    // Recorded state.
    std::vector<std::u16string> executed;  // every ExecuteMso
    std::u16string lastRibbonXml;
    bool lastEnabled = false;
    // False: the application object answers no command bars (its documents' windows still do).
    bool applicationCommandBars = true;
    HRESULT lastEncrypt = S_OK;
    platform::com::ComPtr<HostRibbon> ribbon;
    platform::com::ComPtr<IUnknown> window;  // the parent-window object the host hands the provider

private:
    friend class HostDocument;
    friend class HostRibbon;
    IUnknown* FindInterface(REFIID iid) override;
    platform::com::ComPtr<EncryptionProvider> Provider();

    Kind kind_;
    platform::com::ConnectionPoints points_;
    std::vector<platform::com::ComPtr<HostDocument>> documents_;
    HostDocument* active_ = nullptr;
    platform::com::ComPtr<_CommandBars> bars_;
    std::vector<platform::com::ComPtr<IDispatch>> addins_;
};

}  // namespace officehost

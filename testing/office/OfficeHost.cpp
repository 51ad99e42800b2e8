// The Office host stand-in.
#include "testing/OfficeHost.h"

#include <cstring>

#include "platform/com_dispatch.h"
#include "platform/office_testing.h"
#include "platform/ole.h"
#include "platform/registry.h"
#include "platform/ui.h"

namespace officehost {

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

// SheetWindowObject and HostApplication both hand out this id for "Application" in GetIDsOfNames
// and accept it in Invoke. The two steps must agree on it, or a name that resolves would end in
// DISP_E_MEMBERNOTFOUND.
constexpr DISPID kApplicationId = 1;

// The caller owns the returned string. Empty text still yields an allocated string of length 0, so
// a null result here means the allocation failed.
HRESULT CopyText(const std::u16string& text, BSTR* out)
{
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The constructor creates the connection point under this id, and Fire and ConnectedSinks look it
// up under the same id without a null check, so all three must go through this function. The
// fallback is Word's events, while AsDispatch falls back to Excel's interface.
const IID& EventSource(Kind kind)
{
    switch (kind) {
        case Kind::kExcel:
            return DIID_ExcelAppEvents;
        case Kind::kPowerPoint:
            return DIID_PowerPointEApplication;
        default:
            return DIID_WordApplicationEvents2;
    }
}

// Holds the number of documents at the moment get_Documents was called; opening or closing
// documents afterwards does not change a collection already handed out.
class Collection final : public platform::com::Object<Collection, OfficeDocumentCollection> {
    PLATFORM_DISPATCH_NONE
public:
    explicit Collection(LONG count) : count_(count) {}
    STDMETHODIMP get_Count(LONG* count) override
    {
        if (!count) return E_POINTER;
        *count = count_;
        return S_OK;
    }

private:
    LONG count_;
};

// A Word window: its document.
class WordWindowObject final : public platform::com::Object<WordWindowObject, WordWindow> {
    PLATFORM_DISPATCH_NONE
public:
    // The counted reference keeps the document alive for as long as an add-in holds the window,
    // even after CloseAll has dropped it from the application.
    explicit WordWindowObject(ComPtr<OfficeDocument> document) : document_(std::move(document)) {}
    STDMETHODIMP get_Document(OfficeDocument** document) override { return document_.CopyTo(document); }

private:
    ComPtr<OfficeDocument> document_;
};

// A PowerPoint document window: its presentation.
class SlideWindowObject final : public platform::com::Object<SlideWindowObject, PowerPointDocumentWindow> {
    PLATFORM_DISPATCH_NONE
public:
    explicit SlideWindowObject(ComPtr<OfficeDocument> presentation) : presentation_(std::move(presentation)) {}
    STDMETHODIMP get_Presentation(OfficeDocument** presentation) override { return presentation_.CopyTo(presentation); }

private:
    ComPtr<OfficeDocument> presentation_;
};

// An Excel window: reached only late-bound, its "Application" property.
class SheetWindowObject final : public platform::com::Object<SheetWindowObject, IDispatch> {
public:
    explicit SheetWindowObject(ComPtr<IDispatch> application) : application_(std::move(application)) {}
    STDMETHODIMP GetTypeInfoCount(UINT* count) override
    {
        if (!count) return E_INVALIDARG;
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override
    {
        // Agrees with GetTypeInfoCount: with a count of 0 no index is valid, so clients have to go
        // through GetIDsOfNames and Invoke.
        if (info) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override
    {
        if (!names || !ids || count == 0) return E_INVALIDARG;
        // Only the first name is resolved, since further names would be those of arguments and
        // this property takes none. An unknown name leaves ids untouched.
        if (!names[0] || platform::com::BstrView(names[0]) != u"Application") return DISP_E_UNKNOWNNAME;
        ids[0] = kApplicationId;
        return S_OK;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override
    {
        // The flag is tested as a bit because late-bound callers may combine a property read with
        // a method call: 3 (method and get) passes, 1 (method alone) is refused.
        if (id != kApplicationId || !(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
        if (!result) return E_INVALIDARG;
        result->vt = VT_DISPATCH;
        result->pdispVal = application_.Get();
        // The reference belongs to the VARIANT; the caller gives it back with VariantClear.
        if (result->pdispVal) result->pdispVal->AddRef();
        return S_OK;
    }

private:
    ComPtr<IDispatch> application_;
};

// Returns the whole content wherever the stream's position was left, and leaves the position at
// the end. A failed read ends the copy with the bytes gathered so far.
std::vector<unsigned char> StreamBytes(IStream* stream)
{
    std::vector<unsigned char> bytes;
    LARGE_INTEGER zero{};
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    unsigned char buffer[65536];
    for (;;) {
        ULONG got = 0;
        // A read at the end of a stream can succeed with nothing read, so the zero count has to
        // end the loop. A stream of 70000 bytes is read as 65536, then 4464, then 0.
        if (FAILED(stream->Read(buffer, sizeof buffer, &got)) || got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

// Gives a memory stream that frees its own memory on the last release. Without bytes it is an
// empty, writable stream, which EncryptActive and OpenProtected use to receive the provider's
// output.
ComPtr<IStream> StreamOver(const std::vector<unsigned char>& bytes)
{
    ComPtr<IStream> stream;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return nullptr;
    if (!bytes.empty()) stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
    LARGE_INTEGER zero{};
    // Writing leaves the position behind the last byte; without this step a reader would start at
    // the end and get nothing.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return stream;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
HostDocument::HostDocument(HostApplication* application, std::u16string name, std::u16string encryptionProvider)
    : fullName(std::move(name)), provider(std::move(encryptionProvider)), application_(application)
{
}

HRESULT HostDocument::get_FullName(BSTR* name)
{
    return CopyText(fullName, name);
}

HRESULT HostDocument::get_EncryptionProvider(BSTR* value)
{
    return CopyText(provider, value);
}

HRESULT HostDocument::put_EncryptionProvider(BSTR value)
{
    provider = std::u16string(platform::com::BstrView(value));
    return S_OK;
}

// Shares the application's single command bars object, so a command executed through the document
// lands in the same handler. applicationCommandBars is not consulted here: a Word document still
// leads to the bars when the application itself gives none. For the other kinds the call succeeds
// with a null pointer, so callers must test the pointer as well as the result.
HRESULT HostDocument::get_CommandBars(_CommandBars** bars)
{
    if (!bars) return E_POINTER;
    *bars = nullptr;
    // Only a Word document leads to command bars of its own.
    if (application_->kind() != Kind::kWord) return S_OK;
    *bars = application_->bars_.Get();
    (*bars)->AddRef();
    return S_OK;
}

HRESULT HostDocument::get_Application(IDispatch** application)
{
    if (!application) return E_POINTER;
    *application = application_->AsDispatch();
    (*application)->AddRef();
    return S_OK;
}

// The add-ins are asked within this call, so one that invalidates from its own code gets
// Protect_GetEnabled before Invalidate returns.
HRESULT HostRibbon::Invalidate()
{
    ++invalidations;
    application_->AskEnabled();
    return S_OK;
}

HRESULT HostControl::get_Id(BSTR* id)
{
    return CopyText(id_, id);
}

// The context is the window MakeWindow built when the control was made, so it stays with the
// document active then, not the one active at the time of the call.
HRESULT HostControl::get_Context(IDispatch** context)
{
    return context_.CopyTo(context);
}

HRESULT HostControl::get_Tag(BSTR* tag)
{
    return CopyText(u"", tag);
}

// Without a window the out pointer is still set, to null, and the result is E_FAIL.
HRESULT HostOleWindow::GetWindow(HWND* window)
{
    if (!window) return E_POINTER;
    *window = window_;
    return window_ ? S_OK : E_FAIL;
}

// ---------------------------------------------------------------------------------------------
HostApplication::HostApplication(Kind kind)
    : kind_(kind), points_(static_cast<IConnectionPointContainer*>(this), {EventSource(kind)})
{
    // The command bars hand ExecuteMso to the host as a click on the named control.
    bars_ = platform::office::MakeCommandBars(nullptr, [this](const std::u16string& id) {
        // The command is noted before it is carried out, so it appears in executed even when
        // encryption fails; lastEncrypt then holds the failure. The handler holds a plain pointer
        // to the application, which must therefore outlive use of the bars.
        executed.push_back(id);
        if (id == u"FileDocumentEncrypt") lastEncrypt = EncryptActive();
    });
    // Attach adopts the pointer without counting it, so the AddRef that follows supplies the
    // reference the smart pointer will release. The same pair follows each object this code makes
    // with new.
    ribbon.Attach(new HostRibbon(this));
    ribbon->AddRef();
    ComPtr<HostOleWindow> parent;
    parent.Attach(new HostOleWindow(GetDesktopWindow()));
    parent->AddRef();
    // The parent window passed to the provider in NewSession and Authenticate. This smart pointer
    // takes its own reference, which keeps the object alive once the local one goes.
    window = ComPtr<IUnknown>(static_cast<IOleWindow*>(parent.Get()));
}

HostApplication::~HostApplication() = default;

ComPtr<HostApplication> HostApplication::Make(Kind kind)
{
    ComPtr<HostApplication> app;
    app.Attach(new HostApplication(kind));
    app->Object::AddRef();
    return app;
}

// The class implements three application interfaces, so the kind decides which one stands for its
// IDispatch. The pointer is borrowed: whoever hands it out adds the reference.
IDispatch* HostApplication::AsDispatch()
{
    switch (kind_) {
        case Kind::kWord:
            return static_cast<WordApplication*>(this);
        case Kind::kPowerPoint:
            return static_cast<PowerPointApplication*>(this);
        default:
            return static_cast<ExcelApplication*>(this);
    }
}

// Offers only the application interface of its own kind, although the class implements all three:
// a Word host asked for IID_ExcelApplication finds null here. That lets an add-in tell the hosts
// apart by asking. No reference is added at this point.
IUnknown* HostApplication::FindInterface(REFIID iid)
{
    if (iid == IID_IDispatch) return AsDispatch();
    if (kind_ == Kind::kExcel && iid == IID_ExcelApplication) return static_cast<ExcelApplication*>(this);
    if (kind_ == Kind::kWord && iid == IID_WordApplication) return static_cast<WordApplication*>(this);
    if (kind_ == Kind::kPowerPoint && iid == IID_PowerPointApplication)
        return static_cast<PowerPointApplication*>(this);
    return nullptr;
}

HRESULT HostApplication::GetTypeInfoCount(UINT* count)
{
    if (!count) return E_INVALIDARG;
    *count = 0;
    return S_OK;
}

HRESULT HostApplication::GetTypeInfo(UINT, LCID, ITypeInfo** info)
{
    if (info) *info = nullptr;
    return DISP_E_BADINDEX;
}

HRESULT HostApplication::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids)
{
    if (!names || !ids || count == 0) return E_INVALIDARG;
    if (!names[0] || platform::com::BstrView(names[0]) != u"Application") return DISP_E_UNKNOWNNAME;
    ids[0] = kApplicationId;
    return S_OK;
}

HRESULT HostApplication::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*)
{
    if (id != kApplicationId || !(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
    if (!result) return E_INVALIDARG;
    result->vt = VT_DISPATCH;
    // "Application" on the application is the application itself, so late-bound code can take the
    // same step from here as from an Excel window.
    result->pdispVal = AsDispatch();
    result->pdispVal->AddRef();
    return S_OK;
}

HRESULT HostApplication::get_ActiveDocument(OfficeDocument** document)
{
    if (!document) return E_POINTER;
    *document = active_;
    // With no document open the call succeeds with a null pointer, so S_OK alone does not promise
    // a document.
    if (active_) active_->AddRef();
    return S_OK;
}

HRESULT HostApplication::get_Documents(OfficeDocumentCollection** documents)
{
    if (!documents) return E_POINTER;
    return Collection::CreateInstance(nullptr, IID_OfficeDocumentCollection, reinterpret_cast<void**>(documents),
                                      static_cast<LONG>(documents_.size()));
}

HRESULT HostApplication::get_CommandBars(_CommandBars** bars)
{
    if (!bars) return E_POINTER;
    *bars = nullptr;
    // Switching applicationCommandBars off makes the call succeed with null, which leaves the bars
    // reachable only through a Word document.
    if (!applicationCommandBars) return S_OK;
    *bars = bars_.Get();
    (*bars)->AddRef();
    return S_OK;
}

HRESULT HostApplication::EnumConnectionPoints(IEnumConnectionPoints** points)
{
    return points_.EnumConnectionPoints(points);
}

HRESULT HostApplication::FindConnectionPoint(REFIID iid, IConnectionPoint** point)
{
    return points_.FindConnectionPoint(iid, point);
}

std::u16string HostApplication::RibbonId() const
{
    switch (kind_) {
        case Kind::kWord:
            return u"Microsoft.Word.Document";
        case Kind::kExcel:
            return u"Microsoft.Excel.Workbook";
        case Kind::kPowerPoint:
            return u"Microsoft.PowerPoint.Presentation";
        default:
            return u"Microsoft.Outlook.Explorer";
    }
}

// Each call adds a document, even for a name already open, and makes it the active one. The
// returned pointer is borrowed from documents_ and is good until CloseAll unless the caller adds a
// reference.
HostDocument* HostApplication::Open(const std::u16string& fullName, const std::u16string& provider)
{
    ComPtr<HostDocument> document;
    document.Attach(new HostDocument(this, fullName, provider));
    document->AddRef();
    documents_.push_back(document);
    // Set before the event is fired, so that a sink asking for the active document during the
    // event gets the one just opened.
    active_ = document.Get();
    switch (kind_) {
        case Kind::kWord:
            Fire(office_events::kWordDocumentOpen);
            break;
        case Kind::kExcel:
            Fire(office_events::kExcelWorkbookOpen);
            break;
        case Kind::kPowerPoint:
            Fire(office_events::kPowerPointAfterPresentationOpen);
            break;
        default:
            break;
    }
    return active_;
}

// Drops the application's references without firing an event. active_ is an uncounted pointer into
// documents_, so it is cleared before the documents can go away.
void HostApplication::CloseAll()
{
    active_ = nullptr;
    documents_.clear();
}

// Calls each connected sink with no arguments, so a handler has to ask the application for the
// document. The count returned is of sinks called, whatever their Invoke answered.
int HostApplication::Fire(DISPID id)
{
    platform::com::ConnectionPoint* point = points_.Find(EventSource(kind_));
    int count = 0;
    point->ForEach<IDispatch>([&](IDispatch* sink) {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        sink->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
        ++count;
    });
    return count;
}

int HostApplication::ConnectedSinks()
{
    int count = 0;
    for (IUnknown* sink : points_.Find(EventSource(kind_))->Sinks()) {
        // Sinks hands out each sink with a reference of its own, which is given back here.
        sink->Release();
        ++count;
    }
    return count;
}

// Connects the add-ins registered under the local machine for this kind, for Word those below
// Software\Microsoft\Office\Word\AddIns, where each subkey's name is a ProgID. An entry that
// cannot be read, created or connected is passed over, and the result counts only those that
// connected.
int HostApplication::LoadRegisteredAddIns()
{
    const char16_t* name = kind_ == Kind::kWord ? u"Word" : kind_ == Kind::kExcel ? u"Excel" : u"PowerPoint";
    const std::u16string key = std::u16string(u"Software\\Microsoft\\Office\\") + name + u"\\AddIns";
    HKEY addIns = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &addIns) != ERROR_SUCCESS) return 0;
    int loaded = 0;
    for (DWORD index = 0;; ++index) {
        char16_t progId[256];
        // RegEnumKeyExW overwrites the length with that of the name it found, so it is set to the
        // full buffer size again on each pass; otherwise a short name would leave too little room
        // for a longer one after it.
        DWORD length = 256;
        if (RegEnumKeyExW(addIns, index, progId, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        DWORD behavior = 0;
        DWORD size = sizeof behavior;
        DWORD type = 0;
        HKEY entry = nullptr;
        if (RegOpenKeyExW(addIns, progId, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
        const LONG read =
            RegQueryValueExW(entry, u"LoadBehavior", nullptr, &type, reinterpret_cast<BYTE*>(&behavior), &size);
        // Closed before the value is judged, so that none of the skips below leaves the key open.
        RegCloseKey(entry);
        // Only a REG_DWORD of exactly 3 qualifies; a missing value, another number or the text "3"
        // skips the add-in.
        if (read != ERROR_SUCCESS || type != REG_DWORD || behavior != 3) continue;
        CLSID clsid{};
        if (FAILED(CLSIDFromProgID(progId, &clsid))) continue;
        ComPtr<IUnknown> addin;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&addin))) || !addin) continue;
        if (SUCCEEDED(Connect(addin.Get()))) ++loaded;
    }
    RegCloseKey(addIns);
    return loaded;
}

// Brings an add-in up in a fixed order: OnConnection, then its ribbon XML, then CustomUI_Loaded,
// then the enabled state. An add-in without a ribbon extension, or with empty XML, still counts as
// connected but gets neither of the last two steps.
HRESULT HostApplication::Connect(IUnknown* addin)
{
    ComPtr<_IDTExtensibility2> extensibility;
    if (FAILED(addin->QueryInterface(IID_PPV_ARGS(&extensibility)))) return E_NOINTERFACE;
    ComPtr<IDispatch> dispatch;
    addin->QueryInterface(IID_PPV_ARGS(&dispatch));
    if (HRESULT hr = extensibility->OnConnection(AsDispatch(), ext_cm_Startup, nullptr, nullptr); FAILED(hr)) return hr;
    // Kept only after OnConnection succeeded, so an add-in that refused is never asked, clicked or
    // disconnected. It has to be in the list before AskEnabled runs below, or it would be left out
    // of that round.
    addins_.push_back(dispatch);
    ComPtr<IRibbonExtensibility> ribbonExtension;
    if (SUCCEEDED(addin->QueryInterface(IID_PPV_ARGS(&ribbonExtension)))) {
        Bstr id(RibbonId());
        Bstr xml;
        ribbonExtension->GetCustomUI(id.Get(), &xml);
        lastRibbonXml = xml.Get() ? xml.Str() : std::u16string();
        if (!lastRibbonXml.empty()) {
            VARIANT arg;
            VariantInit(&arg);
            arg.vt = VT_DISPATCH;
            arg.pdispVal = static_cast<IDispatch*>(ribbon.Get());
            arg.pdispVal->AddRef();  // the call owns its arguments
            // The add-in receives the ribbon before its first Protect_GetEnabled, so it can keep
            // it for later calls of Invalidate. The outcome of this call is ignored.
            platform::com::InvokeByName(dispatch.Get(), u"CustomUI_Loaded", DISPATCH_METHOD, {arg}, nullptr);
            AskEnabled();
        }
    }
    return S_OK;
}

// Notifies the add-ins in the order they connected and releases them only after all have been
// told.
void HostApplication::DisconnectAll()
{
    for (auto& addin : addins_) {
        ComPtr<_IDTExtensibility2> extensibility;
        if (addin && SUCCEEDED(addin->QueryInterface(IID_PPV_ARGS(&extensibility))))
            extensibility->OnDisconnection(ext_dm_HostShutdown, nullptr);
    }
    addins_.clear();
}

// Asks each add-in in turn, and the last valid answer wins: true then false gives false, while
// true then a failed call stays true. Without add-ins the result is false.
bool HostApplication::AskEnabled()
{
    lastEnabled = false;
    for (auto& addin : addins_) {
        ComPtr<IDispatch> control;
        control.Attach(new HostControl(u"KrButtonDeskvaneProtect", MakeWindow()));
        control->AddRef();
        VARIANT arg;
        VariantInit(&arg);
        arg.vt = VT_DISPATCH;
        arg.pdispVal = control.Get();
        arg.pdispVal->AddRef();  // the call owns its arguments
        VARIANT result;
        VariantInit(&result);
        if (SUCCEEDED(
                platform::com::InvokeByName(addin.Get(), u"Protect_GetEnabled", DISPATCH_METHOD, {arg}, &result)) &&
            result.vt == VT_BOOL) {
            // VARIANT_TRUE is -1, so a handler that answers with a boolVal of 1 counts as
            // disabled.
            lastEnabled = result.boolVal == VARIANT_TRUE;
        }
        // Runs for a refused answer too, so a string or object returned in place of a Boolean is
        // freed.
        VariantClear(&result);
    }
    return lastEnabled;
}

// Sends the click to every connected add-in and returns the last one's result, or E_FAIL when none
// is connected. Passing a control lets a test choose its context; null stands for the button in a
// window on the active document.
HRESULT HostApplication::Click(IDispatch* control)
{
    ComPtr<IDispatch> made;
    if (!control) {
        made.Attach(new HostControl(u"KrButtonDeskvaneProtect", MakeWindow()));
        made->AddRef();
        control = made.Get();
    }
    HRESULT hr = E_FAIL;
    for (auto& addin : addins_) {
        VARIANT arg;
        VariantInit(&arg);
        arg.vt = VT_DISPATCH;
        arg.pdispVal = control;
        arg.pdispVal->AddRef();  // the call owns its arguments
        hr = platform::com::InvokeByName(addin.Get(), u"Protect_Click", DISPATCH_METHOD, {arg}, nullptr);
    }
    return hr;
}

// Builds the context a ribbon control carries. Word and PowerPoint windows are bound to the
// document active now; the Excel window carries only the application, so what an add-in finds
// through it follows later changes of the active document.
ComPtr<IDispatch> HostApplication::MakeWindow()
{
    ComPtr<OfficeDocument> document(active_);
    ComPtr<IDispatch> made;
    switch (kind_) {
        case Kind::kWord:
            made.Attach(new WordWindowObject(document));
            break;
        case Kind::kPowerPoint:
            made.Attach(new SlideWindowObject(document));
            break;
        default:
            made.Attach(new SheetWindowObject(ComPtr<IDispatch>(AsDispatch())));
            break;
    }
    made->AddRef();
    return made;
}

// The first add-in, in order of connection, that implements the interface serves all encryption;
// null when there is none.
ComPtr<EncryptionProvider> HostApplication::Provider()
{
    for (auto& addin : addins_) {
        ComPtr<EncryptionProvider> provider;
        if (addin && SUCCEEDED(addin->QueryInterface(IID_PPV_ARGS(&provider)))) return provider;
    }
    return nullptr;
}

// Runs the provider's save sequence on the active document: a new session, Save for the encryption
// information, EncryptStream for the package, then the end of the session.
HRESULT HostApplication::EncryptActive()
{
    ComPtr<EncryptionProvider> provider = Provider();
    if (!provider || !active_) return E_FAIL;
    LONG session = -1;
    if (HRESULT hr = provider->NewSession(window.Get(), &session); FAILED(hr)) return hr;
    ComPtr<IStream> info = StreamOver({});
    ComPtr<IStream> clear = StreamOver(active_->package);
    ComPtr<IStream> sealed = StreamOver({});
    LONG written = 0;
    HRESULT hr = provider->Save(session, info.Get(), &written);
    Bstr name(u"EncryptedPackage");
    if (SUCCEEDED(hr)) hr = provider->EncryptStream(session, name.Get(), clear.Get(), sealed.Get());
    // Ended before the result is looked at, so a failure in Save or EncryptStream does not leave
    // the session open.
    provider->EndSession(session);
    if (FAILED(hr)) return hr;
    // Reached only when both steps succeeded, so a failed attempt leaves the document's earlier
    // encrypted bytes as they were.
    active_->encryptionData = StreamBytes(info.Get());
    active_->encryptedPackage = StreamBytes(sealed.Get());
    return S_OK;
}

// Authenticates and decrypts without touching the open documents. hr holds the result of the last
// step tried, and package is filled only on success. The session is not ended here, even when
// decryption fails; its id goes back in the result.
HostApplication::Opened HostApplication::OpenProtected(const std::vector<unsigned char>& encryptionData,
                                                       const std::vector<unsigned char>& encryptedPackage)
{
    Opened opened;
    ComPtr<EncryptionProvider> provider = Provider();
    if (!provider) return opened;
    ComPtr<IStream> info = StreamOver(encryptionData);
    opened.hr = provider->Authenticate(window.Get(), info.Get(), &opened.mask, &opened.session);
    if (FAILED(opened.hr)) return opened;
    ComPtr<IStream> sealed = StreamOver(encryptedPackage);
    LARGE_INTEGER zero{};
    // For a package of 100 bytes the provider gets the stream at position 100, so one that reads
    // without seeking to the start first finds nothing.
    sealed->Seek(zero, STREAM_SEEK_END, nullptr);  // Office hands the stream over where it left it
    ComPtr<IStream> clear = StreamOver({});
    Bstr name(u"EncryptedPackage");
    opened.hr = provider->DecryptStream(opened.session, name.Get(), sealed.Get(), clear.Get());
    if (SUCCEEDED(opened.hr)) opened.package = StreamBytes(clear.Get());
    return opened;
}

// Writes the encrypted bytes held by the active document, not its clear package, so EncryptActive
// has to succeed first for the streams to have content. An existing file at the path is replaced.
HRESULT HostApplication::SaveCompoundFile(const std::u16string& path)
{
    if (!active_) return E_FAIL;
    ComPtr<IStorage> storage;
    if (HRESULT hr = StgCreateStorageEx(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE,
                                        STGFMT_DOCFILE, 0, nullptr, nullptr, IID_PPV_ARGS(&storage));
        FAILED(hr))
        return hr;
    // LoadCompoundFile opens the streams by these same two names; a change here has to be made
    // there as well.
    const std::pair<const char16_t*, const std::vector<unsigned char>*> streams[] = {
        {u"EncryptionInfo", &active_->encryptionData}, {u"EncryptedPackage", &active_->encryptedPackage}};
    for (const auto& [name, bytes] : streams) {
        ComPtr<IStream> stream;
        if (HRESULT hr = storage->CreateStream(name, STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream);
            FAILED(hr))
            return hr;
        // An empty part still leaves an empty stream in the file, so that LoadCompoundFile finds
        // both names.
        if (!bytes->empty()) stream->Write(bytes->data(), static_cast<ULONG>(bytes->size()), nullptr);
    }
    return storage->Commit(0);
}

// Reads back the two parts that OpenProtected takes. Both streams must exist; if the second cannot
// be opened, encryptionData has already been replaced.
HRESULT HostApplication::LoadCompoundFile(const std::u16string& path, std::vector<unsigned char>& encryptionData,
                                          std::vector<unsigned char>& encryptedPackage)
{
    ComPtr<IStorage> storage;
    if (HRESULT hr = StgOpenStorageEx(path.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, STGFMT_ANY, 0, nullptr, nullptr,
                                      IID_PPV_ARGS(&storage));
        FAILED(hr))
        return hr;
    const std::pair<const char16_t*, std::vector<unsigned char>*> streams[] = {
        {u"EncryptionInfo", &encryptionData}, {u"EncryptedPackage", &encryptedPackage}};
    for (const auto& [name, bytes] : streams) {
        ComPtr<IStream> stream;
        // Compound files demand exclusive sharing for a stream inside a storage, whatever sharing
        // the storage itself was opened with.
        if (HRESULT hr = storage->OpenStream(name, nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream); FAILED(hr))
            return hr;
        *bytes = StreamBytes(stream.Get());
    }
    return S_OK;
}

}  // namespace officehost

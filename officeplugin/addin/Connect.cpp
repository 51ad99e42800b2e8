// The add-in object: connection to the host, the links to the document server, the test
// interface, and the host's application events.
#include "officeplugin/Connect.h"

#include <utility>

#include "addin/AddinLog.h"
#include "baselib/KrBase.h"
#include "baselib/KrFileTools.h"
#include "baselib/KrLogging.h"
#include "platform/com_connection.h"
#include "platform/registry.h"
#include "platform/ui_picture.h"

namespace deskvane {

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

using Handler = void (*)(CConnect&);

// Ties the add-in to its Office host and refreshes the ribbon on the host's events. OnConnection
// tries Excel, Word and PowerPoint in turn and advises an ApplicationSink where the host supports
// it; the sink looks up an event id in its application's table and runs a small handler, which may
// change the cell-editing flag and then invalidates the ribbon. The manager and the storage are
// created on first use, and OnDisconnection lets go of both before logging ends. A test interface
// gives access to a path, the storage and a map of text flags.
void Invalidate(CConnect& addin)
{
    addin.InvalidateRibbon();
}
void ClearAndInvalidate(CConnect& addin)
{
    // The flag changes before the ribbon is invalidated, so a host that then asks for the button's
    // state meets the new value.
    addin.SetCellEditing(false);
    addin.InvalidateRibbon();
}
void SetAndInvalidate(CConnect& addin)
{
    addin.SetCellEditing(true);
    addin.InvalidateRibbon();
}

struct EventEntry {
    DISPID id;
    Handler handler;
};

namespace ev = office_events;

// A double-click on a sheet is the one event that sets the cell-editing flag. A new or opened
// workbook leaves the flag alone and only refreshes the ribbon; the other events clear it.
// Handling a further event takes just another row, since Invoke searches by id.
constexpr EventEntry kExcelEvents[] = {
    {ev::kExcelSheetSelectionChange, ClearAndInvalidate},
    {ev::kExcelSheetBeforeDoubleClick, SetAndInvalidate},
    {ev::kExcelSheetDeactivate, ClearAndInvalidate},
    {ev::kExcelSheetChange, ClearAndInvalidate},
    {ev::kExcelNewWorkbook, Invalidate},
    {ev::kExcelWorkbookOpen, Invalidate},
    {ev::kExcelWorkbookDeactivate, ClearAndInvalidate},
    {ev::kExcelWindowActivate, ClearAndInvalidate},
    {ev::kExcelWindowDeactivate, ClearAndInvalidate},
};
constexpr EventEntry kWordEvents[] = {
    {ev::kWordDocumentOpen, Invalidate},          {ev::kWordNewDocument, Invalidate},
    {ev::kWordWindowActivate, Invalidate},        {ev::kWordWindowDeactivate, Invalidate},
    {ev::kWordWindowSelectionChange, Invalidate},
};
constexpr EventEntry kPowerPointEvents[] = {
    {ev::kPowerPointWindowSelectionChange, Invalidate}, {ev::kPowerPointWindowActivate, Invalidate},
    {ev::kPowerPointWindowDeactivate, Invalidate},      {ev::kPowerPointAfterNewPresentation, Invalidate},
    {ev::kPowerPointAfterPresentationOpen, Invalidate},
};

// One application's event interface and its table, as a range that stops before end. The tables
// have static lifetime, so a sink can keep a plain pointer to its row.
struct SinkKind {
    const IID* source;
    const EventEntry* begin;
    const EventEntry* end;
};
// The order matters: OnConnection uses 0, 1 and 2 for Excel, Word and PowerPoint, both here and in
// sinks_.
const SinkKind kSinkKinds[3] = {
    {&DIID_ExcelAppEvents, std::begin(kExcelEvents), std::end(kExcelEvents)},
    {&DIID_WordApplicationEvents2, std::begin(kWordEvents), std::end(kWordEvents)},
    {&DIID_PowerPointEApplication, std::begin(kPowerPointEvents), std::end(kPowerPointEvents)},
};

}  // namespace

// A dispatch sink of one application's events. It holds no reference on the add-in: the add-in
// disconnects it before it goes.
class ApplicationSink final : public platform::com::Object<ApplicationSink, IDispatch> {
public:
    STDMETHODIMP GetTypeInfoCount(UINT* count) override
    {
        if (!count) return E_INVALIDARG;
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override
    {
        if (info) *info = nullptr;
        return DISP_E_BADINDEX;
    }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }

    ApplicationSink(CConnect* owner, const SinkKind* kind) : owner_(owner), kind_(kind) {}
    // The host may hold its reference to the sink longer than the add-in lives. Once the owner is
    // cleared, Invoke returns without touching it.
    void Detach() { owner_ = nullptr; }

    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        if (!owner_) return S_OK;
        // Ids without a row also end in S_OK, because the host sends every event of the interface
        // and not just the listed ones.
        for (const EventEntry* e = kind_->begin; e != kind_->end; ++e) {
            if (e->id == id) {
                e->handler(*owner_);
                break;
            }
        }
        return S_OK;
    }

protected:
    // A connection point asks the sink for its own source interface during Advise, so that IID
    // must be answered, here with the plain IDispatch.
    IUnknown* FindInterface(REFIID iid) override
    {
        return iid == *kind_->source ? static_cast<IDispatch*>(this) : nullptr;
    }

private:
    CConnect* owner_;
    const SinkKind* kind_;
};

struct CConnect::SinkLink {
    ComPtr<ApplicationSink> sink;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;

    ~SinkLink()
    {
        // The sink is detached first, so an event arriving during Unadvise no longer reaches the
        // add-in.
        sink->Detach();
        point->Unadvise(cookie);
    }
};

CConnect::CConnect(platform::com::ServerModule* module) : Object(module)
{
    Gdiplus::GdiplusStartupInput input;
    // A zero token marks a failed start, and the destructor then skips the matching shutdown.
    if (Gdiplus::GdiplusStartup(&gdiplusToken_, &input, nullptr) != Gdiplus::Ok) gdiplusToken_ = 0;
    cellEditing_ = false;
}

CConnect::~CConnect()
{
    for (auto& link : sinks_) link.reset();
    if (gdiplusToken_) Gdiplus::GdiplusShutdown(gdiplusToken_);
}

HRESULT CConnect::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    if (out) *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    return Object::CreateInstance(nullptr, iid, out);
}

HRESULT CConnect::OnConnection(IDispatch* Application, LONG, IDispatch* AddInInst, SAFEARRAY**)
{
    application_.Reset();
    addInInstance_.Reset();
    if (Application) Application->QueryInterface(IID_PPV_ARGS(&application_));
    if (AddInInst) AddInInst->QueryInterface(IID_PPV_ARGS(&addInInstance_));

    try {
        // The current user's value names this add-in's class only while the component is absent.
        // If it is installed, the value is removed.
        if (IsLeafvaneComponentInstalled()) {
            KrBase::DeleteUserRegistryValue(kSecurityKey, kEncryptionValue);
        } else {
            KrBase::SetUserRegistryString(kSecurityKey, kEncryptionValue, kConnectClsidText);
        }
    } catch (...) {
        // The registration is refreshed at the next start; the add-in works without it.
    }

    KrLog_Initialize(u"DeskvaneDocs");

    if (!Application) return S_OK;
    // Connects one kind of application, taking the wanted interface type from the pointer passed
    // as keep. A host of another kind drops out at the first QueryInterface: in Word, index 0
    // stops there and index 1 goes on to Advise.
    const auto connect = [&](int index, auto& keep) {
        using App = std::remove_reference_t<decltype(*keep.Get())>;
        ComPtr<App> app;
        if (FAILED(Application->QueryInterface(IID_PPV_ARGS(&app))) || !app) return;
        ComPtr<IConnectionPointContainer> container;
        if (FAILED(app->QueryInterface(IID_PPV_ARGS(&container))) || !container) return;
        auto link = std::make_unique<SinkLink>();
        if (FAILED(container->FindConnectionPoint(*kSinkKinds[index].source, &link->point)) || !link->point) return;
        link->sink.Attach(new ApplicationSink(this, &kSinkKinds[index]));
        link->sink->AddRef();
        if (FAILED(link->point->Advise(static_cast<IDispatch*>(link->sink.Get()), &link->cookie))) {
            link->sink->Detach();
            return;
        }
        // Reached only after Advise has succeeded, so the application pointer is stored together
        // with a live sink.
        sinks_[index] = std::move(link);
        keep = std::move(app);
    };
    connect(0, excel_);
    connect(1, word_);
    connect(2, powerPoint_);
    return S_OK;
}

HRESULT CConnect::OnDisconnection(LONG RemoveMode, SAFEARRAY**)
{
    {
        AddinLog log("DeskvaneDocs.CConnect.OnDisconnection");
        log.Info(FormatString("Entering.  Mode: %d", static_cast<int>(RemoveMode)));
        storage_.Reset();
        if (manager_) {
            // Others may still hold the manager, so it is told to drop the logger before our
            // reference goes and logging shuts down.
            manager_->SetLogger(nullptr);
            manager_.Reset();
        }
        sessions_.clear();
        for (auto& link : sinks_) link.reset();
        excel_.Reset();
        word_.Reset();
        powerPoint_.Reset();
        application_.Reset();
        addInInstance_.Reset();
        log.Debug("Uninitializing KrLog.");
    }
    // Stands outside the block so that the last log line is written before logging ends.
    KrLog_Uninitialize();
    ribbon_.Reset();
    return S_OK;
}

ComPtr<IManager> CConnect::GetManager()
{
    AddinLog log("DeskvaneDocs.CConnect.GetManager");
    log.Info("Entering");
    if (!manager_) {
        ComPtr<IManager> manager;
        if (FAILED(CoCreateInstance(CLSID_Manager, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&manager))) || !manager) {
            log.Error("Failed to create IManager instance.");
            return nullptr;
        }
        ComPtr<IUnknown> controller;
        if (KrLoggingWrapper* wrapper = KrLoggingManager::Module().Wrapper()) {
            if (ComPtr<IKrLogging> logging = wrapper->Interface()) logging->QueryInterface(IID_PPV_ARGS(&controller));
        }
        // The controller is null when logging has no wrapper or interface to offer. manager_ is
        // assigned only after this call, so a failed creation leaves it empty and the next call
        // tries again.
        manager->SetLogger(controller.Get());
        manager_ = std::move(manager);
    }
    log.Info("Exiting");
    return manager_;
}

ComPtr<IIBEStorage> CConnect::GetIBEStorage()
{
    AddinLog log("DeskvaneDocs.CConnect.GetIBEStorage");
    if (!storage_) {
        log.Debug("Initializing m_pStorage member.");
        log.Debug("Constructing IManager.");
        // The storage is not created unless a manager exists. A storage set through put_Storage
        // skips this branch and is returned as it is.
        if (!GetManager()) {
            log.Error("Failed to create IManager instance.");
            return nullptr;
        }
        log.Debug("Constructing OrvantaIBEStorage.");
        ComPtr<IOrvantaIBEStorage> created;
        if (SUCCEEDED(CoCreateInstance(CLSID_OrvantaIBEStorage, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&created))) &&
            created) {
            created->QueryInterface(IID_PPV_ARGS(&storage_));
        }
    }
    return storage_;
}

void CConnect::InvalidateRibbon()
{
    if (ribbon_) ribbon_->Invalidate();
}

std::shared_ptr<DocSession> CConnect::Session(LONG id) const
{
    const auto found = sessions_.find(id);
    return found == sessions_.end() ? nullptr : found->second;
}

// ---------------------------------------------------------------------------------------------
// ITesting
// ---------------------------------------------------------------------------------------------
HRESULT CConnect::get_ProtectPath(BSTR* pVal)
{
    if (!pVal) return E_INVALIDARG;
    return protectPath_.CopyTo(pVal);
}

HRESULT CConnect::put_ProtectPath(BSTR newVal)
{
    // A null path is stored as an empty string. The copy is made first, so running out of memory
    // leaves the old path in place.
    Bstr copy(newVal ? platform::com::BstrView(newVal) : std::u16string_view());
    if (!copy.Get()) return E_OUTOFMEMORY;
    protectPath_ = std::move(copy);
    return S_OK;
}

HRESULT CConnect::get_Storage(IIBEStorage** pVal)
{
    if (!pVal) return E_INVALIDARG;
    return storage_.CopyTo(pVal);
}

HRESULT CConnect::put_Storage(IDispatch* newVal)
{
    if (!newVal) return E_INVALIDARG;
    ComPtr<IIBEStorage> storage;
    // An object without the storage interface clears the current storage and still succeeds;
    // GetIBEStorage then creates one when next asked.
    if (FAILED(newVal->QueryInterface(IID_PPV_ARGS(&storage)))) storage.Reset();
    storage_ = std::move(storage);
    return S_OK;
}

HRESULT CConnect::put_ExitOnEnterProtectEnterIdentityPage(VARIANT_BOOL newVal)
{
    // Kept as text in the map that get_TestFlag reads. Only VARIANT_TRUE, which is -1, counts as
    // true: a caller passing 1 stores "false".
    testFlags_[u"exitOnEnterProtectEnterIdentityPage"] = newVal == VARIANT_TRUE ? u"true" : u"false";
    return S_OK;
}

HRESULT CConnect::get_LastUIPage(BSTR* pVal)
{
    if (!pVal) return E_INVALIDARG;
    return lastUiPage_.CopyTo(pVal);
}

HRESULT CConnect::put_NextOnEnterProtectWelcomePage(VARIANT_BOOL newVal)
{
    testFlags_[u"nextOnEnterProtectWelcomePage"] = newVal == VARIANT_TRUE ? u"true" : u"false";
    return S_OK;
}

HRESULT CConnect::get_TestFlag(BSTR FlagName, BSTR* pVal)
{
    if (!FlagName || !pVal) return E_INVALIDARG;
    *pVal = nullptr;
    // An unknown name gives an empty string and not an error, and the lookup itself adds that name
    // to the map with an empty value.
    const std::u16string& value = testFlags_[std::u16string(platform::com::BstrView(FlagName))];
    *pVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    return *pVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT CConnect::put_TestFlag(BSTR FlagName, BSTR newVal)
{
    if (!FlagName || !newVal) return E_INVALIDARG;
    testFlags_[std::u16string(platform::com::BstrView(FlagName))] = std::u16string(platform::com::BstrView(newVal));
    return S_OK;
}

}  // namespace deskvane

/*
 * Plays a word processor towards COM add-ins: one application object is created per host, add-ins
 * are connected to it, and documents are opened in windows of their own. WordHost's State holds
 * the owning references, while the application keeps just a plain pointer to the active document,
 * set by Open and Activate, and answers from it. An add-in that has attached a sink to the
 * application's connection point hears of each Activate. Queued key messages are turned into the
 * `sent` callback by PumpKeys. At shutdown the add-ins are disconnected first, while the
 * application and the documents still exist.
 */
#include "wordhost.h"

#include "platform/com_connection.h"
#include "platform/com_dispatch.h"
#include "platform/com_object.h"
#include "platform/office_testing.h"
#include "platform/registry.h"
#include "platform/ui.h"
#include "platform/ui_input.h"

namespace wordhost {

using platform::com::ComPtr;

namespace {

// Stands for the author of a written e-mail. It has no dispatch members: that the object is there
// at all is the information.
class Author final : public platform::com::Object<Author, IDispatch> {
public:
    PLATFORM_DISPATCH_NONE
};

class Email final : public platform::com::Object<Email, WordEmail> {
public:
    explicit Email(bool written) : written_(written) {}
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP get_CurrentEmailAuthor(IDispatch** author) override
    {
        if (!author) return E_POINTER;
        *author = nullptr;
        // An e-mail that was not written still answers S_OK and leaves the null set above, so a
        // caller must test the pointer as well as the result.
        return written_ ? Author::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(author)) : S_OK;
    }

private:
    bool written_;
};

class Document final : public platform::com::Object<Document, OfficeDocument> {
public:
    // Takes over the window, which the destructor destroys. Holding the application here makes no
    // reference cycle, because HostApplication points back at its document without owning it.
    Document(IDispatch* application, HWND window, bool email)
        : window_(window), email_(email), bars_(platform::office::MakeCommandBars(window)), application_(application)
    {
    }
    ~Document() override
    {
        if (window_) DestroyWindow(window_);
    }
    PLATFORM_DISPATCH_FROM_TABLE(Document, Table())
    STDMETHODIMP get_FullName(BSTR* name) override
    {
        if (!name) return E_POINTER;
        *name = SysAllocString(email_ ? u"Message" : u"Document1");
        return S_OK;
    }
    STDMETHODIMP get_EncryptionProvider(BSTR* provider) override
    {
        if (!provider) return E_POINTER;
        *provider = SysAllocString(u"");
        return S_OK;
    }
    // Accepts any provider and drops it, so get_EncryptionProvider answers the same afterwards.
    STDMETHODIMP put_EncryptionProvider(BSTR) override { return S_OK; }
    STDMETHODIMP get_CommandBars(_CommandBars** bars) override { return bars_.CopyTo(bars); }
    STDMETHODIMP get_Application(IDispatch** application) override { return application_.CopyTo(application); }

    HWND window_;
    bool email_;
    ComPtr<_CommandBars> bars_;

private:
    static const platform::com::DispatchTable<Document>& Table()
    {
        static const platform::com::DispatchTable<Document> table{
            {u"Email", 0x14F, DISPATCH_PROPERTYGET, [](Document& self, WORD, DISPPARAMS*, VARIANT* result) {
                 if (!result) return S_OK;
                 result->vt = VT_DISPATCH;
                 return Email::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&result->pdispVal),
                                              self.email_);
             }}};
        return table;
    }

    ComPtr<IDispatch> application_;
};

class HostApplication final
    : public platform::com::Object<HostApplication, WordApplication, IConnectionPointContainer> {
public:
    explicit HostApplication(std::u16string version)
        : version_(std::move(version)), points_(this, {DIID_WordApplicationEventsWindow})
    {
    }
    PLATFORM_DISPATCH_FROM_TABLE(HostApplication, Table())
    STDMETHODIMP get_ActiveDocument(OfficeDocument** document) override
    {
        if (!document) return E_POINTER;
        *document = active;
        // The caller gets a reference of its own to release. With no active document the answer is
        // S_OK and null.
        if (active) active->AddRef();
        return S_OK;
    }
    STDMETHODIMP get_Documents(OfficeDocumentCollection** documents) override
    {
        if (documents) *documents = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP get_CommandBars(_CommandBars** bars) override
    {
        if (!bars) return E_POINTER;
        *bars = nullptr;
        // The application has no bars of its own: it passes on those of the active document, so
        // the answer changes with Open and Activate.
        return active ? active->get_CommandBars(bars) : S_OK;
    }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override
    {
        return points_.EnumConnectionPoints(points);
    }
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override
    {
        return points_.FindConnectionPoint(iid, point);
    }
    void FireActivate(OfficeDocument* document)
    {
        points_.Find(DIID_WordApplicationEventsWindow)->ForEach<IDispatch>([document](IDispatch* sink) {
            VARIANT args[2];
            VariantInit(&args[0]);
            VariantInit(&args[1]);
            // DISPPARAMS holds its arguments in reverse order: args[1] is the event's first
            // parameter, args[0] its second. Both pointers are only lent for the call, with no
            // AddRef here and no VariantClear after, so a sink that keeps one must add its own
            // reference.
            args[1].vt = VT_DISPATCH;
            args[1].pdispVal = document;
            args[0].vt = VT_DISPATCH;
            args[0].pdispVal = document;  // the window stands for itself by its document here
            DISPPARAMS params{args, nullptr, 2, 0};
            sink->Invoke(office_events::kWordWindowActivate, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                         nullptr, nullptr, nullptr);
        });
    }

    // Not owned: the host's document list keeps the object alive, so this must be reset before
    // that list is emptied.
    Document* active = nullptr;

private:
    static const platform::com::DispatchTable<HostApplication>& Table()
    {
        static const platform::com::DispatchTable<HostApplication> table{
            {u"Version", 0x18, DISPATCH_PROPERTYGET, [](HostApplication& self, WORD, DISPPARAMS*, VARIANT* result) {
                 if (!result) return S_OK;
                 result->vt = VT_BSTR;
                 result->bstrVal = SysAllocStringLen(self.version_.data(), static_cast<UINT>(self.version_.size()));
                 return S_OK;
             }}};
        return table;
    }

    std::u16string version_;
    platform::com::ConnectionPoints points_;
};

// A plain downcast without a check: the pointer must come from Open, as any other OfficeDocument
// implementation would be misread.
Document* AsDocument(OfficeDocument* document)
{
    return static_cast<Document*>(document);
}

}  // namespace

// The owning side of the host. Documents stay in the list until the host is destroyed, so a
// pointer from Open remains valid for that long even if the caller lets go of its own reference.
struct WordHost::State {
    ComPtr<HostApplication> application;
    std::vector<ComPtr<Document>> documents;
    std::vector<ComPtr<_IDTExtensibility2>> addIns;
};

WordHost::WordHost(std::u16string version) : state_(std::make_unique<State>())
{
    HostApplication::CreateInstance(nullptr, IID_WordApplication, reinterpret_cast<void**>(&state_->application),
                                    std::move(version));
}

// The order matters: add-ins may still use the application and its documents while they
// disconnect. The active pointer is cleared next, since someone outside may hold the application
// longer than the host lives and would otherwise reach a released document.
WordHost::~WordHost()
{
    DisconnectAll();
    state_->application->active = nullptr;
    state_->documents.clear();
}

ComPtr<IDispatch> WordHost::Application() const
{
    return ComPtr<IDispatch>(static_cast<WordApplication*>(state_->application.Get()));
}

HRESULT WordHost::Connect(IUnknown* addIn)
{
    ComPtr<_IDTExtensibility2> connection;
    if (!addIn || FAILED(addIn->QueryInterface(IID__IDTExtensibility2, reinterpret_cast<void**>(&connection))))
        return E_NOINTERFACE;
    // The temporary from Application() lives to the end of this statement, so the raw pointer
    // holds throughout OnConnection.
    const HRESULT hr = connection->OnConnection(Application().Get(), ext_cm_Startup, nullptr, nullptr);
    // An add-in that refuses the connection is not kept, and so gets no OnDisconnection later.
    if (SUCCEEDED(hr)) state_->addIns.push_back(connection);
    return hr;
}

// Walks the subkeys, whose names are the add-ins' ProgIDs. An entry that cannot be read, created
// or connected is skipped without ending the walk: with three entries of LoadBehavior 3, 2 and 3,
// all creatable, of which the last refuses its connection, the result is 1. A missing key gives 0.
int WordHost::LoadRegisteredAddIns()
{
    HKEY addIns = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Office\\Word\\Addins", 0, KEY_READ, &addIns) !=
        ERROR_SUCCESS)
        return 0;
    int loaded = 0;
    for (DWORD index = 0;; ++index) {
        char16_t progId[256];
        // Set anew in each round, because RegEnumKeyExW takes the buffer's size here and
        // overwrites it with the length of the name.
        DWORD length = 256;
        if (RegEnumKeyExW(addIns, index, progId, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY entry = nullptr;
        DWORD behavior = 0, size = sizeof behavior, type = 0;
        if (RegOpenKeyExW(addIns, progId, 0, KEY_READ, &entry) != ERROR_SUCCESS) continue;
        const LONG read =
            RegQueryValueExW(entry, u"LoadBehavior", nullptr, &type, reinterpret_cast<BYTE*>(&behavior), &size);
        RegCloseKey(entry);
        CLSID clsid{};
        ComPtr<IUnknown> addIn;
        // The checks run left to right, so a class is looked up and created only after the value
        // has proved to be a REG_DWORD of exactly 3.
        if (read != ERROR_SUCCESS || type != REG_DWORD || behavior != 3 || FAILED(CLSIDFromProgID(progId, &clsid)) ||
            FAILED(
                CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&addIn))))
            continue;
        if (SUCCEEDED(Connect(addIn.Get()))) ++loaded;
    }
    RegCloseKey(addIns);
    return loaded;
}

// Emptying the list makes a second call harmless, which matters because the destructor calls this
// again after a host that was disconnected by hand.
void WordHost::DisconnectAll()
{
    for (auto& addIn : state_->addIns) addIn->OnDisconnection(ext_dm_HostShutdown, nullptr);
    state_->addIns.clear();
}

ComPtr<OfficeDocument> WordHost::Open(const DocumentSetup& setup)
{
    HWND window = CreateWindowExW(0, u"STATIC", setup.email ? u"Untitled Message" : u"Document1", 0, 0, 0, 800, 600,
                                  nullptr, nullptr, nullptr, nullptr);
    ComPtr<Document> document;
    Document::CreateInstance(nullptr, IID_OfficeDocument, reinterpret_cast<void**>(&document), Application().Get(),
                             window, setup.email);
    ComPtr<CommandBar> menuBar = platform::office::AddHostBar(document->bars_.Get(), u"Menu Bar", true, 1);
    const char16_t* menus[] = {u"&File", u"&Edit", u"&View", u"&Insert", u"&Help", u"&Window", u"&Tools"};
    // Control ids run up from 30002 while the captions repeat after seven: five menus give 30002
    // to 30006, "&File" to "&Help", and an eighth would be 30009 with "&File" again.
    for (int i = 0; i < setup.menus; ++i)
        platform::office::AddHostControl(menuBar.Get(), msoControlPopup, 30002 + i, menus[i % 7]);
    if (setup.email && setup.envelope)
        platform::office::AddHostBar(document->bars_.Get(), u"Envelope", setup.envelopeVisible, setup.envelopeRow);
    state_->documents.push_back(document);
    state_->application->active = document.Get();
    return ComPtr<OfficeDocument>(document.Get());
}

void WordHost::Activate(OfficeDocument* document)
{
    if (!document) return;
    // Set before the event goes out, so that a sink asking for the active document or its bars
    // already gets the new one.
    state_->application->active = AsDocument(document);
    SetForegroundWindow(AsDocument(document)->window_);
    SetActiveWindow(AsDocument(document)->window_);
    state_->application->FireActivate(document);
}

HWND WordHost::WindowOf(OfficeDocument* document) const
{
    return document ? AsDocument(document)->window_ : nullptr;
}

ComPtr<_CommandBars> WordHost::BarsOf(OfficeDocument* document) const
{
    return document ? AsDocument(document)->bars_ : nullptr;
}

// Takes key messages off the queue until none is left and then returns without waiting. They are
// not dispatched, so the windows themselves do not see them.
void WordHost::PumpKeys()
{
    MSG message;
    bool alt = false;
    while (PeekMessageW(&message, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
        const bool down = message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN;
        if (message.wParam == VK_MENU) {
            // Alt counts as held from its key-down to its key-up. The state is local, so an Alt
            // pressed in one call is forgotten by the next.
            alt = down;
            continue;
        }
        // The message carries a virtual key code, which for letters equals the upper-case
        // character: 'S' matches the S key, a lower-case 's' would not. The step through unsigned
        // char keeps a character above 127 from turning into a huge value by sign extension.
        if (!down || !alt || message.wParam != static_cast<WPARAM>(static_cast<unsigned char>(accelerator))) continue;
        // The message's window picks the document, so the same keys in a plain document's window
        // send nothing.
        for (auto& document : state_->documents)
            if (document->window_ == message.hwnd && document->email_ && sent) sent(document.Get());
    }
}

}  // namespace wordhost

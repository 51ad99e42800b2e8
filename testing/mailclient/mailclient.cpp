#include "mailclient.h"

#include "platform/com_object.h"
#include "platform/core_library.h"
#include "platform/ui.h"

namespace mailclient {

using platform::com::ComPtr;

namespace {

// The mail client's callback for one context.
class Callback final : public platform::com::Object<Callback, IExchExtCallback, IOutlookExtCallback> {
public:
    HWND window = nullptr;
    ComPtr<IMAPISession> session;
    ComPtr<IMsgStore> store;
    ComPtr<IMAPIProp> object;
    ComPtr<IUnknown> modelObject;  // the application in the task context, the item in a message window

    STDMETHODIMP GetWindow(HWND* out) override
    {
        if (!out) return E_INVALIDARG;
        *out = window;
        return S_OK;
    }
    STDMETHODIMP GetSession(IMAPISession** out, IAddrBook** book) override
    {
        if (book) *book = nullptr;
        if (!out) return E_INVALIDARG;
        return session.CopyTo(out);
    }
    STDMETHODIMP GetObject(IMsgStore** outStore, IMAPIProp** outObject) override
    {
        if (outStore) store.CopyTo(outStore);
        if (outObject) object.CopyTo(outObject);
        return object ? S_OK : E_FAIL;
    }
    STDMETHODIMP GetMenuPos(ULONG, HMENU* menu, ULONG*, ULONG*, ULONG) override
    {
        if (menu) *menu = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetSelectionCount(ULONG* count) override
    {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetSelectionItem(ULONG, ULONG*, LPENTRYID*, ULONG*, LPSTR, ULONG, ULONG*, ULONG) override
    {
        return MAPI_E_NOT_FOUND;
    }
    STDMETHODIMP GetObject(IUnknown** out) override { return modelObject.CopyTo(out); }
    STDMETHODIMP GetOfficeCharacter(void** out) override
    {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
};

ComPtr<Callback> NewCallback()
{
    IExchExtCallback* raw = nullptr;
    if (FAILED(Callback::CreateInstance(nullptr, IID_IExchExtCallback, reinterpret_cast<void**>(&raw))) || !raw)
        return nullptr;
    ComPtr<Callback> callback;
    callback.Attach(static_cast<Callback*>(raw));
    return callback;
}

// The folder whose entry id `object` holds in `tag` (a store's special folder, a message's parent).
ComPtr<IMAPIFolder> Folder(IMsgStore* store, IMAPIProp* object, ULONG tag)
{
    LPSPropValue id = nullptr;
    if (!store || !object || FAILED(HrGetOneProp(object, tag, &id))) return nullptr;
    ComPtr<IMAPIFolder> folder;
    ULONG type = 0;
    store->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), &IID_IMAPIFolder, MAPI_MODIFY,
                     &type, reinterpret_cast<IUnknown**>(&folder));
    MAPIFreeBuffer(id);
    return folder;
}

// Moves the message with entry id `id` from `from` to `to`; its new entry id, or empty.
std::string Move(IMAPIFolder* from, IMAPIFolder* to, const std::string& id)
{
    if (!from || !to) return {};
    SBinary entry{static_cast<ULONG>(id.size()), reinterpret_cast<LPBYTE>(const_cast<char*>(id.data()))};
    ENTRYLIST list{1, &entry};
    if (FAILED(from->CopyMessages(&list, &IID_IMAPIFolder, to, 0, nullptr, MESSAGE_MOVE))) return {};
    // The newest message of the destination is the one moved.
    ComPtr<IMAPITable> table;
    if (FAILED(to->GetContentsTable(0, &table))) return {};
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    if (FAILED(HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)) ||
        !rows || rows->cRows == 0) {
        FreeProws(rows);
        return {};
    }
    const SBinary& bin = rows->aRow[rows->cRows - 1].lpProps[0].Value.bin;
    std::string moved(reinterpret_cast<const char*>(bin.lpb), bin.cb);
    FreeProws(rows);
    return moved;
}

}  // namespace

struct MailClient::Context {
    IExchExt* extension = nullptr;
    ComPtr<Callback> callback;
    HWND window = nullptr;
    ~Context()
    {
        if (extension) extension->Release();
        if (window) DestroyWindow(window);
    }
};

MailClient::MailClient(IMAPISession* session, std::u16string version) : session_(session), outlook_(std::move(version))
{
}

MailClient::~MailClient()
{
    Stop();
    if (module_) FreeLibrary(module_);
}

bool MailClient::Load(const std::u16string& modulePath)
{
    module_ = LoadLibraryW(reinterpret_cast<LPCWSTR>(modulePath.c_str()));
    if (!module_) return false;
    entry_ = reinterpret_cast<LPFNEXCHEXTENTRY>(GetProcAddress(module_, "ExchEntryPoint"));
    return entry_ != nullptr;
}

HWND MailClient::NewWindow(const char16_t* caption)
{
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = u"rctrl_renwnd32";
        return RegisterClassExW(&wc) != 0;
    }();
    if (!registered) return nullptr;
    return CreateWindowExW(0, u"rctrl_renwnd32", caption, 0, 0, 0, 640, 480, nullptr, nullptr, nullptr, nullptr);
}

HRESULT MailClient::Open(ULONG code, IMAPIProp* message, IMsgStore* store)
{
    if (!entry_) return E_FAIL;
    auto context = std::make_unique<Context>();
    context->callback = NewCallback();
    if (!context->callback) return E_OUTOFMEMORY;
    context->window = NewWindow(code == EECONTEXT_TASK ? u"Task" : u"Message");
    context->callback->window = context->window;
    context->callback->session = session_;
    context->callback->store = ComPtr<IMsgStore>(store);
    context->callback->object = ComPtr<IMAPIProp>(message);
    if (code == EECONTEXT_TASK) {
        context->callback->modelObject = ComPtr<IUnknown>(outlook_.Application().Get());
    } else if (message) {
        ComPtr<IMessage> mail;
        if (SUCCEEDED(message->QueryInterface(IID_IMessage, reinterpret_cast<void**>(&mail))))
            context->callback->modelObject =
                ComPtr<IUnknown>(platform::outlook::ScriptedOutlook::MailItem(mail.Get()).Get());
    }
    context->extension = entry_();
    if (!context->extension) return E_FAIL;
    const HRESULT hr = context->extension->Install(context->callback.Get(), code, 0);
    if (code == EECONTEXT_TASK)
        task_ = std::move(context);
    else
        contexts_.push_back(std::move(context));
    return hr;
}

HRESULT MailClient::Start()
{
    const HRESULT hr = Open(EECONTEXT_TASK);
    Open(EECONTEXT_VIEWER);
    return hr;
}

HRESULT MailClient::Send(IMessage* message, IMsgStore* store, ULONG flags, std::string* sentEntryId)
{
    if (sentEntryId) sentEntryId->clear();
    HRESULT hr = Open(EECONTEXT_SENDNOTEMESSAGE, message, store);
    if (FAILED(hr)) return hr;
    Context& compose = *contexts_.back();
    ComPtr<IExchExtMessageEvents> events;
    if (FAILED(compose.extension->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events))))
        return E_NOINTERFACE;
    events->OnSubmit(compose.callback.Get());
    if (ComPtr<_MailItem> item; compose.callback->modelObject && SUCCEEDED(compose.callback->modelObject.As(&item)))
        item->Save();
    hr = events->OnWriteComplete(compose.callback.Get(), flags);
    events->OnSubmitComplete(compose.callback.Get(), flags);
    if (FAILED(hr)) return hr;  // the message stays in the compose window
    LPSPropValue id = nullptr;
    if (FAILED(HrGetOneProp(message, PR_ENTRYID, &id))) return hr;
    std::string entryId(reinterpret_cast<const char*>(id->Value.bin.lpb), id->Value.bin.cb);
    MAPIFreeBuffer(id);
    ComPtr<IMAPIFolder> outbox = Folder(store, store, PR_IPM_OUTBOX_ENTRYID);
    ComPtr<IMAPIFolder> sent = Folder(store, store, PR_IPM_SENTMAIL_ENTRYID);
    std::string queued = Move(Folder(store, message, PR_PARENT_ENTRYID).Get(), outbox.Get(), entryId);
    std::string delivered = Move(outbox.Get(), sent.Get(), queued);
    if (sentEntryId) *sentEntryId = delivered;
    return hr;
}

void MailClient::Stop()
{
    contexts_.clear();
    task_.reset();
}

}  // namespace mailclient

/*
 * Plays the mail client's side for an add-in module: it hands the module a callback object for
 * each context (task, viewer, reading or compose window) and fires message and selection events at
 * it. Open builds every context and works only after Load has succeeded; Read, Send and Compose
 * start from it. Send and Ctrl+Enter in a compose window share Submit, which takes a message
 * through the Outbox to Sent Items. Queued failures and the selection are shared with the
 * callbacks, so later changes reach contexts already open. Mailbox supplies the MAPI session,
 * store and messages.
 */
#include "mailclient.h"

#include <cstring>
#include <functional>
#include <mutex>

#include "platform/com_dispatch.h"
#include "platform/com_object.h"
#include "platform/core_library.h"
#include "platform/core_string.h"
#include "platform/mapi_testing.h"
#include "platform/office_testing.h"
#include "platform/ui.h"

namespace mailclient {

using platform::com::ComPtr;

namespace mail = platform::mail;
using Failures = std::map<std::string, std::vector<HRESULT>>;

namespace {

constexpr GUID kPublicStrings = platform::MakeGuid("{00020329-0000-0000-C000-000000000046}");
constexpr ULONG kTagHtml = PROP_TAG(PT_BINARY, 0x1013);
constexpr ULONG kTagEditorFormat = PROP_TAG(PT_LONG, 0x5909);
constexpr ULONG kTagInternetCodePage = PROP_TAG(PT_LONG, 0x3FDE);
constexpr ULONG kIdSubject = 0x0037, kIdMessageFlags = 0x0E07, kIdBody = 0x1000, kIdSenderName = 0x0C1A,
                kIdSenderAddressType = 0x0C1E, kIdSenderAddress = 0x0C1F, kIdAddressType = 0x3002,
                kIdEmailAddress = 0x3003, kIdObjectType = 0x0FFE, kIdAttachMethod = 0x3705,
                kIdAttachLongFileName = 0x3707, kIdAttachFileName = 0x3704, kIdAttachData = 0x3701,
                kIdAttachSize = 0x0E20;
constexpr LONG kEditorText = 1, kEditorHtml = 2, kUnsent = 0x8, kByValue = 1;

// The scripted failure of `call`, taken once; S_OK when none is queued.
HRESULT Take(Failures* failures, const std::string& call)
{
    // Failures queue up per call name and are used in order: with two queued for "GetObject", the
    // next two calls fail and the third runs normally. Other call names are not affected.
    if (!failures) return S_OK;
    auto it = failures->find(call);
    if (it == failures->end() || it->second.empty()) return S_OK;
    const HRESULT hr = it->second.front();
    it->second.erase(it->second.begin());
    return hr;
}

// The mail client's callback for one context.
class Callback final : public platform::com::Object<Callback, IExchExtCallback, IOutlookExtCallback> {
public:
    // Open fills these fields before it calls Install, because the extension may use the callback
    // from inside that call.
    HWND window = nullptr;
    ComPtr<IMAPISession> session;
    ComPtr<IMsgStore> store;
    ComPtr<IMAPIProp> object;
    ComPtr<IUnknown> modelObject;  // the application in the task context, the item in a message window
    std::shared_ptr<Failures> failures;
    // Points at the same vector that Select overwrites in place, so an open context sees a new
    // selection without being rebuilt. Null counts as an empty selection.
    std::shared_ptr<const std::vector<std::string>> selection;  // the main window's

    STDMETHODIMP GetWindow(HWND* out) override
    {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        // The output is already cleared here, so a scripted failure never leaves the caller with a
        // stale handle.
        if (const HRESULT hr = Take(failures.get(), "GetWindow"); FAILED(hr)) return hr;
        *out = window;
        return S_OK;
    }
    STDMETHODIMP GetSession(IMAPISession** out, IAddrBook** book) override
    {
        if (book) *book = nullptr;
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (const HRESULT hr = Take(failures.get(), "GetSession"); FAILED(hr)) return hr;
        return session.CopyTo(out);
    }
    STDMETHODIMP GetObject(IMsgStore** outStore, IMAPIProp** outObject) override
    {
        if (outStore) *outStore = nullptr;
        if (outObject) *outObject = nullptr;
        // Both outputs are null by now, so a scripted failure hands out neither the store nor the
        // message.
        if (const HRESULT hr = Take(failures.get(), "GetObject"); FAILED(hr)) return hr;
        if (outStore) store.CopyTo(outStore);
        if (outObject) object.CopyTo(outObject);
        // A context opened without a message, such as the task context, answers E_FAIL even where
        // a store was handed out.
        return object ? S_OK : E_FAIL;
    }
    STDMETHODIMP GetMenuPos(ULONG, HMENU* menu, ULONG*, ULONG*, ULONG) override
    {
        if (menu) *menu = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetSelectionCount(ULONG* count) override
    {
        if (!count) return E_INVALIDARG;
        *count = selection ? static_cast<ULONG>(selection->size()) : 0;
        return S_OK;
    }
    // The main window's selection: messages by entry id.
    STDMETHODIMP GetSelectionItem(ULONG index, ULONG* size, LPENTRYID* entryId, ULONG* type, LPSTR, ULONG, ULONG* flags,
                                  ULONG) override
    {
        if (!size || !entryId) return E_INVALIDARG;
        *entryId = nullptr;
        // Indexes start at 0: with two messages selected, 0 and 1 succeed and 2 gives
        // MAPI_E_NOT_FOUND.
        if (!selection || index >= selection->size()) return MAPI_E_NOT_FOUND;
        const std::string& id = (*selection)[index];
        // The id is copied into a MAPI buffer that then belongs to the caller, who releases it
        // with MAPIFreeBuffer. A later Select therefore can't change an id already handed out. Any
        // nonzero result of the allocation is a failure.
        if (MAPIAllocateBuffer(static_cast<ULONG>(id.size()), reinterpret_cast<void**>(entryId))) return E_OUTOFMEMORY;
        std::memcpy(*entryId, id.data(), id.size());
        *size = static_cast<ULONG>(id.size());
        if (type) *type = MAPI_MESSAGE;
        if (flags) *flags = 0;
        return S_OK;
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
    // Attach takes over the reference that CreateInstance returned, so no extra one is added. The
    // static_cast goes from the interface to the whole class and adjusts the address where needed,
    // which a reinterpret_cast would not do, as the class has more than one interface base.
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
    // MAPI_MODIFY is asked for because messages are moved into and out of the folder. If the open
    // fails, folder stays null, and Move answers a null folder with an empty id.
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
    // A move gives the message a new entry id, and CopyMessages doesn't report it, so the id has
    // to be looked up in the destination afterwards.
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
    // Takes the last row, so this relies on the contents table listing the newest message last and
    // on nothing else arriving in the folder meanwhile. With three rows, the id comes from row 2.
    const SBinary& bin = rows->aRow[rows->cRows - 1].lpProps[0].Value.bin;
    // The id is copied out before FreeProws, which frees the memory that bin points into.
    std::string moved(reinterpret_cast<const char*>(bin.lpb), bin.cb);
    FreeProws(rows);
    return moved;
}

using platform::com::DispatchTable;

// The companion add-in as the add-in finds it: it counts the state changes it is told.
class Companion final : public platform::com::Object<Companion, IDispatch> {
    PLATFORM_DISPATCH_FROM_TABLE(Companion, Table())
public:
    int stateChanges = 0;
    static const DispatchTable<Companion>& Table()
    {
        // Built on the first call and shared by all instances; the handler therefore gets the
        // object it works on as self. An entry holds the member's name, its dispatch id, the kind
        // of call and the handler.
        static const DispatchTable<Companion> table{
            {u"ECE_StateChanged", 7, DISPATCH_METHOD, [](Companion& self, WORD, DISPPARAMS*, VARIANT*) {
                 ++self.stateChanges;
                 return S_OK;
             }}};
        return table;
    }
};

// One entry of the COM add-ins collection: its ProgID and its object.
class AddIn final : public platform::com::Object<AddIn, IDispatch> {
    PLATFORM_DISPATCH_FROM_TABLE(AddIn, Table())
public:
    AddIn(std::u16string progId, IDispatch* object) : progId_(std::move(progId)), object_(object) {}
    static const DispatchTable<AddIn>& Table()
    {
        static const DispatchTable<AddIn> table{
            {u"ProgId", 1, DISPATCH_PROPERTYGET,
             [](AddIn& self, WORD, DISPPARAMS*, VARIANT* result) {
                 result->vt = VT_BSTR;
                 // The BSTR belongs to the caller, who frees it with the VARIANT. The length is
                 // passed explicitly, so the text need not end in a null character.
                 result->bstrVal = SysAllocStringLen(self.progId_.data(), static_cast<UINT>(self.progId_.size()));
                 return result->bstrVal ? S_OK : E_OUTOFMEMORY;
             }},
            {u"Object", 2, DISPATCH_PROPERTYGET, [](AddIn& self, WORD, DISPPARAMS*, VARIANT* result) {
                 result->vt = VT_DISPATCH;
                 return self.object_.CopyTo(&result->pdispVal);
             }}};
        return table;
    }

private:
    std::u16string progId_;
    ComPtr<IDispatch> object_;
};

class AddIns final : public platform::com::Object<AddIns, IDispatch> {
    PLATFORM_DISPATCH_FROM_TABLE(AddIns, Table())
public:
    std::vector<ComPtr<IDispatch>> items;
    static const DispatchTable<AddIns>& Table()
    {
        static const DispatchTable<AddIns> table{
            {u"Count", 1, DISPATCH_PROPERTYGET,
             [](AddIns& self, WORD, DISPPARAMS*, VARIANT* result) {
                 result->vt = VT_I4;
                 result->lVal = static_cast<LONG>(self.items.size());
                 return S_OK;
             }},
            {u"Item", 2, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
             [](AddIns& self, WORD, DISPPARAMS* params, VARIANT* result) {
                 VARIANT index;
                 VariantInit(&index);
                 // Indexes start at 1, as in Office collections: with one item, 1 returns
                 // items[0], while 0 and 2 give E_INVALIDARG. An argument that can't be had as
                 // VT_I4 is refused the same way.
                 if (FAILED(platform::com::GetArgument(params, 0, VT_I4, &index)) || index.lVal < 1 ||
                     index.lVal > static_cast<LONG>(self.items.size()))
                     return E_INVALIDARG;
                 result->vt = VT_DISPATCH;
                 return self.items[static_cast<std::size_t>(index.lVal - 1)].CopyTo(&result->pdispVal);
             }}};
        return table;
    }
};

// Creates a T and returns it as IDispatch; the arguments are forwarded through CreateInstance. The
// HRESULT is not passed on, so the returned pointer is all a caller has to go by.
template <class T, class... Args>
ComPtr<IDispatch> NewDispatch(Args&&... args)
{
    ComPtr<IDispatch> object;
    T::CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object), std::forward<Args>(args)...);
    return object;
}

}  // namespace

// One extension object with the callback and window it was installed with. It owns the reference
// in extension that the entry point returned. The destructor body runs before the members are
// destroyed, so the extension is released while its callback and window still exist; the window
// goes next and the callback last.
struct MailClient::Context {
    ULONG code = 0;
    IExchExt* extension = nullptr;
    ComPtr<Callback> callback;
    HWND window = nullptr;
    ~Context()
    {
        if (extension) extension->Release();
        if (window) DestroyWindow(window);
    }
};

MailClient::MailClient(IMAPISession* session, std::u16string version)
    : session_(session), outlook_(std::move(version)), failures_(std::make_shared<Failures>())
{
}

MailClient::~MailClient()
{
    // The contexts must go before the module is unloaded: releasing an extension runs code inside
    // that module.
    Stop();
    if (module_) FreeLibrary(module_);
}

bool MailClient::Load(const std::u16string& modulePath)
{
    module_ = LoadLibraryW(reinterpret_cast<LPCWSTR>(modulePath.c_str()));
    if (!module_) return false;
    // A module without this export makes Load return false and leaves entry_ null, which Open
    // answers with E_FAIL. The module handle is kept and freed by the destructor.
    entry_ = reinterpret_cast<LPFNEXCHEXTENTRY>(GetProcAddress(module_, "ExchEntryPoint"));
    return entry_ != nullptr;
}

namespace {

// Compose windows and what Ctrl+Enter does in them; the Ctrl key's state per window.
std::mutex g_composeMutex;
// A window procedure gets only the window handle, so the client is reached through this
// process-wide map. The stored functions capture a MailClient pointer, which is why Stop removes
// them before the client goes away.
std::map<HWND, std::function<void()>> g_composeSends;
std::map<HWND, bool> g_controlDown;

// Turns Ctrl+Enter in a registered compose window into a send. Ctrl down sets the window's flag,
// Ctrl up clears it, and Enter down while it is set picks up the stored function. Other messages,
// and keys in windows that aren't registered, go to the default procedure.
LRESULT CALLBACK ClientWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_KEYDOWN || message == WM_KEYUP) {
        std::function<void()> send;
        {
            std::lock_guard<std::mutex> lock(g_composeMutex);
            auto found = g_composeSends.find(window);
            if (found != g_composeSends.end()) {
                if (wParam == VK_CONTROL) g_controlDown[window] = message == WM_KEYDOWN;
                // Indexing creates a false entry when no Ctrl press was seen, so Enter alone does
                // not send.
                if (message == WM_KEYDOWN && wParam == VK_RETURN && g_controlDown[window]) send = found->second;
            }
        }
        // Runs after the lock is released, because SendByKeys locks the same non-recursive mutex
        // and would deadlock. It also has to be a copy of the stored function: SendByKeys erases
        // the map entry while the function is still running.
        if (send) {
            send();
            return 0;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

HWND MailClient::NewWindow(const char16_t* caption)
{
    // A window class can be registered under one name only once per process, so the result is kept
    // in a static. If the first attempt fails, every later call returns null as well.
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = ClientWindowProc;
        wc.lpszClassName = u"rctrl_renwnd32";
        return RegisterClassExW(&wc) != 0;
    }();
    if (!registered) return nullptr;
    return CreateWindowExW(0, u"rctrl_renwnd32", caption, 0, 0, 0, 640, 480, nullptr, nullptr, nullptr, nullptr);
}

// Builds the callback, gets a new extension object from the entry point and installs it for the
// given context code. The task context replaces the one in task_; others are appended to
// contexts_, so after a success the new one is contexts_.back().
HRESULT MailClient::Open(ULONG code, IMAPIProp* message, IMsgStore* store)
{
    if (!entry_) return E_FAIL;
    auto context = std::make_unique<Context>();
    context->callback = NewCallback();
    if (!context->callback) return E_OUTOFMEMORY;
    context->window = NewWindow(code == EECONTEXT_TASK ? u"Task" : u"Message");
    context->callback->window = context->window;
    context->callback->session = session_;
    context->callback->failures = failures_;
    context->callback->selection = selection_;
    context->code = code;
    context->callback->store = ComPtr<IMsgStore>(store);
    context->callback->object = ComPtr<IMAPIProp>(message);
    if (code == EECONTEXT_TASK) {
        context->callback->modelObject = ComPtr<IUnknown>(outlook_.Application().Get());
    } else if (message) {
        ComPtr<IMessage> mail;
        // A message that doesn't offer IMessage leaves modelObject null, and Submit then skips the
        // save through the object model.
        if (SUCCEEDED(message->QueryInterface(IID_IMessage, reinterpret_cast<void**>(&mail))))
            context->callback->modelObject =
                ComPtr<IUnknown>(platform::outlook::ScriptedOutlook::MailItem(mail.Get()).Get());
    }
    context->extension = entry_();
    if (!context->extension) return E_FAIL;
    // The context is kept whatever Install returns, so one that was declined or failed stays until
    // it is closed or Stop runs. The result is passed on for the caller to judge.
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
    // The viewer context is the one Select notifies. Its result is dropped; only the task context
    // decides whether the start succeeded.
    Open(EECONTEXT_VIEWER);
    return hr;
}

HRESULT MailClient::Read(IMessage* message, IMsgStore* store, bool* tookPart)
{
    if (tookPart) *tookPart = false;
    HRESULT hr = Open(EECONTEXT_READNOTEMESSAGE, message, store);
    // Install returns S_FALSE when the extension declines a context. That code passes SUCCEEDED,
    // so a caller who needs to tell a declined window from an opened one has to look at tookPart.
    if (hr != S_OK) return hr;
    if (tookPart) *tookPart = true;
    // contexts_ holds pointers, so this reference stays valid even if the add-in's events lead to
    // more contexts being added.
    Context& reading = *contexts_.back();
    ComPtr<IExchExtMessageEvents> events;
    if (FAILED(reading.extension->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events))))
        return E_NOINTERFACE;
    hr = events->OnRead(reading.callback.Get());
    // Sent whatever OnRead returned, while the result handed back is OnRead's. The context stays
    // open for WriteReading and CloseReading.
    events->OnReadComplete(reading.callback.Get(), 0);
    return hr;
}

HRESULT MailClient::Send(IMessage* message, IMsgStore* store, ULONG flags, std::string* sentEntryId)
{
    if (sentEntryId) sentEntryId->clear();
    HRESULT hr = Open(EECONTEXT_SENDNOTEMESSAGE, message, store);
    if (FAILED(hr)) return hr;
    return Submit(*contexts_.back(), message, store, flags, sentEntryId);
}

// Runs the submit events, then moves the message to the Outbox and on to Sent Items. The result of
// OnWriteComplete decides: a failure leaves the message and its context where they are. A success
// code with an empty sentEntryId means that the message was not found in Sent Items after the
// moves.
HRESULT MailClient::Submit(Context& compose, IMessage* message, IMsgStore* store, ULONG flags, std::string* sentEntryId)
{
    if (sentEntryId) sentEntryId->clear();
    HRESULT hr = S_OK;
    ComPtr<IExchExtMessageEvents> events;
    if (FAILED(compose.extension->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events))))
        return E_NOINTERFACE;
    // Restarted for each submit and summed over the three timed event calls; the item's Save and
    // the folder moves are not counted.
    inAddIn_ = {};
    // Times one call into the add-in.
    auto timed = [this](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        inAddIn_ += std::chrono::steady_clock::now() - start;
    };
    timed([&] { events->OnSubmit(compose.callback.Get()); });
    // The item is saved between OnSubmit and OnWriteComplete, so the latter sees the message as
    // written, including what the add-in changed in OnSubmit.
    if (ComPtr<_MailItem> item; compose.callback->modelObject && SUCCEEDED(compose.callback->modelObject.As(&item)))
        item->Save();
    timed([&] { hr = events->OnWriteComplete(compose.callback.Get(), flags); });
    timed([&] { events->OnSubmitComplete(compose.callback.Get(), flags); });
    if (FAILED(hr)) return hr;  // the message stays in the compose window
    // Submitted: the compose window closes, and with it the add-in's context of it.
    for (auto it = contexts_.begin(); it != contexts_.end(); ++it)
        if (it->get() == &compose) {
            // Destroys the context, so compose is a dangling reference from here on and the code
            // below uses only message and store. The break is needed too, since the erase
            // invalidates the iterator.
            contexts_.erase(it);
            break;
        }
    LPSPropValue id = nullptr;
    if (FAILED(HrGetOneProp(message, PR_ENTRYID, &id))) return hr;
    std::string entryId(reinterpret_cast<const char*>(id->Value.bin.lpb), id->Value.bin.cb);
    MAPIFreeBuffer(id);
    ComPtr<IMAPIFolder> outbox = Folder(store, store, PR_IPM_OUTBOX_ENTRYID);
    ComPtr<IMAPIFolder> sent = Folder(store, store, PR_IPM_SENTMAIL_ENTRYID);
    // Scripted failures can stop delivery at two points: here the message is still in the folder
    // it was composed in, while at "ToSentItems" it has already reached the Outbox.
    if (const HRESULT failed = Scripted("ToOutbox"); FAILED(failed)) return failed;
    // The source folder is read from the message's own parent property, so a message can be sent
    // from any folder, not just Drafts. The second move has to use queued, because entryId no
    // longer names the message after the first.
    std::string queued = Move(Folder(store, message, PR_PARENT_ENTRYID).Get(), outbox.Get(), entryId);
    if (const HRESULT failed = Scripted("ToSentItems"); FAILED(failed)) return failed;
    std::string delivered = Move(outbox.Get(), sent.Get(), queued);
    if (sentEntryId) *sentEntryId = delivered;
    return hr;
}

// A compose window the client shows: its message, store, item and inspector.
struct MailClient::Composing {
    HWND window = nullptr;
    ComPtr<IMessage> message;
    ComPtr<IMsgStore> store;
    ComPtr<IDispatch> item;
    ComPtr<_Inspector> inspector;
};

// Opens a compose window that stays until it is sent or Stop runs. The returned handle identifies
// it to InspectorOf and receives the keys for Ctrl+Enter. Null means that the context could not be
// opened.
HWND MailClient::Compose(IMessage* message, IMsgStore* store)
{
    if (FAILED(Open(EECONTEXT_SENDNOTEMESSAGE, message, store))) return nullptr;
    Context& compose = *contexts_.back();
    auto composing = std::make_unique<Composing>();
    composing->window = compose.window;
    composing->message = ComPtr<IMessage>(message);
    composing->store = ComPtr<IMsgStore>(store);
    if (compose.callback->modelObject) compose.callback->modelObject.As(&composing->item);
    composing->inspector = outlook_.OpenInspector(composing->item.Get(), false, compose.window);
    ComPtr<_CommandBars> bars;
    composing->inspector->get_CommandBars(&bars);
    ComPtr<CommandBar> standard = platform::office::AddHostBar(bars.Get(), u"Standard");
    platform::office::AddHostControl(standard.Get(), msoControlButton, 2617, u"&Send");
    const HWND window = compose.window;
    {
        std::lock_guard<std::mutex> lock(g_composeMutex);
        // Captures the window handle and not the Composing entry, so a call that comes after the
        // entry is gone finds nothing in SendByKeys and returns.
        g_composeSends[window] = [this, window] { SendByKeys(window); };
    }
    // The inspector, its Standard bar and the Send button exist by the time the open event fires,
    // so a handler can find them. InspectorOf knows the window only after the next line.
    platform::outlook::ScriptedOutlook::FireItemEvent(composing->item.Get(), DISPID_ITEM_OPEN);
    composing_.push_back(std::move(composing));
    return window;
}

ComPtr<_Inspector> MailClient::InspectorOf(HWND window) const
{
    for (const auto& composing : composing_)
        if (composing->window == window) return composing->inspector;
    return nullptr;
}

// Sends the message of one compose window: the item's send event, Submit, then the close event and
// the closing of the inspector. The outcome is kept for LastKeySend, since a window procedure
// can't return it.
void MailClient::SendByKeys(HWND window)
{
    Composing* composing = nullptr;
    for (auto& c : composing_)
        if (c->window == window) composing = c.get();
    Context* compose = nullptr;
    for (auto& c : contexts_)
        if (c->window == window) compose = c.get();
    if (!composing || !compose) return;
    platform::outlook::ScriptedOutlook::FireItemEvent(composing->item.Get(), DISPID_ITEM_SEND);
    // The context and its window go with a send that went out; keep what the close needs.
    ComPtr<IDispatch> item = composing->item;
    ComPtr<_Inspector> inspector = composing->inspector;
    {
        std::lock_guard<std::mutex> lock(g_composeMutex);
        // The window is unregistered while the send runs, so a second Ctrl+Enter, handled while
        // the add-in shows a dialog for instance, can't submit the same message again.
        g_composeSends.erase(window);
        g_controlDown.erase(window);
    }
    keySend_ = Submit(*compose, composing->message.Get(), composing->store.Get(), 0, &keySent_);
    if (FAILED(keySend_)) {
        std::lock_guard<std::mutex> lock(g_composeMutex);
        // Registers the window again so that the user can retry. The Ctrl state was erased above,
        // so Ctrl has to be pressed anew; Enter alone does nothing.
        g_composeSends[window] = [this, window] { SendByKeys(window); };
        return;
    }
    // Uses the references saved above rather than going through compose, whose context Submit has
    // already destroyed along with its window.
    platform::outlook::ScriptedOutlook::FireItemEvent(item.Get(), DISPID_ITEM_CLOSE);
    platform::outlook::ScriptedOutlook::CloseInspector(inspector.Get());
    for (auto it = composing_.begin(); it != composing_.end(); ++it)
        if (it->get() == composing) {
            composing_.erase(it);
            break;
        }
}

// Handles what is queued and returns without waiting for more. A queued Ctrl+Enter is sent from
// within DispatchMessageW, so its result can be read with LastKeySend once this returns.
void MailClient::PumpMessages()
{
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

HRESULT MailClient::LastKeySend(std::string* sentEntryId) const
{
    // Submit clears the id when it starts, so after a failed send this is empty and not the id of
    // an earlier message.
    if (sentEntryId) *sentEntryId = keySent_;
    return keySend_;
}

HRESULT MailClient::Scripted(const std::string& call)
{
    return Take(failures_.get(), call);
}

// Queues one failure for the next use of call. The names taken are "GetWindow", "GetSession" and
// "GetObject" in the callback and "ToOutbox" and "ToSentItems" in Submit. A name that matches none
// of them simply stays queued.
void MailClient::FailNext(const std::string& call, HRESULT hr)
{
    (*failures_)[call].push_back(hr);
}

ComPtr<IDispatch> NewCompanion()
{
    return NewDispatch<Companion>();
}

int StateChanges(IDispatch* companion)
{
    // The cast is unchecked, so companion must come from NewCompanion; null counts as no changes.
    return companion ? static_cast<Companion*>(companion)->stateChanges : 0;
}

ComPtr<IDispatch> NewAddIns()
{
    return NewDispatch<AddIns>();
}

void AddAddIn(IDispatch* addIns, const std::u16string& progId, IDispatch* object)
{
    // Needs a collection made by NewAddIns, as the cast is unchecked. Entries are appended without
    // a check for duplicates, so the first one added has index 1.
    if (addIns) static_cast<AddIns*>(addIns)->items.push_back(NewDispatch<AddIn>(progId, object));
}

// Call this before Start if the add-in is to find the companion while it is being installed.
// companion_ keeps a reference of its own, through which CompanionStateChanges reads the counter
// later.
void MailClient::AddCompanion()
{
    companion_ = NewCompanion();
    ComPtr<IDispatch> collection = NewAddIns();
    AddAddIn(collection.Get(), kCompanionProgId, companion_.Get());
    outlook_.SetCOMAddIns(collection.Get());
}

int MailClient::CompanionStateChanges() const
{
    return StateChanges(companion_.Get());
}

// Sets the string property "EncryptFlag" of the public strings set to "Encrypt" and saves the
// message.
HRESULT MailClient::MarkForEncryption(IMessage* message)
{
    if (!message) return E_POINTER;
    MAPINAMEID name{const_cast<GUID*>(&kPublicStrings), MNID_STRING, {}};
    // A local, writable copy, because lpwstrName is not a const pointer; it has to live until
    // GetIDsFromNames returns.
    std::u16string text = u"EncryptFlag";
    name.Kind.lpwstrName = text.data();
    LPMAPINAMEID names[] = {&name};
    LPSPropTagArray tags = nullptr;
    // MAPI_CREATE assigns an id if the name has none yet; without it, a store that has never seen
    // the name could not be marked.
    HRESULT hr = message->GetIDsFromNames(1, names, MAPI_CREATE, &tags);
    if (FAILED(hr) || !tags || tags->cValues != 1) {
        MAPIFreeBuffer(tags);
        return FAILED(hr) ? hr : E_FAIL;
    }
    // GetIDsFromNames supplies only the id, so the type is added here: an id of 0x8005 becomes the
    // tag 0x8005001E with PT_STRING8.
    SPropValue value{PROP_TAG(PT_STRING8, PROP_ID(tags->aulPropTag[0])), 0, {}};
    MAPIFreeBuffer(tags);
    value.Value.lpszA = const_cast<LPSTR>("Encrypt");
    hr = HrSetOneProp(message, &value);
    // KEEP_OPEN_READWRITE leaves the message writable after the save, so the same object can go on
    // to Send.
    return FAILED(hr) ? hr : message->SaveChanges(KEEP_OPEN_READWRITE);
}

// Ends all contexts, the task context last. Calling it twice does no harm, as the second call
// finds everything empty; the destructor relies on that after an explicit Stop.
void MailClient::Stop()
{
    {
        std::lock_guard<std::mutex> lock(g_composeMutex);
        for (const auto& composing : composing_) {
            // Comes first because the stored functions hold a pointer to this client and must not
            // be reachable once its windows are being torn down.
            g_composeSends.erase(composing->window);
            g_controlDown.erase(composing->window);
        }
    }
    composing_.clear();
    contexts_.clear();
    task_.reset();
}

MailClient::Context* MailClient::LastReading()
{
    // Searches from the back, so with two reading windows open the one opened last is found.
    for (auto it = contexts_.rbegin(); it != contexts_.rend(); ++it)
        if ((*it)->code == EECONTEXT_READNOTEMESSAGE) return it->get();
    return nullptr;
}

// Saves the message in the newest reading window between the add-in's OnWrite and OnWriteComplete.
// A failed save is reported to the add-in as EEME_FAILED. The result is that of the save; what the
// two events return is not used.
HRESULT MailClient::WriteReading()
{
    Context* reading = LastReading();
    ComPtr<IExchExtMessageEvents> events;
    if (!reading || !reading->callback->object ||
        FAILED(reading->extension->QueryInterface(IID_IExchExtMessageEvents, reinterpret_cast<void**>(&events))))
        return E_FAIL;
    events->OnWrite(reading->callback.Get());
    const HRESULT hr = reading->callback->object->SaveChanges(KEEP_OPEN_READWRITE);
    events->OnWriteComplete(reading->callback.Get(), FAILED(hr) ? EEME_FAILED : 0);
    return hr;
}

void MailClient::CloseReading()
{
    Context* reading = LastReading();
    // Closes only the newest reading window, including one whose Install was declined. With none
    // open, reading is null and matches no context.
    std::erase_if(contexts_, [&](const std::unique_ptr<Context>& c) { return c.get() == reading; });
}

// Replaces the selection, then tells the viewer contexts. The order matters: an extension reads
// the new selection through GetSelectionCount and GetSelectionItem during OnSelectionChange.
void MailClient::Select(const std::vector<std::string>& entryIds)
{
    *selection_ = entryIds;
    for (const std::unique_ptr<Context>& context : contexts_) {
        ComPtr<IExchExtUserEvents> events;
        if (context->code != EECONTEXT_VIEWER ||
            FAILED(context->extension->QueryInterface(IID_IExchExtUserEvents, reinterpret_cast<void**>(&events))))
            continue;
        events->OnSelectionChange(context->callback.Get());
    }
}

HRESULT Mailbox::Open(const std::string& profile, bool create, std::unique_ptr<Mailbox>* out)
{
    if (!out) return E_POINTER;
    out->reset();
    std::unique_ptr<Mailbox> box(new Mailbox());
    box->profile_ = profile;
    HRESULT hr = MAPIInitialize(nullptr);
    if (FAILED(hr)) return hr;
    // Records how far the set-up got: if a later step fails, box is destroyed on return, and its
    // destructor undoes only what was done. out is set only after every step has succeeded.
    box->initialised_ = true;
    std::error_code ec;
    // An existing profile is reused unless create is set. The error_code overload does not throw;
    // if the check itself fails, it counts as not existing and creation is attempted.
    if (create || !std::filesystem::exists(mail::ProfileDatabase(profile), ec)) {
        mail::StoreSetup store;
        store.displayName = u"Mailbox";
        store.provider = mail::kPrivateMailboxProvider;
        store.isDefault = true;
        if (FAILED(hr = mail::CreateProfile(profile, {store}, true))) return hr;
    }
    // The address book lives with the process, as the mail client's own does.
    mail::SetProfileAddressBook(profile, mail::AddressBookData{});
    if (FAILED(hr = MAPILogonEx(0, const_cast<LPSTR>(profile.c_str()), nullptr, MAPI_EXTENDED, &box->session_)))
        return hr;
    // Index 0 is the profile's first store, the one set up above. The folder lookups below use the
    // same index.
    std::string id = mail::StoreEntryId(profile, 0);
    if (id.empty()) return MAPI_E_NOT_FOUND;
    hr = box->session_->OpenMsgStore(0, static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr,
                                     MAPI_BEST_ACCESS, &box->store_);
    if (FAILED(hr)) return hr;
    *out = std::move(box);
    return S_OK;
}

Mailbox::~Mailbox()
{
    // Released in reverse order of Open: the store before the session logs off, and the session
    // before MAPI is shut down. The checks cover a box whose Open stopped halfway.
    store_ = nullptr;
    if (session_) session_->Logoff(0, 0, 0);
    session_ = nullptr;
    if (initialised_) MAPIUninitialize();
}

// Writes the draft straight into the profile's Drafts folder, then opens it through the session,
// so callers work on a stored message that has an entry id and a parent folder, both of which
// Submit needs.
ComPtr<IMessage> Mailbox::Compose(const Draft& draft)
{
    using mail::Property;
    mail::MessageSetup setup;
    auto& props = setup.props;
    props.push_back(Property::String8(PROP_ID(PR_MESSAGE_CLASS_A), "IPM.Note"));
    props.push_back(Property::Unicode(kIdSubject, draft.subject));
    props.push_back(Property::Long(kIdMessageFlags, kUnsent));
    props.push_back(Property::Unicode(kIdBody, draft.text));
    if (!draft.html.empty()) {
        props.push_back(Property::Binary(PROP_ID(kTagHtml), draft.html));
        // 65001 is the UTF-8 code page, so draft.html is expected to hold UTF-8 bytes.
        props.push_back(Property::Long(PROP_ID(kTagInternetCodePage), 65001));
    }
    // HTML decides the format: a draft with both HTML and text counts as HTML, and one with
    // neither counts as text.
    props.push_back(Property::Long(PROP_ID(kTagEditorFormat), draft.html.empty() ? kEditorText : kEditorHtml));
    if (!draft.sender.empty()) {
        const std::u16string name = platform::U16(draft.sender);
        props.push_back(Property::String8(kIdSenderAddressType, "SMTP"));
        props.push_back(Property::String8(kIdSenderAddress, draft.sender));
        props.push_back(Property::Unicode(kIdSenderName, name));
    }
    // The address also serves as the display name, as a Draft holds no separate names for
    // recipients.
    auto recipients = [&](const std::vector<std::string>& addresses, LONG type) {
        for (const std::string& address : addresses) {
            setup.recipients.push_back(
                {Property::String8(kIdAddressType, "SMTP"), Property::String8(kIdEmailAddress, address),
                 Property::Unicode(PROP_ID(PR_DISPLAY_NAME_W), platform::U16(address)),
                 Property::Long(kIdObjectType, MAPI_MAILUSER), Property::Long(PROP_ID(PR_RECIPIENT_TYPE), type)});
        }
    };
    recipients(draft.to, MAPI_TO);
    recipients(draft.cc, MAPI_CC);
    recipients(draft.bcc, MAPI_BCC);
    for (const auto& [name, bytes] : draft.attachments) {
        setup.attachments.push_back({Property::Long(kIdAttachMethod, kByValue),
                                     Property::Unicode(kIdAttachLongFileName, name),
                                     Property::Unicode(kIdAttachFileName, name), Property::Binary(kIdAttachData, bytes),
                                     Property::Long(kIdAttachSize, static_cast<LONG>(bytes.size()))});
    }
    std::string id;
    if (FAILED(mail::AddMessage(profile_, mail::FolderEntryId(profile_, 0, u"Drafts"), setup, &id))) return nullptr;
    return OpenMessage(id);
}

ComPtr<IMessage> Mailbox::OpenMessage(const std::string& entryId)
{
    ComPtr<IMessage> message;
    ULONG type = 0;
    // A copy, because OpenEntry takes a non-const pointer.
    std::string id = entryId;
    if (FAILED(session_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), &IID_IMessage,
                                   MAPI_BEST_ACCESS, &type, reinterpret_cast<IUnknown**>(&message))))
        return nullptr;
    return message;
}

std::vector<std::string> Mailbox::Messages(const std::u16string& folder) const
{
    // Listing, export and import go by the profile's name and don't use the open session or store.
    return mail::FolderMessages(profile_, mail::FolderEntryId(profile_, 0, folder));
}

HRESULT Mailbox::Export(const std::string& entryId, const std::filesystem::path& path, std::string* error) const
{
    return mail::ExportMessage(profile_, mail::LongTermEntryId(entryId), path, error);
}

HRESULT Mailbox::Import(const std::filesystem::path& path, std::string* entryId, std::string* error) const
{
    return mail::ImportMessage(profile_, mail::FolderEntryId(profile_, 0, u"Inbox"), path, entryId, error);
}

}  // namespace mailclient

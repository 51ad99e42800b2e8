// The scriptable mail client's object model.
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/com_connection.h"
#include "platform/com_object.h"
#include "platform/office_testing.h"
#include "platform/outlook_testing.h"

namespace platform::outlook {
namespace {

using platform::com::ComPtr;

// IDispatch of objects that are reached through their vtables; the items also answer "Class".

constexpr DISPID kClassId = 0xF00A;

// Fires `event` with no arguments to every sink of `point`.
void FireSimple(platform::com::ConnectionPoint* point, DISPID event)
{
    // The Fire methods pass the result of Find straight in, so an event with no point to go
    // through is dropped quietly.
    if (!point) return;
    point->ForEach<IDispatch>([event](IDispatch* sink) {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        // The HRESULT is ignored, so a sink that fails the call cannot report that to whoever
        // fired the event.
        sink->Invoke(event, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
    });
}

// An item of any class; mail-like items also answer _MailItem.
class ItemObject final : public platform::com::Object<ItemObject, _MailItem, IConnectionPointContainer> {
public:
    // The message may be null: Item and MailLikeItem make items without one, and Save and
    // get_MAPIOBJECT each handle that case.
    ItemObject(LONG itemClass, bool mailLike, IMessage* message)
        : itemClass_(itemClass), mailLike_(mailLike), message_(message), points_(this, {DIID_ItemEvents})
    {
    }
    PLATFORM_DISPATCH_FROM_TABLE(ItemObject, Table())

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override
    {
        // The class derives from _MailItem whatever mailLike_ says, so the interface has to be
        // refused here by hand. AsItem relies on this refusal: an item that is not mail-like gets
        // no inspector link and no events from FireItemEvent.
        if (!mailLike_ && iid == IID__MailItem) {
            if (out) *out = nullptr;
            return E_NOINTERFACE;
        }
        return Object::QueryInterface(iid, out);
    }
    STDMETHODIMP get_Class(LONG* itemClass) override
    {
        if (!itemClass) return E_POINTER;
        *itemClass = itemClass_;
        return S_OK;
    }
    STDMETHODIMP Save() override
    {
        // Counts the call before the message is touched, so a save that then fails in SaveChanges
        // is still counted. KEEP_OPEN_READWRITE leaves the message open, so Save can be called
        // again.
        ++saves_;
        return message_ ? message_->SaveChanges(KEEP_OPEN_READWRITE) : S_OK;
    }
    STDMETHODIMP get_MAPIOBJECT(IUnknown** message) override
    {
        if (!message) return E_POINTER;
        *message = nullptr;
        // An item without a message fails with the out pointer already null.
        if (!message_) return E_FAIL;
        return message_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(message));
    }
    STDMETHODIMP GetInspector(_Inspector** inspector) override
    {
        if (!inspector) return E_POINTER;
        *inspector = inspector_;
        // inspector_ is a raw pointer, so the caller's reference is added here. With no inspector
        // the call still gives S_OK, and the caller has to test the pointer.
        if (inspector_) inspector_->AddRef();
        return S_OK;
    }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override
    {
        return points_.EnumConnectionPoints(points);
    }
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override
    {
        return points_.FindConnectionPoint(iid, point);
    }
    int saves() const { return saves_; }
    // Not held: the inspector holds the item and clears this when it goes.
    _Inspector* inspector_ = nullptr;
    void Fire(DISPID event)
    {
        // Sending is the one event with an argument, a by-reference cancel flag; the others go out
        // through FireSimple with none.
        if (event != DISPID_ITEM_SEND) {
            FireSimple(points_.Find(DIID_ItemEvents), event);
            return;
        }
        points_.Find(DIID_ItemEvents)->ForEach<IDispatch>([](IDispatch* sink) {
            // The flag is local to the lambda, so each sink starts from VARIANT_FALSE whatever an
            // earlier sink wrote.
            VARIANT_BOOL cancel = VARIANT_FALSE;
            VARIANT argument;
            VariantInit(&argument);
            // VT_BYREF makes the sink write through pboolVal into the local flag; the pointer is
            // good only until Invoke returns.
            argument.vt = VT_BOOL | VT_BYREF;
            argument.pboolVal = &cancel;
            // One positional argument and no named ones.
            DISPPARAMS params{&argument, nullptr, 1, 0};
            sink->Invoke(DISPID_ITEM_SEND, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr,
                         nullptr);
        });
    }

private:
    static const platform::com::DispatchTable<ItemObject>& Table()
    {
        // Built once, on first use, and shared by all items, so the handler takes the item as self
        // instead of capturing it.
        static const platform::com::DispatchTable<ItemObject> table{
            {u"Class", kClassId, DISPATCH_PROPERTYGET, [](ItemObject& self, WORD, DISPPARAMS*, VARIANT* result) {
                 // A caller of Invoke may pass no result; the get then succeeds without storing
                 // anything.
                 if (result) {
                     result->vt = VT_I4;
                     result->lVal = self.itemClass_;
                 }
                 return S_OK;
             }}};
        return table;
    }

    LONG itemClass_;
    bool mailLike_;
    // Keeps the message alive as long as the item; null for items made without one.
    ComPtr<IMessage> message_;
    int saves_ = 0;
    platform::com::ConnectionPoints points_;
};

// Gets from a plain IDispatch back to the item class, or null when the object is null or does not
// answer _MailItem. The pointer returned carries no reference, since the one from QueryInterface
// is released on return, so the caller must keep the item alive while using it.
ItemObject* AsItem(IDispatch* item)
{
    ComPtr<_MailItem> mail;
    if (!item || FAILED(item->QueryInterface(IID__MailItem, reinterpret_cast<void**>(&mail))) || !mail) return nullptr;
    // The cast takes anything that answers _MailItem to be an ItemObject, so only items made by
    // this file may be passed in.
    return static_cast<ItemObject*>(mail.Get());
}

// An inspector window showing one item. The inspector holds the item, while the item points back
// without a reference; two counted links would form a cycle and neither object would ever be
// freed. The constructor, SetItem and the destructor keep both ends in step.
class InspectorObject final : public platform::com::Object<InspectorObject, _Inspector, IConnectionPointContainer> {
public:
    InspectorObject(IDispatch* item, bool wordMail, HWND window)
        : item_(item), wordMail_(wordMail), points_(this, {DIID_InspectorEvents})
    {
        bars_ = platform::office::MakeCommandBars(window);
        // The link is made while the object is being built, so it is in place before the window is
        // announced. When two inspectors show one item, the item points to the later one.
        if (ItemObject* shown = AsItem(item)) shown->inspector_ = this;
    }
    // An item may outlive its inspector; without this its GetInspector would hand out a dangling
    // pointer.
    ~InspectorObject() override { SetItem(nullptr); }
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP get_CommandBars(_CommandBars** bars) override
    {
        if (!bars) return E_POINTER;
        *bars = bars_.Get();
        // The caller gets its own reference; when there are no command bars the result is null
        // with S_OK.
        if (*bars) (*bars)->AddRef();
        return S_OK;
    }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override
    {
        return points_.EnumConnectionPoints(points);
    }
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override
    {
        return points_.FindConnectionPoint(iid, point);
    }
    void SetItem(IDispatch* item)
    {
        // Only a link that still points here is cleared. If inspectors A and B were opened on the
        // same item in that order, the item points to B, and closing A must leave that alone. This
        // runs before item_ is replaced, because the replacement may release the old item for
        // good.
        if (ItemObject* old = AsItem(item_.Get()); old && old->inspector_ == this) old->inspector_ = nullptr;
        item_ = ComPtr<IDispatch>(item);
        // Setting the same item again also works: the link cleared above is put back here.
        if (ItemObject* shown = AsItem(item)) shown->inspector_ = this;
    }
    void Fire(DISPID event) { FireSimple(points_.Find(DIID_InspectorEvents), event); }
    STDMETHODIMP get_CurrentItem(IDispatch** item) override
    {
        if (!item) return E_POINTER;
        *item = nullptr;
        // After SetItem(nullptr) there is no item, which is reported as S_OK with a null pointer.
        return item_ ? item_.CopyTo(item) : S_OK;
    }
    STDMETHODIMP get_IsWordMail(VARIANT_BOOL* wordMail) override
    {
        if (!wordMail) return E_POINTER;
        *wordMail = wordMail_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    STDMETHODIMP get_EditorType(LONG* editor) override
    {
        // Comes from the same flag as get_IsWordMail, so the two answers cannot disagree.
        if (!editor) return E_POINTER;
        *editor = wordMail_ ? olEditorWord : olEditorHTML;
        return S_OK;
    }

private:
    ComPtr<IDispatch> item_;
    bool wordMail_;
    platform::com::ConnectionPoints points_;
    ComPtr<_CommandBars> bars_;
};

// A snapshot of the selected items: it owns its own list, so a later Select or SwitchFolder does
// not change a selection that a caller already holds.
class SelectionObject final : public platform::com::Object<SelectionObject, Selection> {
public:
    explicit SelectionObject(std::vector<ComPtr<IDispatch>> items) : items_(std::move(items)) {}
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP get_Count(LONG* count) override
    {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(items_.size());
        return S_OK;
    }
    STDMETHODIMP Item(VARIANT index, IDispatch** item) override
    {
        if (!item) return E_POINTER;
        *item = nullptr;
        VARIANT number;
        VariantInit(&number);
        // Script callers may pass the index in another type, such as a short or a numeric string;
        // what cannot become a VT_I4 is a type mismatch. A VT_I4 owns nothing, so number needs no
        // VariantClear.
        if (FAILED(VariantChangeType(&number, &index, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
        // Indexes start at 1. With three items 1 to 3 are accepted, while 0 and 4 give
        // E_INVALIDARG. The test against 1 comes first so that a negative number never reaches the
        // unsigned cast.
        if (number.lVal < 1 || static_cast<std::size_t>(number.lVal) > items_.size()) return E_INVALIDARG;
        // Index 3 reads items_[2].
        return items_[static_cast<std::size_t>(number.lVal - 1)].CopyTo(item);
    }

private:
    std::vector<ComPtr<IDispatch>> items_;
};

// Carries just a name, fixed when it is made. get_CurrentFolder makes a new one for each call, so
// a folder kept across SwitchFolder still gives the old name.
class FolderObject final : public platform::com::Object<FolderObject, MAPIFolder> {
public:
    explicit FolderObject(std::u16string name) : name_(std::move(name)) {}
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP get_Name(BSTR* name) override
    {
        if (!name) return E_POINTER;
        *name = SysAllocStringLen(name_.data(), static_cast<UINT>(name_.size()));
        // An empty name still allocates a zero-length BSTR, so null can only mean that memory ran
        // out. The caller frees the string.
        return *name ? S_OK : E_OUTOFMEMORY;
    }

private:
    std::u16string name_;
};

// An explorer window whose folder and selection are public, so that the ScriptedOutlook methods
// can set them and then fire the matching event. The COM getters read whatever was set last.
class ExplorerObject final : public platform::com::Object<ExplorerObject, _Explorer, IConnectionPointContainer> {
public:
    ExplorerObject(std::u16string caption, HWND window)
        : folder_(u"Inbox"), caption_(std::move(caption)), points_(this, {DIID_ExplorerEvents})
    {
        bars_ = platform::office::MakeCommandBars(window);
    }
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP get_Caption(BSTR* caption) override
    {
        if (!caption) return E_POINTER;
        *caption = SysAllocStringLen(caption_.data(), static_cast<UINT>(caption_.size()));
        return *caption ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP get_CommandBars(_CommandBars** bars) override
    {
        if (!bars) return E_POINTER;
        *bars = bars_.Get();
        if (*bars) (*bars)->AddRef();
        return S_OK;
    }
    STDMETHODIMP get_Selection(Selection** selection) override
    {
        if (!selection) return E_POINTER;
        *selection = nullptr;
        // Failing here differs from an empty selection, which succeeds with a count of 0. A new
        // explorer fails until Select or SetSelectionAvailable turns the flag on.
        if (!selectionAvailable) return E_FAIL;
        // Owns the new object until Detach hands that single reference to the caller; a failed
        // creation leaves the out pointer null.
        ComPtr<SelectionObject> made;
        if (HRESULT hr =
                SelectionObject::CreateInstance(nullptr, IID_Selection, reinterpret_cast<void**>(&made), selected);
            FAILED(hr))
            return hr;
        *selection = made.Detach();
        return S_OK;
    }
    STDMETHODIMP get_CurrentFolder(MAPIFolder** folder) override
    {
        if (!folder) return E_POINTER;
        return FolderObject::CreateInstance(nullptr, IID_MAPIFolder, reinterpret_cast<void**>(folder), folder_);
    }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override
    {
        return points_.EnumConnectionPoints(points);
    }
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override
    {
        return points_.FindConnectionPoint(iid, point);
    }
    void Fire(DISPID event) { FireSimple(points_.Find(DIID_ExplorerEvents), event); }

    std::vector<ComPtr<IDispatch>> selected;
    bool selectionAvailable = false;
    std::u16string folder_;

private:
    std::u16string caption_;
    platform::com::ConnectionPoints points_;
    ComPtr<_CommandBars> bars_;
};

// A window collection that fires its new-window event to its sinks.
template <class Collection, class Window>
class WindowCollection final
    : public platform::com::Object<WindowCollection<Collection, Window>, Collection, IConnectionPointContainer> {
public:
    // The event interface is both the one connection point offered and the key by which Open and
    // Sinks find it again.
    explicit WindowCollection(const IID& events) : events_(events), points_(this, {events}) {}
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP get_Count(LONG* count) override
    {
        if (!count) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        *count = static_cast<LONG>(windows_.size());
        return S_OK;
    }
    STDMETHODIMP Item(VARIANT index, Window** window) override
    {
        if (!window) return E_POINTER;
        *window = nullptr;
        VARIANT number;
        VariantInit(&number);
        if (FAILED(VariantChangeType(&number, &index, 0, VT_I4))) return DISP_E_TYPEMISMATCH;
        // Held until the copy is made, so that a Remove on another thread cannot drop the window
        // between the range check and the copy.
        std::lock_guard<std::mutex> lock(mutex_);
        if (number.lVal < 1 || static_cast<std::size_t>(number.lVal) > windows_.size()) return E_INVALIDARG;
        return windows_[static_cast<std::size_t>(number.lVal - 1)].CopyTo(window);
    }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override
    {
        return points_.EnumConnectionPoints(points);
    }
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override
    {
        return points_.FindConnectionPoint(iid, point);
    }

    // Adds the window and fires the event (outside the lock: a sink may ask the collection).
    void Open(Window* window)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Added before the event, so a sink that asks for the count or the last window already
            // sees this one.
            windows_.emplace_back(window);
        }
        points_.Find(events_)->template ForEach<IDispatch>([window](IDispatch* sink) {
            VARIANT argument;
            VariantInit(&argument);
            argument.vt = VT_DISPATCH;
            // Lent without an added reference and never cleared; a sink that wants to keep the
            // window must add its own.
            argument.pdispVal = window;
            DISPPARAMS params{&argument, nullptr, 1, 0};
            // Both collections fire this same id; a sink tells them apart by the connection point
            // it advised.
            sink->Invoke(0xF001, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        });
    }
    std::size_t Sinks()
    {
        std::vector<IUnknown*> sinks = points_.Find(events_)->Sinks();
        // The list comes with a reference on each sink. Only the count is wanted, so they are
        // given back here; otherwise every call would leak one per sink.
        for (IUnknown* sink : sinks) sink->Release();
        return sinks.size();
    }
    ComPtr<Window> Last()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The window opened last among those still listed, or null. It is copied under the lock,
        // so the caller's reference outlasts a later Remove.
        return windows_.empty() ? ComPtr<Window>() : windows_.back();
    }
    void Remove(Window* window)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Matches by pointer; a window that is not listed changes nothing.
        windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                      [window](const ComPtr<Window>& w) { return w.Get() == window; }),
                       windows_.end());
    }

private:
    IID events_;
    platform::com::ConnectionPoints points_;
    // Guards windows_ and is not recursive, so no sink may be called while it is held.
    std::mutex mutex_;
    std::vector<ComPtr<Window>> windows_;
};

using Inspectors = WindowCollection<_Inspectors, _Inspector>;
using Explorers = WindowCollection<_Explorers, _Explorer>;

class ApplicationObject final : public platform::com::Object<ApplicationObject, _Application> {
public:
    // Shares the collections with ScriptedOutlook::State, so sinks advised through this object are
    // the ones that InspectorSinks and ExplorerSinks count.
    ApplicationObject(std::u16string version, Inspectors* inspectors, Explorers* explorers)
        : version_(std::move(version)), inspectors_(inspectors), explorers_(explorers)
    {
    }
    PLATFORM_DISPATCH_NONE
    STDMETHODIMP get_Version(BSTR* version) override
    {
        if (!version) return E_POINTER;
        *version = SysAllocStringLen(version_.data(), static_cast<UINT>(version_.size()));
        return *version ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP get_ActiveInspector(_Inspector** inspector) override
    {
        if (!inspector) return E_POINTER;
        *inspector = nullptr;
        // "Active" means opened last. With no window the result is S_OK and null.
        ComPtr<_Inspector> last = inspectors_->Last();
        return last ? last.CopyTo(inspector) : S_OK;
    }
    STDMETHODIMP get_ActiveExplorer(_Explorer** explorer) override
    {
        if (!explorer) return E_POINTER;
        *explorer = nullptr;
        ComPtr<_Explorer> last = explorers_->Last();
        return last ? last.CopyTo(explorer) : S_OK;
    }
    STDMETHODIMP get_Inspectors(_Inspectors** inspectors) override
    {
        if (!inspectors) return E_POINTER;
        *inspectors = nullptr;
        // The flag only affects this getter; get_ActiveInspector goes on working while it is off.
        if (!inspectorsAvailable) return E_FAIL;
        *inspectors = inspectors_.Get();
        (*inspectors)->AddRef();
        return S_OK;
    }
    STDMETHODIMP get_Explorers(_Explorers** explorers) override
    {
        if (!explorers) return E_POINTER;
        *explorers = nullptr;
        if (!explorersAvailable) return E_FAIL;
        *explorers = explorers_.Get();
        (*explorers)->AddRef();
        return S_OK;
    }
    STDMETHODIMP get_COMAddIns(IDispatch** addIns) override
    {
        if (!addIns) return E_POINTER;
        *addIns = nullptr;
        // Not implemented until SetCOMAddIns supplies an object, and again after it is given null.
        return comAddIns ? comAddIns.CopyTo(addIns) : E_NOTIMPL;
    }

    bool inspectorsAvailable = true;
    bool explorersAvailable = true;
    ComPtr<IDispatch> comAddIns;

private:
    std::u16string version_;
    ComPtr<Inspectors> inspectors_;
    ComPtr<Explorers> explorers_;
};

template <class T, class... Args>
ComPtr<T> Make(Args&&... args)
{
    ComPtr<T> object;
    // Any failure, whatever its HRESULT, becomes std::bad_alloc, so callers use the result without
    // testing it.
    if (FAILED(
            T::CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object), std::forward<Args>(args)...)))
        throw std::bad_alloc();
    return object;
}

}  // namespace

// Holds the concrete classes and not their COM interfaces, since Open, Remove, Sinks and the
// availability flags exist only on those.
struct ScriptedOutlook::State {
    ComPtr<Inspectors> inspectors;
    ComPtr<Explorers> explorers;
    ComPtr<ApplicationObject> application;
};

ScriptedOutlook::ScriptedOutlook(std::u16string version) : state_(std::make_unique<State>())
{
    // The collections come first because the application takes pointers to both.
    state_->inspectors = Make<Inspectors>(DIID_InspectorsEvents);
    state_->explorers = Make<Explorers>(DIID_ExplorersEvents);
    state_->application =
        Make<ApplicationObject>(std::move(version), state_->inspectors.Get(), state_->explorers.Get());
}

// Defined here because std::unique_ptr needs the complete State to destroy it.
ScriptedOutlook::~ScriptedOutlook() = default;

ComPtr<_Application> ScriptedOutlook::Application() const
{
    return ComPtr<_Application>(state_->application.Get());
}

ComPtr<_Explorer> ScriptedOutlook::OpenExplorer(std::u16string caption, HWND window)
{
    ComPtr<ExplorerObject> explorer = Make<ExplorerObject>(std::move(caption), window);
    // The new-window event fires inside Open, so sinks meet the explorer before the caller of
    // OpenExplorer does. The collection keeps its own reference until CloseExplorer, even if the
    // caller drops the returned one.
    state_->explorers->Open(explorer.Get());
    return ComPtr<_Explorer>(explorer.Get());
}

ComPtr<_Inspector> ScriptedOutlook::OpenInspector(IDispatch* item, bool wordMail, HWND window)
{
    // The item may be null. A mail-like item is linked by the constructor, so a sink of the
    // new-inspector event can already go from item to inspector and back.
    ComPtr<InspectorObject> inspector = Make<InspectorObject>(item, wordMail, window);
    state_->inspectors->Open(inspector.Get());
    return ComPtr<_Inspector>(inspector.Get());
}

void ScriptedOutlook::SetCOMAddIns(IDispatch* addIns)
{
    state_->application->comAddIns = ComPtr<IDispatch>(addIns);
}

void ScriptedOutlook::SetExplorersAvailable(bool available)
{
    state_->application->explorersAvailable = available;
}

void ScriptedOutlook::SetInspectorsAvailable(bool available)
{
    state_->application->inspectorsAvailable = available;
}

std::size_t ScriptedOutlook::InspectorSinks() const
{
    return state_->inspectors->Sinks();
}

std::size_t ScriptedOutlook::ExplorerSinks() const
{
    return state_->explorers->Sinks();
}

ComPtr<IDispatch> ScriptedOutlook::MailItem(IMessage* message)
{
    return ComPtr<IDispatch>(Make<ItemObject>(olMail, true, message).Get());
}

ComPtr<IDispatch> ScriptedOutlook::Item(LONG itemClass)
{
    // Does not answer _MailItem, so FireItemEvent ignores it and an inspector showing it gets no
    // link back.
    return ComPtr<IDispatch>(Make<ItemObject>(itemClass, false, nullptr).Get());
}

ComPtr<IDispatch> ScriptedOutlook::MailLikeItem(LONG itemClass)
{
    // Answers _MailItem under any class number but has no message: Save only counts, and
    // get_MAPIOBJECT fails.
    return ComPtr<IDispatch>(Make<ItemObject>(itemClass, true, nullptr).Get());
}

void ScriptedOutlook::SwitchFolder(_Explorer* explorer, const std::u16string& folder)
{
    if (!explorer) return;
    // The explorer must be one made by OpenExplorer, as the cast is unchecked; the same holds for
    // the other methods that take a window.
    auto* object = static_cast<ExplorerObject*>(explorer);
    // All state changes before the event, so a sink that reads the folder in its handler gets the
    // new one. The selection of the old folder is dropped, and get_Selection fails until a new one
    // is set.
    object->folder_ = folder;
    object->selected.clear();
    object->selectionAvailable = false;
    object->Fire(DISPID_EXPLORER_FOLDERSWITCH);
}

void ScriptedOutlook::Select(_Explorer* explorer, const std::vector<IDispatch*>& items)
{
    if (!explorer) return;
    auto* object = static_cast<ExplorerObject*>(explorer);
    object->selected.clear();
    for (IDispatch* item : items) object->selected.emplace_back(item);
    // Set for an empty list too, which makes an available selection with a count of 0.
    object->selectionAvailable = true;
    object->Fire(DISPID_EXPLORER_SELECTIONCHANGE);
}

void ScriptedOutlook::SetSelectionAvailable(_Explorer* explorer, bool available)
{
    // Fires no event, so a sink notices only when it next asks for the selection.
    if (explorer) static_cast<ExplorerObject*>(explorer)->selectionAvailable = available;
}

void ScriptedOutlook::CloseExplorer(_Explorer* explorer)
{
    if (!explorer) return;
    // The collection may hold the last reference. This one keeps the explorer alive through its
    // close event and makes sure it is not destroyed inside Remove, under the collection's lock.
    ComPtr<_Explorer> keep(explorer);
    // Fired before the removal, so a sink still finds the window in the collection.
    static_cast<ExplorerObject*>(explorer)->Fire(DISPID_EXPLORER_CLOSE);
    state_->explorers->Remove(explorer);
}

void ScriptedOutlook::ActivateInspector(_Inspector* inspector)
{
    if (inspector) static_cast<InspectorObject*>(inspector)->Fire(DISPID_INSPECTOR_ACTIVATE);
}

void ScriptedOutlook::CloseInspector(_Inspector* inspector)
{
    if (!inspector) return;
    auto* object = static_cast<InspectorObject*>(inspector);
    // A sink may release its references while handling the close event; this one keeps the object
    // valid for SetItem.
    ComPtr<_Inspector> keep(inspector);
    object->Fire(DISPID_INSPECTOR_CLOSE);
    // Comes after the event so that a sink can still read the current item. From here on the item
    // reports no inspector, even if someone still holds this one.
    object->SetItem(nullptr);
}

void ScriptedOutlook::FireItemEvent(IDispatch* item, DISPID event)
{
    // Items that are null or not mail-like are skipped without an error.
    if (ItemObject* object = AsItem(item)) object->Fire(event);
}

void ScriptedOutlook::SetCurrentItem(_Inspector* inspector, IDispatch* item)
{
    if (inspector) static_cast<InspectorObject*>(inspector)->SetItem(item);
}

int ScriptedOutlook::SaveCount(IDispatch* item)
{
    // Casts directly instead of going through AsItem, so that items refusing _MailItem can be
    // counted too. The item must therefore come from one of the item-making methods above; null
    // counts as 0.
    return item ? static_cast<ItemObject*>(static_cast<_MailItem*>(item))->saves() : 0;
}

}  // namespace platform::outlook

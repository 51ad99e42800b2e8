// Command bars of a test host: bars, their controls and popups, the click and update events,
// and the accessible objects that lead to the host's window.
#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "platform/com_connection.h"
#include "platform/com_object.h"
#include "platform/office_testing.h"
#include "platform/oleacc.h"
#include "platform/ui_input.h"

namespace platform::office {
namespace {

using platform::com::ComPtr;

// Keeps a tree in memory: the bars object holds bars, a bar holds a collection of controls, and a
// popup holds a further collection. References run downwards only; the pointers back up are plain
// and are cleared when the upper object goes, so a control that a caller still holds can outlive
// its bar and then reports none. The free functions at the end let the host build the tree, raise
// events and set failures. They reach a control's state through a process-wide set of live nodes,
// which Click also uses to find controls that share a tag.
bool Omitted(const VARIANT& v)
{
    return v.vt == VT_EMPTY || v.vt == VT_ERROR;
}

bool AsLong(const VARIANT& v, LONG* out)
{
    VARIANT copy;
    VariantInit(&copy);
    // Converts rather than insisting on VT_I4, so a VT_I2 of 3 or the string "3" both give 3. The
    // converted copy is a plain number and needs no VariantClear. On failure *out keeps its old
    // value, which lets callers preset a default.
    if (FAILED(VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_I4))) return false;
    *out = copy.lVal;
    return true;
}

bool AsBool(const VARIANT& v, bool* out)
{
    VARIANT copy;
    VariantInit(&copy);
    // Numbers convert too: 0 gives false and any other number true. As in AsLong, *out is left
    // alone on failure.
    if (FAILED(VariantChangeType(&copy, const_cast<VARIANT*>(&v), 0, VT_BOOL))) return false;
    *out = copy.boolVal != VARIANT_FALSE;
    return true;
}

HRESULT CopyText(const std::u16string& text, BSTR* out)
{
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    // An empty text still yields a valid BSTR of length 0, so null here can only mean that memory
    // ran out. The caller frees the string.
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CopyLong(LONG value, LONG* out)
{
    if (!out) return E_POINTER;
    *out = value;
    return S_OK;
}

// A property's new value, which no setter here refuses.
template <class T>
HRESULT Store(T& field, T value)
{
    // Field and value must have the same type for T to be deduced, which is why the setters of
    // flags pass a comparison with VARIANT_FALSE, a bool, and not the VARIANT_BOOL itself.
    field = value;
    return S_OK;
}

HRESULT CopyBool(bool value, VARIANT_BOOL* out)
{
    if (!out) return E_POINTER;
    *out = value ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Hands `object` out as `I` with a reference of the caller's.
template <class I, class T>
HRESULT Give(T* object, I** out)
{
    *out = object;
    if (object) object->AddRef();
    // A null object counts as a creation that failed earlier, hence E_OUTOFMEMORY; *out is null by
    // then.
    return object ? S_OK : E_OUTOFMEMORY;
}

class BarsObject;
class BarObject;
class ControlsObject;

// What every control keeps, whatever its face.
class Node {
public:
    Node();
    virtual ~Node();
    // The interface pointer that callers hold for this node. AsNode compares against it to get
    // from an interface back to the node, so it must give the same address each time.
    virtual CommandBarControl* Face() = 0;
    // Null for a plain button, and also for a popup whose collection nobody has asked for yet.
    virtual ControlsObject* Children() { return nullptr; }
    virtual platform::com::ConnectionPoints& Points() = 0;

    // The defaults of a fresh control. MakeNode and ControlsObject::Add overwrite type and id; the
    // host and callers set the rest through the property setters.
    LONG type = msoControlButton;
    LONG id = 1;
    std::u16string caption, tag;
    bool visible = true, enabled = true, beginGroup = false;
    LONG style = msoButtonAutomatic, faceId = 0;
    // The raw CF_DIB bytes of the last successful PasteFace, empty until then; mask tells whether
    // a mask format lay on the clipboard beside them.
    std::string face;
    bool mask = false;
    ControlsObject* owner = nullptr;  // not held: the collection holds this
    BarObject* bar = nullptr;         // not held: cleared when the bar goes
};

// Guards the set below. It is not recursive, and both the constructor and the destructor of Node
// take it, so it must not be held while a control may be created or destroyed or while an event
// sink runs.
std::mutex g_liveMutex;
std::set<Node*>& LiveNodes()
{
    // Allocated once and never deleted, so a control destroyed late in process exit still finds
    // the set to leave.
    static auto* live = new std::set<Node*>;
    return *live;
}

Node::Node()
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    LiveNodes().insert(this);
}

Node::~Node()
{
    std::lock_guard<std::mutex> lock(g_liveMutex);
    LiveNodes().erase(this);
}

Node* MakeNode(LONG type, BarObject* bar);

class ControlsObject final : public platform::com::Object<ControlsObject, CommandBarControls> {
public:
    PLATFORM_DISPATCH_NONE
    explicit ControlsObject(BarObject* bar) : bar_(bar) {}
    ~ControlsObject() override
    {
        // Callers may still hold these controls, so each loses its owner before the collection
        // drops its reference. Afterwards get_Index and Delete fail on them instead of reaching a
        // collection that is gone.
        for (Node* node : nodes_) {
            node->owner = nullptr;
            node->Face()->Release();
        }
    }
    STDMETHODIMP get_Count(LONG* count) override { return CopyLong(static_cast<LONG>(nodes_.size()), count); }
    STDMETHODIMP get_Item(VARIANT index, CommandBarControl** control) override
    {
        if (!control) return E_POINTER;
        *control = nullptr;
        LONG i = 0;
        // Indexes are one-based: with three controls, 1 to 3 are valid, while 0 and 4 give
        // E_INVALIDARG.
        if (!AsLong(index, &i) || i < 1 || static_cast<std::size_t>(i) > nodes_.size()) return E_INVALIDARG;
        *control = nodes_[static_cast<std::size_t>(i - 1)]->Face();
        (*control)->AddRef();
        return S_OK;
    }
    STDMETHODIMP Add(VARIANT type, VARIANT id, VARIANT, VARIANT before, VARIANT, CommandBarControl** control) override;

    // Host side: appends a node (the collection takes a reference).
    void Insert(Node* node, std::size_t place)
    {
        // This reference belongs to the collection and is given back by Remove or the destructor.
        // The one from the node's creation stays with whoever made it.
        node->Face()->AddRef();
        node->owner = this;
        // place is zero-based here, and one past the end is cut down to an append.
        nodes_.insert(nodes_.begin() + static_cast<std::ptrdiff_t>(std::min(place, nodes_.size())), node);
    }
    void Remove(Node* node)
    {
        auto found = std::find(nodes_.begin(), nodes_.end(), node);
        if (found == nodes_.end()) return;
        // The pointer leaves the list first and the reference goes last, because that Release may
        // destroy the node.
        nodes_.erase(found);
        // Whoever still holds the control may outlive the bar: it leads to no bar from now on.
        LeaveBar(node);
        node->owner = nullptr;
        node->Face()->Release();
    }
    LONG IndexOf(const Node* node) const
    {
        auto found = std::find(nodes_.begin(), nodes_.end(), node);
        // One-based like get_Item, so 0 is free to mean that the node is not in this collection.
        return found == nodes_.end() ? 0 : static_cast<LONG>(found - nodes_.begin()) + 1;
    }
    // The bar has gone: its controls have none now.
    void Detach()
    {
        // Controls added after this start without a bar as well, since Add passes bar_ on to
        // MakeNode.
        bar_ = nullptr;
        for (Node* node : nodes_) LeaveBar(node);
    }
    // Depth first, in order; `recursive` enters popups.
    Node* Find(const std::function<bool(const Node&)>& match, bool recursive) const
    {
        for (Node* node : nodes_) {
            // A popup is tested before its contents. With a popup P holding X, followed by Y, the
            // order is P, X, Y; without recursion it is P, Y.
            if (match(*node)) return node;
            if (recursive && node->Children())
                if (Node* inner = node->Children()->Find(match, true)) return inner;
        }
        return nullptr;
    }
    BarObject* Bar() const { return bar_; }

private:
    static void LeaveBar(Node* node)
    {
        node->bar = nullptr;
        // Controls inside a popup carry the same bar pointer as the popup, so the loss has to go
        // down through every nested collection.
        if (ControlsObject* children = node->Children()) children->Detach();
    }

    BarObject* bar_;
    std::vector<Node*> nodes_;
};

class BarObject final : public platform::com::Object<BarObject, CommandBar, IAccessible, IOleWindow> {
public:
    PLATFORM_DISPATCH_NONE
    BarObject(BarsObject* bars, std::u16string name) : bars_(bars), name_(std::move(name))
    {
        // The collection gets a plain pointer back to this bar. A counted one would form a cycle,
        // and neither object would ever be destroyed.
        ControlsObject::CreateInstance(nullptr, IID_CommandBarControls, reinterpret_cast<void**>(&controls_), this);
    }
    ~BarObject() override
    {
        // A caller may hold the collection or one of its controls longer than the bar, so their
        // pointers here are cleared before the memory goes.
        if (controls_) controls_->Detach();
    }
    STDMETHODIMP get_Name(BSTR* name) override { return CopyText(name_, name); }
    STDMETHODIMP get_Visible(VARIANT_BOOL* visible) override { return CopyBool(visible_, visible); }
    STDMETHODIMP put_Visible(VARIANT_BOOL visible) override { return Store(visible_, visible != VARIANT_FALSE); }
    STDMETHODIMP get_Enabled(VARIANT_BOOL* enabled) override { return CopyBool(enabled_, enabled); }
    STDMETHODIMP put_Enabled(VARIANT_BOOL enabled) override { return Store(enabled_, enabled != VARIANT_FALSE); }
    STDMETHODIMP get_RowIndex(LONG* row) override { return CopyLong(row_, row); }
    STDMETHODIMP put_RowIndex(LONG row) override { return Store(row_, row); }
    STDMETHODIMP get_Protection(LONG* protection) override { return CopyLong(protection_, protection); }
    STDMETHODIMP put_Protection(LONG protection) override { return Store(protection_, protection); }
    STDMETHODIMP get_Controls(CommandBarControls** controls) override
    {
        if (!controls) return E_POINTER;
        *controls = nullptr;
        return Give(controls_.Get(), controls);
    }
    STDMETHODIMP FindControl(VARIANT type, VARIANT id, VARIANT tag, VARIANT visible, VARIANT recursive,
                             CommandBarControl** control) override;
    STDMETHODIMP Delete() override;

    // IAccessible.
    STDMETHODIMP get_accParent(IDispatch** parent) override;
    STDMETHODIMP get_accChildCount(LONG* count) override { return controls_->get_Count(count); }
    STDMETHODIMP get_accChild(VARIANT child, IDispatch** object) override
    {
        if (!object) return E_POINTER;
        *object = nullptr;
        ComPtr<CommandBarControl> control;
        // The child number is the one-based index of get_Item, so 0, by which accessibility
        // callers mean the object itself, gives E_INVALIDARG. The temporary reference ends with
        // control, and QueryInterface adds the one the caller receives.
        if (HRESULT hr = controls_->get_Item(child, &control); FAILED(hr)) return hr;
        return control->QueryInterface(IID_IAccessible, reinterpret_cast<void**>(object));
    }
    // The child argument is not looked at: the name, like the role below, is that of the bar
    // itself.
    STDMETHODIMP get_accName(VARIANT, BSTR* name) override { return CopyText(name_, name); }
    STDMETHODIMP get_accRole(VARIANT, VARIANT* role) override
    {
        if (!role) return E_POINTER;
        role->vt = VT_I4;
        role->lVal = ROLE_SYSTEM_TOOLBAR;
        return S_OK;
    }
    // IOleWindow.
    STDMETHODIMP GetWindow(HWND* window) override;
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

    ControlsObject* Controls() const { return controls_.Get(); }
    BarsObject* Bars() const { return bars_; }
    // Called when the bars object goes or drops this bar. From then on Delete and GetWindow fail
    // and get_accParent finds no parent.
    void Detach() { bars_ = nullptr; }
    const std::u16string& Name() const { return name_; }
    bool Visible() const { return visible_; }

private:
    BarsObject* bars_;  // not held: cleared when the bars go
    std::u16string name_;
    // A new bar starts hidden but enabled; AddHostBar sets the visibility its caller wants
    // straight after creation.
    bool visible_ = false, enabled_ = true;
    LONG row_ = -1;
    LONG protection_ = 0;
    ComPtr<ControlsObject> controls_;
};

class BarsObject final : public platform::com::Object<BarsObject, _CommandBars, IConnectionPointContainer> {
public:
    PLATFORM_DISPATCH_NONE
    BarsObject(HWND window, std::function<void(const std::u16string&)> executeMso)
        : window_(window), executeMso_(std::move(executeMso)), points_(this, {DIID__CommandBarsEvents})
    {
    }
    ~BarsObject() override
    {
        // Bars still held by callers outlive this object, so their plain pointers to it are
        // cleared first.
        for (auto& bar : bars_) bar->Detach();
    }
    STDMETHODIMP ExecuteMso(BSTR idMso) override
    {
        // The id goes to the host's callback unchecked against any list, and the call succeeds
        // even when there is no callback.
        if (executeMso_) executeMso_(std::u16string(platform::com::BstrView(idMso)));
        return S_OK;
    }
    STDMETHODIMP get_Count(LONG* count) override { return CopyLong(static_cast<LONG>(bars_.size()), count); }
    STDMETHODIMP get_Item(VARIANT index, CommandBar** bar) override
    {
        if (!bar) return E_POINTER;
        *bar = nullptr;
        // A string is always a name, compared exactly and with case: "2" looks for a bar called 2,
        // not for the second bar. Other types are converted to a one-based number.
        if (index.vt == VT_BSTR) {
            const std::u16string name(platform::com::BstrView(index.bstrVal));
            for (auto& b : bars_)
                if (b->Name() == name) return Give(b.Get(), bar);
            return E_INVALIDARG;
        }
        LONG i = 0;
        if (!AsLong(index, &i) || i < 1 || static_cast<std::size_t>(i) > bars_.size()) return E_INVALIDARG;
        return Give(bars_[static_cast<std::size_t>(i - 1)].Get(), bar);
    }
    STDMETHODIMP FindControl(VARIANT type, VARIANT id, VARIANT tag, VARIANT visible,
                             CommandBarControl** control) override
    {
        if (!control) return E_POINTER;
        *control = nullptr;
        // The failure set by FailFindControl wins over any search, even when there are no bars.
        if (FAILED(findFailure)) return findFailure;
        for (auto& bar : bars_) {
            // Searches bar by bar in order of creation, always entering popups, and stops at the
            // first match or error. Finding nothing is a success with a null control, so callers
            // must test the pointer as well as the result.
            if (HRESULT hr = bar->FindControl(type, id, tag, visible, platform::com::VariantBool(true), control);
                FAILED(hr) || *control)
                return hr;
        }
        return S_OK;
    }
    STDMETHODIMP Add(VARIANT name, VARIANT, VARIANT, VARIANT, CommandBar** bar) override
    {
        if (!bar) return E_POINTER;
        *bar = nullptr;
        // Any name that is not a string gives a bar with an empty name. Names are not checked for
        // duplicates; get_Item returns the earliest bar of a name.
        std::u16string text = name.vt == VT_BSTR ? std::u16string(platform::com::BstrView(name.bstrVal)) : u"";
        ComPtr<BarObject> made;
        if (HRESULT hr = BarObject::CreateInstance(nullptr, IID_CommandBar, reinterpret_cast<void**>(&made), this,
                                                   std::move(text));
            FAILED(hr))
            return hr;
        // The list keeps its own reference and Give adds the caller's, so the bar lives on in the
        // list after the caller lets go.
        bars_.push_back(made);
        return Give(made.Get(), bar);
    }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override
    {
        return points_.EnumConnectionPoints(points);
    }
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override
    {
        return points_.FindConnectionPoint(iid, point);
    }

    void Remove(BarObject* bar)
    {
        auto found = std::find_if(bars_.begin(), bars_.end(), [bar](const auto& b) { return b.Get() == bar; });
        if (found == bars_.end()) return;
        // Counts bars taken out through Delete, for DeletedBars; those that go along with the
        // whole object are not counted. The bar is detached before the erase, which may drop its
        // last reference.
        ++deleted;
        (*found)->Detach();
        bars_.erase(found);
    }
    void FireUpdate()
    {
        points_.Find(DIID__CommandBarsEvents)->ForEach<IDispatch>([](IDispatch* sink) {
            DISPPARAMS none{nullptr, nullptr, 0, 0};
            // The update event has member id 1 and takes no arguments. The result of each sink is
            // ignored, so one that fails does not keep the others from being called.
            sink->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
        });
    }

    HWND window_;
    ComPtr<IDispatch> accessibleParent;
    // S_OK lets searches run; a failing code is returned as it stands by FindControl on the bars
    // and on each bar still attached to them.
    HRESULT findFailure = S_OK;
    int deleted = 0;

private:
    std::function<void(const std::u16string&)> executeMso_;
    platform::com::ConnectionPoints points_;
    std::vector<ComPtr<BarObject>> bars_;
};

// The members every control face shares.
template <class Derived, class FaceInterface>
class ControlBase
    : public platform::com::Object<Derived, FaceInterface, IConnectionPointContainer, IAccessible, IOleWindow>,
      public Node {
public:
    PLATFORM_DISPATCH_NONE
    ControlBase() : points_(this, {DIID__CommandBarButtonEvents}) {}
    // Goes through FaceInterface, which leaves one unambiguous way to CommandBarControl among the
    // several interfaces of this object.
    CommandBarControl* Face() override { return static_cast<FaceInterface*>(this); }
    platform::com::ConnectionPoints& Points() override { return points_; }

    STDMETHODIMP get_Type(LONG* out) override { return CopyLong(type, out); }
    STDMETHODIMP get_Id(LONG* out) override { return CopyLong(id, out); }
    STDMETHODIMP get_Caption(BSTR* out) override { return CopyText(caption, out); }
    STDMETHODIMP put_Caption(BSTR value) override
    {
        // The text is copied, so the caller keeps ownership of its BSTR and may free it straight
        // after the call.
        caption = std::u16string(platform::com::BstrView(value));
        return S_OK;
    }
    STDMETHODIMP get_Tag(BSTR* out) override { return CopyText(tag, out); }
    STDMETHODIMP put_Tag(BSTR value) override
    {
        tag = std::u16string(platform::com::BstrView(value));
        return S_OK;
    }
    STDMETHODIMP get_Visible(VARIANT_BOOL* out) override { return CopyBool(visible, out); }
    STDMETHODIMP put_Visible(VARIANT_BOOL value) override { return Store(visible, value != VARIANT_FALSE); }
    STDMETHODIMP get_Enabled(VARIANT_BOOL* out) override { return CopyBool(enabled, out); }
    STDMETHODIMP put_Enabled(VARIANT_BOOL value) override { return Store(enabled, value != VARIANT_FALSE); }
    STDMETHODIMP get_BeginGroup(VARIANT_BOOL* out) override { return CopyBool(beginGroup, out); }
    STDMETHODIMP put_BeginGroup(VARIANT_BOOL value) override { return Store(beginGroup, value != VARIANT_FALSE); }
    STDMETHODIMP get_Index(LONG* out) override
    {
        if (!out) return E_POINTER;
        *out = owner ? owner->IndexOf(this) : 0;
        // Without an owner the index is 0 and the call fails, which sets a deleted control apart
        // from one in a collection, whose index starts at 1.
        return owner ? S_OK : E_FAIL;
    }
    STDMETHODIMP get_Parent(CommandBar** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        // For a control inside a popup this is still the bar that the popup sits on, not the
        // popup.
        if (!bar) return E_FAIL;
        *out = bar;
        bar->AddRef();
        return S_OK;
    }
    STDMETHODIMP Delete(VARIANT) override
    {
        if (!owner) return E_FAIL;
        // Remove clears owner, so a second Delete on a control still held gives E_FAIL.
        owner->Remove(this);  // may release the last reference but the caller's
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

    STDMETHODIMP get_accParent(IDispatch** parent) override
    {
        if (!parent) return E_POINTER;
        *parent = nullptr;
        // A control whose bar is gone has no parent, which is reported as S_FALSE with a null
        // pointer and not as an error.
        if (!bar) return S_FALSE;
        return bar->QueryInterface(IID_IAccessible, reinterpret_cast<void**>(parent));
    }
    STDMETHODIMP get_accChildCount(LONG* count) override { return CopyLong(0, count); }
    STDMETHODIMP get_accChild(VARIANT, IDispatch** object) override
    {
        if (object) *object = nullptr;
        // A control shows no accessible children, not even a popup with controls in it, which
        // matches the child count of 0 above.
        return E_INVALIDARG;
    }
    STDMETHODIMP get_accName(VARIANT, BSTR* name) override { return CopyText(caption, name); }
    STDMETHODIMP get_accRole(VARIANT, VARIANT* role) override
    {
        if (!role) return E_POINTER;
        role->vt = VT_I4;
        role->lVal = ROLE_SYSTEM_PUSHBUTTON;
        return S_OK;
    }
    STDMETHODIMP GetWindow(HWND* window) override
    {
        if (!window) return E_POINTER;
        *window = nullptr;
        // Passed up to the bar, which asks the bars object: all controls of one tree answer with
        // the same host window, and fail once the link is cut.
        return bar ? bar->GetWindow(window) : E_FAIL;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

private:
    platform::com::ConnectionPoints points_;
};

class ButtonObject final : public ControlBase<ButtonObject, _CommandBarButton> {
public:
    STDMETHODIMP get_Style(LONG* out) override { return CopyLong(style, out); }
    STDMETHODIMP put_Style(LONG value) override { return Store(style, value); }
    STDMETHODIMP get_FaceId(LONG* out) override { return CopyLong(faceId, out); }
    STDMETHODIMP put_FaceId(LONG value) override { return Store(faceId, value); }
    STDMETHODIMP PasteFace() override
    {
        if (!OpenClipboard(nullptr)) return E_FAIL;
        // The clipboard keeps ownership of this handle, so the bytes are copied out before
        // CloseClipboard and the handle is never freed here.
        HANDLE dib = GetClipboardData(CF_DIB);
        const UINT maskFormat = RegisterClipboardFormatA("Toolbar Button Mask");
        // Only the presence of the mask counts; its bits are not read.
        const bool withMask = GetClipboardData(maskFormat) != nullptr;
        std::string bytes;
        if (dib) {
            const SIZE_T size = GlobalSize(dib);
            if (const void* p = GlobalLock(dib)) bytes.assign(static_cast<const char*>(p), size);
            GlobalUnlock(dib);
        }
        CloseClipboard();
        // Checked before either field is touched, so a paste that finds no picture leaves the
        // earlier face and mask as they were.
        if (bytes.empty()) return E_FAIL;
        face = std::move(bytes);
        mask = withMask;
        return S_OK;
    }
};

class PopupObject final : public ControlBase<PopupObject, CommandBarPopup> {
public:
    STDMETHODIMP get_Controls(CommandBarControls** out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        // The collection is made on first request and takes whatever bar the popup has then. Until
        // that moment Children returns null, and searches pass over the popup's inside.
        if (!children_)
            ControlsObject::CreateInstance(nullptr, IID_CommandBarControls, reinterpret_cast<void**>(&children_), bar);
        return Give(children_.Get(), out);
    }
    ControlsObject* Children() override { return children_.Get(); }

private:
    ComPtr<ControlsObject> children_;
};

// A new control of `type` on `bar`: its face with the one reference of its creation.
Node* MakeNode(LONG type, BarObject* bar)
{
    Node* node = nullptr;
    // Every type other than msoControlPopup becomes a button object, yet the node keeps the
    // requested number and get_Type reports it.
    if (type == msoControlPopup) {
        PopupObject* popup = nullptr;
        PopupObject::CreateInstance(nullptr, IID_CommandBarPopup, reinterpret_cast<void**>(&popup));
        node = popup;
    } else {
        ButtonObject* button = nullptr;
        ButtonObject::CreateInstance(nullptr, IID__CommandBarButton, reinterpret_cast<void**>(&button));
        node = button;
    }
    if (!node) return nullptr;
    node->type = type;
    node->bar = bar;
    return node;
}

HRESULT ControlsObject::Add(VARIANT type, VARIANT id, VARIANT, VARIANT before, VARIANT, CommandBarControl** control)
{
    if (!control) return E_POINTER;
    *control = nullptr;
    // Defaults for omitted arguments: a button with id 1, placed after the last control.
    LONG kind = msoControlButton, number = 1, place = static_cast<LONG>(nodes_.size()) + 1;
    if (!Omitted(type) && !AsLong(type, &kind)) return DISP_E_TYPEMISMATCH;
    if (!Omitted(id) && !AsLong(id, &number)) return DISP_E_TYPEMISMATCH;
    // before is the one-based position the new control will take. With three controls, 1 puts it
    // first and 4 appends it, while 0 and 5 are refused. Arguments are checked before anything is
    // created, so a refused call leaves the collection unchanged.
    if (!Omitted(before) && (!AsLong(before, &place) || place < 1 || place > static_cast<LONG>(nodes_.size()) + 1))
        return E_INVALIDARG;
    Node* node = MakeNode(kind, bar_);
    if (!node) return E_OUTOFMEMORY;
    node->id = number;
    // After this the node has two references, the collection's and that of its creation, which the
    // caller receives without a further AddRef.
    Insert(node, static_cast<std::size_t>(place - 1));
    *control = node->Face();  // the reference of its creation goes to the caller
    return S_OK;
}

HRESULT BarObject::FindControl(VARIANT type, VARIANT id, VARIANT tag, VARIANT visible, VARIANT recursive,
                               CommandBarControl** control)
{
    if (!control) return E_POINTER;
    *control = nullptr;
    // Tested here as well because callers can search a single bar without going through the bars
    // object.
    if (bars_ && FAILED(bars_->findFailure)) return bars_->findFailure;
    LONG wantType = 0, wantId = 0;
    bool onlyVisible = false, deep = false;
    const bool byType = !Omitted(type), byId = !Omitted(id), byTag = !Omitted(tag);
    // An omitted criterion matches every control, so a search with none returns the first control
    // on the bar. The tag must be a real string; unlike type and id it is not converted.
    if ((byType && !AsLong(type, &wantType)) || (byId && !AsLong(id, &wantId)) || (byTag && tag.vt != VT_BSTR))
        return DISP_E_TYPEMISMATCH;
    if (!Omitted(visible) && !AsBool(visible, &onlyVisible)) return DISP_E_TYPEMISMATCH;
    if (!Omitted(recursive) && !AsBool(recursive, &deep)) return DISP_E_TYPEMISMATCH;
    const std::u16string wantTag = byTag ? std::u16string(platform::com::BstrView(tag.bstrVal)) : u"";
    Node* found = controls_->Find(
        [&](const Node& n) {
            // All given criteria must hold together. Visibility means the control's own flag: a
            // hidden bar or popup around it does not rule it out.
            return (!byType || n.type == wantType) && (!byId || n.id == wantId) && (!byTag || n.tag == wantTag) &&
                   (!onlyVisible || n.visible);
        },
        deep);
    if (!found) return S_OK;
    *control = found->Face();
    (*control)->AddRef();
    return S_OK;
}

HRESULT BarObject::Delete()
{
    if (!bars_) return E_FAIL;
    // Taking the bar off the list drops the list's reference, so this one keeps the object alive
    // until the method returns.
    ComPtr<BarObject> keep(this);
    bars_->Remove(this);
    return S_OK;
}

HRESULT BarObject::get_accParent(IDispatch** parent)
{
    if (!parent) return E_POINTER;
    *parent = nullptr;
    if (!bars_) return S_FALSE;
    // A parent set by the host comes before the window's own accessible object. With neither a
    // parent nor a window the answer is S_FALSE and null.
    if (bars_->accessibleParent) return bars_->accessibleParent.CopyTo(parent);
    if (!bars_->window_) return S_FALSE;
    return AccessibleObjectFromWindow(bars_->window_, OBJID_WINDOW, IID_IDispatch, reinterpret_cast<void**>(parent));
}

HRESULT BarObject::GetWindow(HWND* window)
{
    if (!window) return E_POINTER;
    *window = bars_ ? bars_->window_ : nullptr;
    return *window ? S_OK : E_FAIL;
}

BarsObject* AsBars(_CommandBars* bars)
{
    // The cast is unchecked: the pointer must come from MakeCommandBars.
    return static_cast<BarsObject*>(bars);
}

Node* AsNode(CommandBarControl* control)
{
    if (!control) return nullptr;
    std::lock_guard<std::mutex> lock(g_liveMutex);
    // Compares addresses only and never calls through control, so an unknown pointer gives null.
    // The node comes back without a reference; the caller's hold on the control has to keep it
    // alive.
    for (Node* node : LiveNodes())
        if (node->Face() == control) return node;
    return nullptr;
}

}  // namespace

ComPtr<_CommandBars> MakeCommandBars(HWND window, std::function<void(const std::u16string&)> executeMso)
{
    ComPtr<_CommandBars> bars;
    BarsObject::CreateInstance(nullptr, IID__CommandBars, reinterpret_cast<void**>(&bars), window,
                               std::move(executeMso));
    return bars;
}

ComPtr<CommandBar> AddHostBar(_CommandBars* bars, const std::u16string& name, bool visible, LONG row)
{
    if (!bars) return nullptr;
    VARIANT text, none;
    VariantInit(&none);
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    ComPtr<CommandBar> bar;
    bars->Add(text, none, none, none, &bar);
    // Add has copied the name by now, so clearing the variant frees the string whether or not a
    // bar was made.
    VariantClear(&text);
    if (bar) {
        bar->put_Visible(visible ? VARIANT_TRUE : VARIANT_FALSE);
        bar->put_RowIndex(row);
    }
    return bar;
}

ComPtr<CommandBarControl> AddHostControl(CommandBar* bar, LONG type, LONG id, const std::u16string& caption,
                                         bool visible, bool enabled)
{
    if (!bar) return nullptr;
    ComPtr<CommandBarControls> controls;
    if (FAILED(bar->get_Controls(&controls)) || !controls) return nullptr;
    const VARIANT none = platform::com::VariantMissing();
    ComPtr<CommandBarControl> control;
    if (FAILED(
            controls->Add(platform::com::VariantI4(type), platform::com::VariantI4(id), none, none, none, &control)) ||
        !control)
        return nullptr;
    // Add takes no caption, so it is set afterwards; the setter copies the text and the string is
    // freed here.
    BSTR text = SysAllocStringLen(caption.data(), static_cast<UINT>(caption.size()));
    control->put_Caption(text);
    SysFreeString(text);
    control->put_Visible(visible ? VARIANT_TRUE : VARIANT_FALSE);
    control->put_Enabled(enabled ? VARIANT_TRUE : VARIANT_FALSE);
    return control;
}

bool Click(CommandBarControl* control)
{
    Node* clicked = AsNode(control);
    // Only the control clicked has to be visible and enabled. Others with its tag are called even
    // when hidden or disabled.
    if (!clicked || !clicked->visible || !clicked->enabled) return false;
    // Every live button of the tag hears the click, as the host raises it.
    std::vector<ComPtr<CommandBarControl>> targets;
    {
        // The targets are gathered with references under the lock and called after it is released,
        // because a handler may create or delete controls. With tag "x" on three live controls, a
        // click on one reaches all three, on whatever bars they are; with an empty tag it reaches
        // only itself. The set is ordered by address, so callers must not count on an order of
        // calls.
        std::lock_guard<std::mutex> lock(g_liveMutex);
        for (Node* node : LiveNodes())
            if (node == clicked || (!clicked->tag.empty() && node->tag == clicked->tag))
                targets.emplace_back(node->Face());
    }
    for (auto& target : targets) {
        Node* node = AsNode(target.Get());
        if (!node) continue;
        node->Points().Find(DIID__CommandBarButtonEvents)->ForEach<IDispatch>([&](IDispatch* sink) {
            // Each sink starts with a flag of its own, so what one handler writes is not seen by
            // the next.
            VARIANT_BOOL cancel = VARIANT_FALSE;
            VARIANT args[2];
            VariantInit(&args[0]);
            VariantInit(&args[1]);
            // Arguments in DISPPARAMS stand in reverse: the handler's first parameter is the
            // control in args[1] and its second is the cancel flag in args[0], passed by
            // reference.
            args[0].vt = VT_BOOL | VT_BYREF;
            args[0].pboolVal = &cancel;
            args[1].vt = VT_DISPATCH;
            // Lent for the length of the call: the reference is held by targets, so the variant
            // must not be cleared.
            args[1].pdispVal = target.Get();
            DISPPARAMS params{args, nullptr, 2, 0};
            sink->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        });
    }
    return true;
}

void FireUpdate(_CommandBars* bars)
{
    if (bars) AsBars(bars)->FireUpdate();
}

void FailFindControl(_CommandBars* bars, HRESULT hr)
{
    // Passing S_OK makes searches work again.
    if (bars) AsBars(bars)->findFailure = hr;
}

void SetAccessibleParent(_CommandBars* bars, IDispatch* parent)
{
    // Passing null takes the override away, and get_accParent goes back to the host window.
    if (bars) AsBars(bars)->accessibleParent = ComPtr<IDispatch>(parent);
}

std::string PastedFace(CommandBarControl* control, bool* withMask)
{
    Node* node = AsNode(control);
    // A null or unknown control gives false and an empty string, the same answer as a control that
    // never had a face pasted.
    if (withMask) *withMask = node && node->mask;
    return node ? node->face : std::string();
}

int DeletedBars(_CommandBars* bars)
{
    return bars ? AsBars(bars)->deleted : 0;
}

}  // namespace platform::office

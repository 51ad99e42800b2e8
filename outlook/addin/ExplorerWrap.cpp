/*
 * Accompanies one Outlook explorer window, follows its folder and selection events, and keeps a
 * signature status button on its Standard toolbar. StartUp connects the events and enters the
 * object in a process-wide list; the first folder switch may add the button, and each selection
 * change looks up the selected message, updates the signer status and passes the entry ID to the
 * restore and store-encryption code. CleanUp, run on the window's close event, disconnects
 * everything and gives up the object's own reference. The free functions at the end fetch the
 * selected message as an IMessage.
 */
#include "outlook/ExplorerWrap.h"

#include <cstdio>
#include <cstring>
#include <list>

#include "baselib/KrBase.h"
#include "message/OlLog.h"
#include "outlook/ClientOptions.h"
#include "outlook/KrGlobals.h"
#include "outlook/KrMapi.h"
#include "outlook/KrOutlookModule.h"
#include "outlook/KrUtils.h"
#include "outlook/OutlookMessage.h"
#include "outlook/RestoreManager.h"
#include "outlook/StoreEncrypted.h"
#include "platform/resources.h"
#include "platform/ui_dialogs.h"
#include "platform/ui_input.h"

namespace {

using outlook::OlLog;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::VariantI4;
using platform::com::VariantMissing;

const OlLog& Log()
{
    static const OlLog log("KROL.ExplorerWrap");
    return log;
}

// The live companions (not held) and the flag-secure switch, read once per process.
struct ProcessState {
    std::list<ExplorerWrap*> live;
    bool flagSecureRead = false;
    bool flagSecure = false;
};
ProcessState& State()
{
    static ProcessState state;
    return state;
}

// A handler's scope on the add-in's channel: entering and leaving.
class HandlerScope {
public:
    explicit HandlerScope(const char* name) : name_(name) { Log()(OlLog::kInfo, name_ + ": Entering."); }
    ~HandlerScope() { Log()(OlLog::kInfo, name_ + ": Exiting."); }

private:
    std::string name_;
};

void Report(const char* heading, HRESULT hr)
{
    const std::string system = KrBase::AStringFromW(KrBase::SystemErrorMessage(static_cast<DWORD>(hr)));
    gGlobals.PrintMessage(heading, "0x%x: (%s) (%s) (%s)\n", static_cast<unsigned>(hr), system.c_str(), "", "");
    Log()(OlLog::kError, std::string(heading) + ": " + system);
}

// AddButton writes this tag and RemoveButton searches by it, so both must build it from the same
// wrapId_. The number keeps the buttons of several windows apart.
std::u16string StatusTag(ULONG id)
{
    return u"OrvantaStatusTag" + platform::U16(std::to_string(id));
}

// The face's bytes (the bitmap resource as a packed DIB) from the resource library or the module.
std::string FaceBitmap(UINT id)
{
    KrOutlookModule& module = KrOutlookModule::Instance();
    // The resource library comes first; if it is absent or lacks the bitmap, the module that
    // contains this function is tried.
    for (HMODULE source : {static_cast<HMODULE>(module.ResourceLibrary()),
                           platform::ModuleOfAddress(reinterpret_cast<const void*>(&FaceBitmap))}) {
        if (!source) continue;
        HRSRC found = FindResourceW(source, MAKEINTRESOURCEW(id), RT_BITMAP);
        HGLOBAL loaded = found ? LoadResource(source, found) : nullptr;
        const void* bytes = loaded ? LockResource(loaded) : nullptr;
        if (bytes) return std::string(static_cast<const char*>(bytes), SizeofResource(source, found));
    }
    return {};
}

std::uint32_t Read32(const std::string& b, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// The mask of a face: white where a pixel has the colour of the face's top-left pixel, black
// elsewhere, as a one-bit DIB with its two-entry colour table. Empty for a face it cannot read.
std::string FaceMask(const std::string& dib)
{
    // The fields are read at their BITMAPINFOHEADER offsets, and 40 bytes is the size of that
    // header, so anything shorter cannot hold them.
    if (dib.size() < 40 || Read32(dib, 0) < 40) return {};
    const std::uint32_t header = Read32(dib, 0);
    const std::int32_t width = static_cast<std::int32_t>(Read32(dib, 4));
    const std::int32_t rawHeight = static_cast<std::int32_t>(Read32(dib, 8));
    std::uint16_t bits = 0;
    std::memcpy(&bits, dib.data() + 14, 2);
    const std::uint32_t compression = Read32(dib, 16);
    std::uint32_t colours = Read32(dib, 32);
    // The bounds keep the size arithmetic below small and allow a negative height to be negated.
    // Only uncompressed rows can be addressed by a fixed stride.
    if (width <= 0 || width > 4096 || rawHeight == 0 || rawHeight < -4096 || rawHeight > 4096 || compression != 0)
        return {};
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return {};
    // Zero means a full colour table, so a 4-bit face has 1 << 4 = 16 entries.
    if (bits <= 8 && colours == 0) colours = 1u << bits;
    if (bits > 8) colours = 0;
    const std::size_t height = static_cast<std::size_t>(rawHeight < 0 ? -rawHeight : rawHeight);
    // DIB rows are padded to four bytes: 17 pixels of 4 bits are 68 bits, (68 + 31) / 32 = 3
    // words, so 12 bytes.
    const std::size_t stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
    // Pixel data starts after the header and a colour table of four bytes per entry.
    const std::size_t pixels = header + colours * 4;
    if (dib.size() < pixels + stride * height) return {};
    // Rows are stored bottom-up unless the height is negative.
    auto rowAt = [&](std::size_t top) { return rawHeight > 0 ? height - 1 - top : top; };
    auto pixel = [&](std::size_t x, std::size_t y) -> std::uint32_t {
        const unsigned char* row = reinterpret_cast<const unsigned char*>(dib.data()) + pixels + rowAt(y) * stride;
        switch (bits) {
            case 32:
                // The fourth byte of a 32-bit pixel is not part of the colour, so it is masked off
                // before the comparison.
                return Read32(dib, pixels + rowAt(y) * stride + x * 4) & 0xFFFFFF;
            case 24:
                return row[x * 3] | (row[x * 3 + 1] << 8) | (row[x * 3 + 2] << 16);
            default: {
                const std::size_t bit = x * bits;
                // The leftmost pixel sits in the high bits. With 4 bits, x = 0 shifts by 4 and x =
                // 1 by 0, giving the high and then the low half of the byte. The result is a
                // colour table index, so equal colours under different indexes count as different.
                return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
            }
        }
    };
    const std::uint32_t background = pixel(0, 0);
    const std::size_t maskStride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
    // A 40-byte header, 8 bytes for two colours, then the rows. A 16 by 16 face has a mask stride
    // of 4 and so needs 48 + 64 = 112 bytes. The zero fill already makes colour entry 0 and each
    // pixel black.
    std::string mask(40 + 8 + maskStride * height, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&mask[at], &v, 4); };
    put32(0, 40);
    put32(4, static_cast<std::uint32_t>(width));
    put32(8, static_cast<std::uint32_t>(height));
    mask[12] = 1;  // planes
    mask[14] = 1;  // bits per pixel
    put32(20, static_cast<std::uint32_t>(maskStride * height));
    put32(32, 2);
    put32(44, 0x00FFFFFF);  // entry 1: white
    // The mask has a positive height, so its rows go in bottom-up: the top row, y = 0, lands last.
    // Within a row the leftmost pixel is the highest bit, so x = 10 sets 0x80 >> 2 = 0x20 in byte
    // 1.
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x)
            if (pixel(x, y) == background)
                mask[48 + (height - 1 - y) * maskStride + x / 8] |= static_cast<char>(0x80 >> (x % 8));
    return mask;
}

// The clipboard requires movable global memory. A successful SetClipboardData takes the block
// over, which is why each format gets a block of its own and PutFaceOnClipboard frees none.
HANDLE Block(const std::string& bytes)
{
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!block) return nullptr;
    if (void* p = GlobalLock(block)) std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

// Face and mask on the clipboard for PasteFace.
bool PutFaceOnClipboard(const std::string& face)
{
    const std::string mask = FaceMask(face);
    // Whatever the clipboard held is lost from here on. A false result means only that it could
    // not be opened; a face whose mask cannot be built is still offered without one.
    if (!OpenClipboard(nullptr)) return false;
    EmptyClipboard();
    SetClipboardData(CF_DIB, Block(face));
    SetClipboardData(RegisterClipboardFormatA("Toolbar Button Face"), Block(face));
    if (!mask.empty()) SetClipboardData(RegisterClipboardFormatA("Toolbar Button Mask"), Block(mask));
    CloseClipboard();
    return true;
}

}  // namespace

HRESULT ExplorerWrap::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    return Object::CreateInstance(outer, iid, out, &KrOutlookModule::Instance().Objects());
}

ExplorerWrap::ExplorerWrap(platform::com::ServerModule* module) : Object(module) {}

// The list holds plain pointers, so the object must leave it even when CleanUp never ran; removing
// it a second time does nothing.
ExplorerWrap::~ExplorerWrap()
{
    State().live.remove(this);
}

void ExplorerWrap::ResetProcessState()
{
    State().live.clear();
    // Clearing flagSecureRead makes the next selection change read the registry again.
    State().flagSecureRead = State().flagSecure = false;
}

// Succeeds even without an explorer or when the event connection fails; both are only logged, and
// the object still joins the live list. The handlers capture a plain this, so the connection has
// to end before the object does, which CleanUp sees to.
STDMETHODIMP ExplorerWrap::StartUp(IDispatch* explorer, ULONG number)
{
    HandlerScope scope("StartUp");
    Log()(OlLog::kInfo, "ID = " + std::to_string(number));
    if (explorer) explorer->QueryInterface(IID__Explorer, reinterpret_cast<void**>(&explorer_));
    if (explorer_) {
        if (FAILED(explorerHandler_.Advise(
                explorer_.Get(), DIID_ExplorerEvents,
                {{DISPID_EXPLORER_FOLDERSWITCH, [this](DISPPARAMS*) { OnFolderSwitch(); }},
                 {DISPID_EXPLORER_SELECTIONCHANGE, [this](DISPPARAMS*) { OnSelectionChange(); }},
                 {DISPID_EXPLORER_CLOSE, [this](DISPPARAMS*) { OnClose(); }}})))
            Log()(OlLog::kError, "ExplorerHandler::DispEventAdvise() failed");
    } else {
        Log()(OlLog::kWarn, "pExplorer is NULL");
    }
    wrapId_ = number;
    State().live.push_back(this);
    return S_OK;
}

void ExplorerWrap::OnFolderSwitch()
{
    HandlerScope scope("OnFolderSwitch");
    try {
        // The button waits for the first folder switch. The flag is set even when AddButton fails,
        // so a window gets a single attempt.
        if (!buttonAdded_ && gGlobals.m_versionLevel <= 7) {
            Log()(OlLog::kInfo, "OnFolderSwitch: putting the signature button on the bar.");
            if (FAILED(AddButton())) Log()(OlLog::kError, "AddButton() failed");
            buttonAdded_ = true;
        }
        // The new folder starts with no message selected, which also ends the suspension of the
        // one selected before.
        SignerStatusEnabled(false);
        SetSelectedMessage({});
    } catch (const OlComError& error) {
        Report("OnExplorerFolderSwitch", error.Error());
    }
}

void ExplorerWrap::OnSelectionChange()
{
    HandlerScope scope("OnSelectionChange");
    try {
        ProcessState& state = State();
        if (!state.flagSecureRead) {
            // A nonzero value under either the user's or the machine's key turns the switch on. It
            // is read once, so a later registry change has no effect in this process.
            state.flagSecure = KrBase::GetUserRegistryDword(u"Software\\Orvanta\\KrOutlook", u"flagSupport", 0) != 0 ||
                               KrBase::GetMachineRegistryDword(u"Software\\Orvanta\\KrOutlook", u"flagSupport", 0) != 0;
            state.flagSecureRead = true;
        }
        // With the switch on, neither the button state nor the recorded selection is touched here.
        if (state.flagSecure) return;
        bool inOutbox = false;
        if (ComPtr<MAPIFolder> folder; explorer_ && SUCCEEDED(explorer_->get_CurrentFolder(&folder)) && folder) {
            Bstr name;
            inOutbox = SUCCEEDED(folder->get_Name(&name)) && name.View() == u"Outbox";
        }
        bool signer = false;
        std::vector<unsigned char> entryId;
        // In the Outbox the message is not fetched at all, and the selection is then recorded as
        // empty.
        if (!inOutbox) {
            ComPtr<IMessage> message;
            // The pointer is tested as well as the result, because the call can return S_OK
            // without a message.
            if (SUCCEEDED(GetMessageForVFromExplorer(&message, explorer_.Get())) && message) {
                OutlookMessage holder(message.Get());
                if (SUCCEEDED(holder.result())) {
                    signer = holder.HasSignerInfo();
                    entryId = holder.EntryID();
                }
            }
        }
        // Reached after a failed lookup too: signer is then false and entryId empty, so nothing of
        // the previous message stays in force.
        SignerStatusEnabled(signer);
        SetSelectedMessage(entryId);
    } catch (const OlComError& error) {
        Report("OnExplorerSelectionChange", error.Error());
    }
}

// Moves the recorded selection from one entry ID to another, where an empty ID means none. Going
// from A to B lifts the suspension of A and suspends B, then puts B on the delay list and takes A
// off. Selecting the same message again changes nothing.
void ExplorerWrap::SetSelectedMessage(const std::vector<unsigned char>& entryId)
{
    const std::vector<unsigned char> previous = gGlobals.SelectedEntryId();
    gGlobals.SetSelectedEntryId(entryId);
    if (entryId == previous) return;
    if (RestoreManager* restore = RestoreManager::Instance()) {
        if (!previous.empty()) restore->suspended(false, previous);
        if (!entryId.empty()) restore->suspended(true, entryId);
    }
    if (!entryId.empty()) StoreEncrypted::AddMessageToDelayList(entryId);
    if (!previous.empty()) StoreEncrypted::RemoveMessageFromDelayList(previous);
    // Comes last so that the delay list already holds the new selection and no longer the previous
    // one.
    if (StoreEncrypted::Instance()) StoreEncrypted::RestoreUndelayedMessages();
}

std::vector<unsigned char> ExplorerWrap::GetSelectedMessage()
{
    return gGlobals.SelectedEntryId();
}

void ExplorerWrap::OnClickInsecureButton()
{
    HandlerScope scope("OnClickInsecureButton");
    // Without the MAPI object a click has no effect; a failed display is reported to the user in a
    // message box.
    if (!gKrMapi) return;
    try {
        if (FAILED(gKrMapi->DisplaySignatureInfo())) {
            Log()(OlLog::kError, "DisplaySignatureInfo() failed");
            ShowTextMessage(LoadResourceString(128).c_str(), gGlobals.m_title.c_str(), nullptr,
                            MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND);
        }
    } catch (const OlComError& error) {
        Report("OnStatusButtonClick", error.Error());
    }
}

// Finds the Standard toolbar, inserts the button ahead of Reply, gives it a face and connects its
// click event. A missing explorer, toolbar or control collection yields E_FAIL, but a failure to
// add the button itself is logged and returns S_OK, so success does not prove that statusButton_
// is set.
HRESULT ExplorerWrap::AddButton()
{
    if (!explorer_) {
        Log()(OlLog::kError, "Explorer object is not available");
        return E_FAIL;
    }
    ComPtr<_CommandBars> bars;
    if (FAILED(explorer_->get_CommandBars(&bars)) || !bars) {
        Log()(OlLog::kError, "Failed to get command bars");
        return E_FAIL;
    }
    LONG count = 0;
    bars->get_Count(&count);
    Log()(OlLog::kDebug, "Command bar count: " + std::to_string(count));
    ComPtr<CommandBar> standard;
    // Office collections count from 1. If get_Count failed, count is still 0 and the search ends
    // as not found.
    for (LONG i = 1; i <= count && !standard; ++i) {
        ComPtr<CommandBar> bar;
        Bstr name;
        if (FAILED(bars->get_Item(VariantI4(i), &bar)) || !bar || FAILED(bar->get_Name(&name))) {
            Log()(OlLog::kWarn, "Failed to get command bar. Continuing to look for other command bars.");
            continue;
        }
        Log()(OlLog::kDebug, "Command bar name: " + KrBase::AStringFromW(name.Str()));
        if (name.View() == u"Standard") {
            Log()(OlLog::kDebug, "Standard toolbar found");
            standard = bar;
        }
    }
    if (!standard) {
        Log()(OlLog::kError, "Standard toolbar not found");
        return E_FAIL;
    }
    ComPtr<CommandBarControls> controls;
    if (FAILED(standard->get_Controls(&controls)) || !controls) {
        Log()(OlLog::kError, "Failed to get toolbar controls");
        return E_FAIL;
    }
    // With no position given, Office appends the control; when the Reply button is found, its
    // index makes the new button take the place just before it.
    VARIANT before = VariantMissing();
    ComPtr<CommandBarControl> reply;
    LONG index = 0;
    if (SUCCEEDED(standard->FindControl(VariantI4(msoControlButton), VariantI4(354), VariantMissing(), VariantMissing(),
                                        VariantMissing(), &reply)) &&
        reply && SUCCEEDED(reply->get_Index(&index))) {
        Log()(OlLog::kDebug, "Reply button index: " + std::to_string(index));
        before = VariantI4(index);
    } else {
        Log()(OlLog::kWarn, "Reply button not found");
    }
    ComPtr<CommandBarControl> added;
    // The last argument marks the control as temporary, so Office discards it when the application
    // closes.
    if (FAILED(controls->Add(VariantI4(msoControlButton), VariantMissing(), VariantMissing(), before,
                             platform::com::VariantBool(true), &added)) ||
        !added || FAILED(added.As(&statusButton_)) || !statusButton_) {
        Log()(OlLog::kError, "Failed to add status button");
        return S_OK;
    }
    statusButton_->put_Tag(Bstr(StatusTag(wrapId_)).Get());
    statusButton_->put_Caption(Bstr(KrBase::WStringFromA(LoadResourceString(183))).Get());
    statusButton_->put_Style(msoButtonIcon);
    const std::string face = FaceBitmap(244);
    // PasteFace takes its picture from the clipboard, so face and mask must be there first. The
    // clipboard is emptied afterwards so that they are not left for the user to paste.
    if (!face.empty() && PutFaceOnClipboard(face)) {
        if (FAILED(statusButton_->PasteFace())) Log()(OlLog::kError, "PasteFace() failed");
        if (OpenClipboard(nullptr)) {
            EmptyClipboard();
            CloseClipboard();
        } else {
            Log()(OlLog::kError, "Failed to open clipboard");
        }
    } else {
        Log()(OlLog::kError, "Failed to load bitmap");
        Log()(OlLog::kError, "Clipboard not ready");
    }
    // The button starts hidden and disabled; on the folder switch that adds it,
    // SignerStatusEnabled(false) follows directly.
    statusButton_->put_Visible(VARIANT_FALSE);
    statusButton_->put_Enabled(VARIANT_FALSE);
    if (FAILED(statusHandler_.Advise(statusButton_.Get(), DIID__CommandBarButtonEvents,
                                     {{1, [this](DISPPARAMS*) { OnClickInsecureButton(); }}})))
        Log()(OlLog::kError, "StatusHandler::DispEventAdvise() failed");
    Log()(OlLog::kDebug, "Bitmap object deleted");
    return S_OK;
}

// Looks the button up by its tag instead of using statusButton_, and treats a button that is
// already gone as success.
HRESULT ExplorerWrap::RemoveButton()
{
    ComPtr<_CommandBars> bars;
    if (!explorer_ || FAILED(explorer_->get_CommandBars(&bars)) || !bars) {
        Log()(OlLog::kError, "Failed to get command bars");
        return E_FAIL;
    }
    ComPtr<CommandBarControl> button;
    VARIANT tag;
    VariantInit(&tag);
    tag.vt = VT_BSTR;
    // Detach hands the string to the variant, and VariantClear frees it once the search is over.
    tag.bstrVal = Bstr(StatusTag(wrapId_)).Detach();
    bars->FindControl(VariantI4(msoControlButton), VariantMissing(), tag, VariantMissing(), &button);
    VariantClear(&tag);
    if (!button) {
        Log()(OlLog::kWarn, "Status button not found");
        return S_OK;
    }
    const HRESULT hr = button->Delete(platform::com::VariantBool(true));
    if (FAILED(hr)) Log()(OlLog::kError, "Failed to delete the status button");
    return hr;
}

int ExplorerWrap::CleanAll()
{
    try {
        // A copy: nothing here ends a companion, but the list must not move under the walk.
        const std::list<ExplorerWrap*> live = State().live;
        // One failed removal does not stop the others, but an exception ends the walk. The return
        // value is 0 in either case.
        for (ExplorerWrap* wrap : live)
            if (FAILED(wrap->RemoveButton())) Log()(OlLog::kError, "Failed to remove a button");
    } catch (...) {
        Log()(OlLog::kError, "Unknown exception");
    }
    return 0;
}

// Runs inside the event connection that CleanUp ends, which works because Sink::Invoke calls a
// copy of the handler. CleanUp may also destroy this object, so after it returns only the local
// scope and the log are used, no members.
void ExplorerWrap::OnClose()
{
    HandlerScope scope("OnClose");
    if (FAILED(CleanUp())) Log()(OlLog::kError, "CleanUp() failed");
}

STDMETHODIMP ExplorerWrap::CleanUp()
{
    // The guard lets the creation reference be released only once, whether the close event or
    // another caller gets here first. That release comes last because it may destroy the object.
    if (cleanedUp_) return S_OK;
    cleanedUp_ = true;
    if (FAILED(explorerHandler_.Unadvise())) Log()(OlLog::kError, "ExplorerHandler::DispEventUnadvise() failed");
    explorer_ = nullptr;
    if (FAILED(statusHandler_.Unadvise())) Log()(OlLog::kError, "StatusHandler::DispEventUnadvise() failed");
    statusButton_ = nullptr;
    State().live.remove(this);
    // The reference of its creation, which the object kept for itself.
    Release();
    return S_OK;
}

// Fetches the first selected item as an IMessage, which the caller must release. Without an
// explorer, or when the selection cannot be read, the result is S_OK with a null message, so
// callers have to test the pointer too. An empty selection is E_FAIL, and an item that is not a
// mail item returns the error of the failed query.
HRESULT GetMessageForVFromExplorer(IMessage** message, _Explorer* explorer)
{
    if (!message) return E_INVALIDARG;
    *message = nullptr;
    try {
        // On-read handling is disabled only around the calls that touch the selection and the mail
        // item. Each stretch clears it before any return, and the catch block does so when a call
        // throws.
        SetOnReadDisabled();
        ComPtr<Selection> selection;
        if (explorer && FAILED(explorer->get_Selection(&selection))) selection = nullptr;
        ClearOnReadDisabled();
        if (!selection) return S_OK;
        LONG count = 0;
        if (FAILED(selection->get_Count(&count)) || count < 1) return E_FAIL;
        ComPtr<IDispatch> item;
        if (HRESULT hr = selection->Item(VariantI4(1), &item); FAILED(hr) || !item) return FAILED(hr) ? hr : E_FAIL;
        SetOnReadDisabled();
        ComPtr<_MailItem> mail;
        const HRESULT asked = item->QueryInterface(IID__MailItem, reinterpret_cast<void**>(&mail));
        ClearOnReadDisabled();
        if (FAILED(asked) || !mail) return FAILED(asked) ? asked : E_NOINTERFACE;
        ComPtr<IUnknown> object;
        if (HRESULT hr = mail->get_MAPIOBJECT(&object); FAILED(hr) || !object) return FAILED(hr) ? hr : E_FAIL;
        return object->QueryInterface(IID_IMessage, reinterpret_cast<void**>(message));
    } catch (...) {
        ClearOnReadDisabled();
        Log()(OlLog::kError, "Unknown exception");
        return E_FAIL;
    }
}

HRESULT GetMessageForV(IMessage** message)
{
    // This return leaves *message untouched; after it, the pointer is null unless a message was
    // found.
    if (!message || !gGlobals.m_application) return E_INVALIDARG;
    *message = nullptr;
    try {
        ComPtr<_Application> application;
        ComPtr<_Explorer> explorer;
        if (FAILED(gGlobals.m_application.As(&application)) || FAILED(application->get_ActiveExplorer(&explorer)) ||
            !explorer)
            return E_FAIL;
        // The null message with S_OK passes through unchanged, so the pointer needs testing here
        // as well.
        return GetMessageForVFromExplorer(message, explorer.Get());
    } catch (...) {
        Log()(OlLog::kError, "Unknown exception");
        return E_FAIL;
    }
}

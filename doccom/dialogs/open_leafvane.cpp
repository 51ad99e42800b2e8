#include "baselib/KrPlace.h"
#include "doccom/COpenLeafvaneDialog.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

#include <openssl/crypto.h>

#include "baselib/KrBasePDF.h"
#include "baselib/KrLogging.h"
#include "doccom/DialogSupport.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Module.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrWorkerController.h"
#include "doccom/OleTools.h"
#include "platform/com_stream.h"
#include "platform/file_identity.h"
#include "platform/kernel.h"
#include "pluginlib/ToskIdentity.h"

namespace {

using platform::com::ComPtr;

const std::u16string kLeafvaneKey = u"Software\\Orvanta\\Leafvane";
constexpr DWORD kDefaultLockDelayMs = 3000;
constexpr DWORD kUnsetDelay = 0xFFFFFFFF;
constexpr int kWindowTextLimit = 1024;

// One operation's log lines under "KrCOM3.COpenLeafvaneDialog.<operation>", the first on entry.
class Trace {
public:
    explicit Trace(const char* operation, const char* entry = "Called")
        : log_(("KrCOM3.COpenLeafvaneDialog." + std::string(operation)).c_str())
    {
        log_(KrClassLog::kInfo, entry);
    }
    void Debug(const std::string& text) const { log_(KrClassLog::kDebug, text); }
    void Error(const std::string& text) const { log_(KrClassLog::kError, text); }

private:
    KrClassLog log_;
};

std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

std::string Utf8(const std::u16string& text)
{
    return KrBase::UTF8StringFromW(text);
}

// "<code>:<system message>" as the failures are logged.
std::string CodeAndMessage(DWORD code, bool hex)
{
    return (hex ? Hex(static_cast<HRESULT>(code)) : std::to_string(code)) + ":" +
           Utf8(KrBase::SystemErrorMessage(code));
}

std::u16string FileNameOf(const std::u16string& path)
{
    size_t slash = path.rfind(u'/');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

bool Contains(const std::u16string& text, const std::u16string& part)
{
    return text.find(part) != std::u16string::npos;
}

std::u16string WindowText(HWND window)
{
    char16_t buffer[kWindowTextLimit + 1] = {};
    int n = GetWindowTextW(window, buffer, kWindowTextLimit);
    return std::u16string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::u16string ClassName(HWND window)
{
    char16_t buffer[kWindowTextLimit + 1] = {};
    int n = GetClassNameW(window, buffer, kWindowTextLimit);
    return std::u16string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

bool LastWriteTime(const std::u16string& path, FILETIME& time)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    time = data.ftLastWriteTime;
    return true;
}

DWORD DwordSetting(HKEY root, const std::u16string& name, DWORD fallback)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, kLeafvaneKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return fallback;
    DWORD value = 0, type = 0, size = sizeof value;
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? value : fallback;
}

// What the window finder looks for and what it found.
struct WindowSearch {
    std::u16string extension;
    std::u16string title;
    std::vector<HWND>* found;
};

bool IsPresentationFrameClass(const std::u16string& name)
{
    return name == u"PP12FrameClass" || name == u"PP11FrameClass" || name == u"PP10FrameClass" ||
           name == u"PP9FrameClass" || name == u"PP97FrameClass";
}

BOOL CALLBACK TestWindow(HWND window, LPARAM context)
{
    WindowSearch& search = *reinterpret_cast<WindowSearch*>(context);
    std::vector<HWND>& found = *search.found;
    const std::u16string className = ClassName(window);
    if (search.extension == u"ppt") {
        if (!IsPresentationFrameClass(className)) return TRUE;
        found.insert(found.begin(), window);
        return FALSE;
    }
    if (search.extension == u"doc") {
        if (!Contains(WindowText(window), search.title)) return TRUE;
        if (className == u"OpusApp") {
            found.insert(found.begin(), window);
            return FALSE;
        }
        found.push_back(window);
        return TRUE;
    }
    if (search.extension == u"xls") {
        if (className == u"XLMAIN") {
            HWND desk = FindWindowExW(window, nullptr, u"XLDESK", nullptr);
            HWND book = desk ? FindWindowExW(desk, nullptr, u"EXCEL7", nullptr) : nullptr;
            if (book && Contains(WindowText(book), search.title)) {
                found.insert(found.begin(), window);
                return FALSE;
            }
            if (Contains(WindowText(window), search.title)) found.insert(found.begin(), window);
            return TRUE;
        }
        if (Contains(WindowText(window), search.title)) found.push_back(window);
        return TRUE;
    }
    return FALSE;
}

// Whether two streams hold the same bytes from their starts; read through buffers wiped after, as
// the document's clear content passes through them.
bool SameContent(IStream* a, IStream* b)
{
    if (!a || !b) return false;
    const LARGE_INTEGER start{};
    if (FAILED(a->Seek(start, STREAM_SEEK_SET, nullptr)) || FAILED(b->Seek(start, STREAM_SEEK_SET, nullptr)))
        return false;
    std::vector<char> left(65536), right(65536);
    bool same = true;
    for (;;) {
        ULONG gotLeft = 0, gotRight = 0;
        if (FAILED(a->Read(left.data(), static_cast<ULONG>(left.size()), &gotLeft)) ||
            FAILED(b->Read(right.data(), static_cast<ULONG>(right.size()), &gotRight)) || gotLeft != gotRight ||
            std::memcmp(left.data(), right.data(), gotLeft) != 0) {
            same = false;
            break;
        }
        if (gotLeft == 0) break;
    }
    OPENSSL_cleanse(left.data(), left.size());
    OPENSSL_cleanse(right.data(), right.size());
    return same;
}

}  // namespace

COpenLeafvaneDialog::COpenLeafvaneDialog()
    : Object(&CKrCOM3Module::Instance().Objects()), fileLock_(std::make_unique<FileLocker>())
{
    if (FAILED(OleInitialize(nullptr))) throw std::runtime_error("OLE could not be initialised");
    oleInitialized_ = true;
}

COpenLeafvaneDialog::~COpenLeafvaneDialog()
{
    DisconnectFromAndCloseIOleObject();
    objectStorage_.Reset();
    saveStorage_.Reset();
    saveBytes_.Reset();
    if (openFileMutex_) CloseHandle(openFileMutex_);
    if (oleInitialized_) OleUninitialize();
}

ComPtr<COpenLeafvaneDialog> COpenLeafvaneDialog::Create()
{
    ComPtr<COpenLeafvaneDialog> host;
    HRESULT hr = CreateInstance(nullptr, IID_IOleClientSite, reinterpret_cast<void**>(&host));
    if (FAILED(hr)) throw std::runtime_error("the editing host could not be made");
    return host;
}

void COpenLeafvaneDialog::SetSession(Session session)
{
    originalPath_ = std::move(session.originalPath);
    clearCopyPath_ = std::move(session.clearCopyPath);
    contentFileName_ = SafeContentFileName(session.contentFileName);
    contentExtension_ = OleTools::ExtensionFromFilename(contentFileName_);
    library_ = std::move(session.library);
    store_ = std::move(session.store);
    decryptor_ = std::move(session.decryptor);
    accessList_ = std::move(session.accessList);
    if (openFileMutex_ && openFileMutex_ != session.openFileMutex) CloseHandle(openFileMutex_);
    openFileMutex_ = session.openFileMutex;
    useOle_ = session.useOle;
    parent_ = session.parent;
    startEditor_ = std::move(session.startEditor);
    waitForEditor_ = std::move(session.waitForEditor);
    fileLock_ = session.fileLock ? std::move(session.fileLock) : std::make_unique<FileLocker>(originalPath_);
}

std::u16string COpenLeafvaneDialog::SafeContentFileName(const std::u16string& name)
{
    const size_t separator = name.find_last_of(u"/\\");
    std::u16string base = separator == std::u16string::npos ? name : name.substr(separator + 1);
    auto clean = [](const std::u16string& text) {
        for (char16_t c : text)
            if (c < 0x20 || c == 0x7F) return false;
        return true;
    };
    if (!base.empty() && base != u"." && base != u".." && clean(base)) return base;
    const std::u16string extension = OleTools::ExtensionFromFilename(base);
    return extension.empty() || !clean(extension) ? u"Document" : u"Document." + extension;
}

DWORD COpenLeafvaneDialog::WaitToLockFileDelay()
{
    DWORD delay = DwordSetting(HKEY_CURRENT_USER, u"WaitToLockFile", kUnsetDelay);
    if (delay == kUnsetDelay) delay = DwordSetting(HKEY_LOCAL_MACHINE, u"WaitToLockFile", kDefaultLockDelayMs);
    return delay;
}

std::u16string COpenLeafvaneDialog::TitleFromPath(const std::u16string& path)
{
    std::u16string title = FileNameOf(path);
    for (char16_t& c : title)
        if (c == u'.') c = u'_';
    return title.size() > 4 ? title.substr(0, title.size() - 4) : std::u16string();
}

INT_PTR COpenLeafvaneDialog::DoModal(HWND owner)
{
    // The server's calls may drop the last outside reference while the dialog runs.
    ComPtr<COpenLeafvaneDialog> self(this);
    const INT_PTR result = RunServerDialog(IDD_OPEN_LEAFVANE, owner, &COpenLeafvaneDialog::DialogProc, this);
    window_ = nullptr;
    return result;
}

INT_PTR CALLBACK COpenLeafvaneDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    COpenLeafvaneDialog* self =
        DialogObject<COpenLeafvaneDialog>(dialog, message, lParam, &COpenLeafvaneDialog::window_);
    return self ? self->OnMessage(message, wParam, lParam) : FALSE;
}

UINT COpenLeafvaneDialog::OpenFileMessage() const
{
    return RegisterWindowMessageW(GlobalTools::GetOpenFileMutexName(originalPath_).c_str());
}

void COpenLeafvaneDialog::End(INT_PTR result)
{
    if (window_) EndDialog(window_, result);
}

// The content's application did not take the document: the user is told, or nothing would
// seem to happen at all.
void COpenLeafvaneDialog::EndNotOpened()
{
    GlobalTools::ShowMessage(window_, IDS_CANNOT_OPEN_FILE, IDS_CANNOT_OPEN_FILE_TITLE, MB_OK | MB_ICONERROR,
                             &originalPath_);
    End(IDABORT);
}

INT_PTR COpenLeafvaneDialog::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
        case WM_INITDIALOG:
            ShowWindow(window_, SW_HIDE);
            SetWindowPos(window_, nullptr, 100000, 10000, 1, 1, SWP_NOZORDER | SWP_NOACTIVATE);
            PostMessageW(window_, WM_APP, 0, 0);
            return TRUE;
        case WM_WINDOWPOSCHANGING: {
            auto* position = reinterpret_cast<WINDOWPOS*>(lParam);
            if (position && DwordSetting(HKEY_CURRENT_USER, u"ShowOpenDialog", 0) == 0)
                position->flags &= ~SWP_SHOWWINDOW;
            return FALSE;
        }
        case WM_APP:
            OnClickedOK();
            return TRUE;
        case MSG_DELAYEDSAVE:
            OnDelayedSave();
            return TRUE;
        case WM_TIMER:
            if (wParam != kFrontTimerId) return FALSE;
            KillTimer(window_, kFrontTimerId);
            BringServerWindowToFront();
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK) {
                OnClickedOK();
                return TRUE;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                DisconnectFromAndCloseIOleObject();
                End(IDCANCEL);
                return TRUE;
            }
            return FALSE;
        default:
            break;
    }
    if (message >= 0xC000 && message <= 0xFFFF) {
        if (message == KrBase::GetCloseDialogsMessage()) {
            DisconnectFromAndCloseIOleObject();
            End(IDCANCEL);
            return TRUE;
        }
        if (message == OpenFileMessage()) {
            BringServerWindowToFront();
            return TRUE;
        }
    }
    return FALSE;
}

void COpenLeafvaneDialog::BringServerWindowToFront()
{
    KrBase::ForceForegroundWindow(DiscoverHWNDForCurrentOleObject());
}

void COpenLeafvaneDialog::OnClickedOK()
{
    Trace trace("OnClickedOK");
    if (useOle_) {
        StartOleRoute();
    } else {
        RunLaunchRoute();
    }
}

void COpenLeafvaneDialog::StartOleRoute()
{
    Trace trace("StartOleRoute");
    if (object_) return;
    // Without a way to take a save back out of the object every edit would be lost: the open
    // command extracts a decrypted copy instead, as for a type nothing can edit.
    if (!OleTools::IsContentExtractable(contentFileName_)) {
        trace.Error("Content file type cannot be saved from its object.  Extracting instead.");
        End(IDCANCEL);
        return;
    }
    auto [object, storage] =
        OleTools::NewOleObjectAndStorageFromFilePath(clearCopyPath_, static_cast<IOleClientSite*>(this));
    if (!object || !storage) {
        trace.Error("Failed to create IOleObject and IStorage.");
        EndNotOpened();
        return;
    }
    LPOLESTR userType = nullptr;
    if (SUCCEEDED(object->GetUserType(USERCLASSTYPE_FULL, &userType)) && userType) {
        trace.Debug("Object has type: " + Utf8(userType));
        CoTaskMemFree(userType);
    }
    std::list<std::u16string> verbs = OleTools::GetOleObjectVerbs(object.Get());
    if (verbs.empty()) {
        trace.Debug("Object has no verbs.");
    } else {
        std::u16string names;
        for (const std::u16string& verb : verbs) names += (names.empty() ? u"" : u", ") + verb;
        trace.Debug("Verbs: " + Utf8(names));
    }
    DWORD cookie = 0;
    HRESULT hr = object->Advise(static_cast<IAdviseSink*>(this), &cookie);
    if (FAILED(hr)) {
        trace.Error("IOleObject::Advise failed with error:" + CodeAndMessage(static_cast<DWORD>(hr), true));
        EndNotOpened();
        return;
    }
    hr = UpdateOleObjectHostNames(originalPath_, object.Get());
    if (FAILED(hr))
        trace.Error("UpdateOleObjectHostNames failed with error:" + CodeAndMessage(static_cast<DWORD>(hr), true));
    hr = object->DoVerb(OLEIVERB_OPEN, nullptr, static_cast<IOleClientSite*>(this), 0, nullptr, nullptr);
    if (hr == RPC_E_SERVERFAULT) {
        trace.Error("DoVerb returned RPC_E_SERVERFAULT");
        object->Unadvise(cookie);
        End(IDRETRY);
        return;
    }
    if (hr != S_OK) {
        trace.Error("IOleObject::DoVerb failed with error:" + CodeAndMessage(static_cast<DWORD>(hr), true));
        object->Unadvise(cookie);
        EndNotOpened();
        return;
    }
    SetTimer(window_, kFrontTimerId, kFrontTimerMs, nullptr);
    if (contentExtension_ == u"ppt") {
        hr = object->SetClientSite(static_cast<IOleClientSite*>(this));
        if (hr != S_OK) trace.Debug("SetClientSite returned " + Hex(hr));
    }
    object_ = object;
    objectStorage_ = storage;
    adviseCookie_ = cookie;
}

HRESULT COpenLeafvaneDialog::UpdateOleObjectHostNames(const std::u16string& path, IOleObject* object)
{
    Trace trace("UpdateOleObjectHostNames");
    std::u16string title = TitleFromPath(path);
    if (KrBase::IsFileReadOnly(path)) title += u" (Read only)";
    return object->SetHostNames(u"Orvanta Leafvane", title.c_str());
}

HWND COpenLeafvaneDialog::DiscoverHWNDForCurrentOleObject()
{
    Trace trace("DiscoverHWNDForCurrentOleObject");
    foundWindows_.clear();
    WindowSearch search{KrBase::LoweredString(contentExtension_), TitleFromPath(originalPath_), &foundWindows_};
    if (search.extension == u"ppt" || search.extension == u"doc" || search.extension == u"xls")
        EnumWindows(&TestWindow, reinterpret_cast<LPARAM>(&search));
    return foundWindows_.empty() ? window_ : foundWindows_.front();
}

// ---------------------------------------------------------------------------------------------
// Calls of the embedded object
// ---------------------------------------------------------------------------------------------

STDMETHODIMP COpenLeafvaneDialog::SaveObject()
{
    Trace trace("SaveObject", "Triggered");
    if (!object_ || !objectStorage_) {
        trace.Debug("The current storage or the current OleObject is NULL.");
        return S_OK;
    }
    ComPtr<IPersistStorage> persist;
    if (FAILED(object_->QueryInterface(IID_IPersistStorage, reinterpret_cast<void**>(&persist))) || !persist) {
        trace.Error("IOleObject does not implement IPersistStorage.");
        return E_FAIL;
    }
    const bool dirty = contentExtension_ == u"pdf" || persist->IsDirty() == S_OK;
    if (dirty) {
        trace.Debug("OLE Object is dirty.");
        HRESULT hr = OleSave(persist.Get(), objectStorage_.Get(), TRUE);
        if (FAILED(hr)) {
            trace.Error("OleSave failed with code: " + Hex(hr));
            return hr;
        }
        trace.Debug("OleSave completed.");
        persist->SaveCompleted(nullptr);
        saveStorage_.Reset();
        saveBytes_.Reset();
        auto [bytes, copy] = OleTools::DumpIStorageToMemoryIStorage(objectStorage_.Get());
        if (copy) {
            trace.Debug("Memory IStorage for saving document contents was created.");
            saveBytes_ = bytes;
            saveStorage_ = copy;
            saveCacheDirty_ = true;
            ++saveGeneration_;
        } else {
            trace.Error("Unable to construct memory IStorage to hold document for saving.");
        }
    } else {
        trace.Debug("OLE Object is clean.");
    }
    if (saveCacheDirty_) {
        trace.Debug("Save cache is dirty.");
        if (saveStorage_) {
            trace.Debug("Posting DELAYEDSAVE");
            PostMessageW(window_, MSG_DELAYEDSAVE, 0, 0);
        }
    } else {
        trace.Debug("Save cache is clean.");
    }
    return S_OK;
}

STDMETHODIMP COpenLeafvaneDialog::GetMoniker(DWORD, DWORD, IMoniker** moniker)
{
    Trace trace("GetMoniker");
    if (moniker) *moniker = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP COpenLeafvaneDialog::GetContainer(IOleContainer** container)
{
    Trace trace("GetContainer");
    if (container) *container = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP COpenLeafvaneDialog::ShowObject()
{
    Trace trace("ShowObject");
    return S_OK;
}

STDMETHODIMP COpenLeafvaneDialog::OnShowWindow(BOOL)
{
    Trace trace("OnShowWindow");
    return S_OK;
}

STDMETHODIMP COpenLeafvaneDialog::RequestNewObjectLayout()
{
    Trace trace("RequestNewObjectLayout");
    return E_NOTIMPL;
}

STDMETHODIMP_(void) COpenLeafvaneDialog::OnDataChange(FORMATETC*, STGMEDIUM*)
{
    Trace("OnDataChange", "DataChange event triggered.");
}

STDMETHODIMP_(void) COpenLeafvaneDialog::OnViewChange(DWORD, LONG)
{
    Trace("OnViewChange", "ViewChange event triggered.");
}

STDMETHODIMP_(void) COpenLeafvaneDialog::OnRename(IMoniker*)
{
    Trace("OnRename", "Rename event triggered.");
}

STDMETHODIMP_(void) COpenLeafvaneDialog::OnSave()
{
    Trace("OnSave", "Triggered");
}

STDMETHODIMP_(void) COpenLeafvaneDialog::OnClose()
{
    Trace trace("OnClose", "Triggered");
    if (contentExtension_ == u"ppt" || contentExtension_ == u"pptx" || contentExtension_ == u"pdf") {
        DisconnectFromAndForgetIOleObject();
    } else {
        DisconnectFromAndCloseIOleObject();
    }
    if (saveCacheDirty_ && saveStorage_) {
        trace.Debug("Save-cache is dirty, posting MSG_DELAYEDSAVE.");
        endAfterSave_ = true;
        PostMessageW(window_, MSG_DELAYEDSAVE, 0, 0);
    } else {
        trace.Debug("Ending KrFiler2 dialog.");
        End(IDOK);
    }
}

void COpenLeafvaneDialog::DisconnectFromAndForgetIOleObject()
{
    Trace trace("DisconnectFromAndForgetIOleObject");
    Disconnect(false);
}

void COpenLeafvaneDialog::DisconnectFromAndCloseIOleObject()
{
    Trace trace("DisconnectFromAndCloseIOleObject");
    Disconnect(true);
}

void COpenLeafvaneDialog::Disconnect(bool close)
{
    if (!object_) return;
    // Forgotten first: the calls below may bring the server's last calls in.
    ComPtr<IOleObject> object = std::move(object_);
    object->SetClientSite(nullptr);
    if (adviseCookie_ != 0) {
        object->Unadvise(adviseCookie_);
        adviseCookie_ = 0;
    }
    if (close) {
        HRESULT hr = object->Close(OLECLOSE_NOSAVE);
        if (FAILED(hr)) Trace("Disconnect").Error("IOleObject::Close failed with code: " + Hex(hr));
    }
}

// ---------------------------------------------------------------------------------------------
// Writing back
// ---------------------------------------------------------------------------------------------

void COpenLeafvaneDialog::OnDelayedSave()
{
    Trace trace("OnDelayedSave");
    if (delayedSaveDepth_ >= 1) {
        trace.Debug("Ignoring nested save.");
        return;
    }
    ++delayedSaveDepth_;
    declined_ = false;
    const unsigned generation = saveGeneration_;
    bool newerSnapshot = false;
    ComPtr<IStream> content;
    try {
        if (!saveStorage_) {
            trace.Debug("m_pSaveStg is NULL.");
            throw Cancel();
        }
        content = OleTools::CopyContentStreamFromOLEIStorage(saveStorage_.Get(), contentExtension_);
        if (!content) {
            trace.Error("Failed to copy content stream from OLE IStorage");
            throw Error();
        }
        trace.Debug("New content was extracted from the OLE IStorage.");
        {
            KrBase::TempFileList list(true);
            SaveIStreamToOriginalFilepath(content.Get(), list);
        }
        // A snapshot taken while this one was written had its message dropped: it is still to
        // be written, so the cache stays dirty and the save runs again.
        newerSnapshot = saveGeneration_ != generation;
        if (!newerSnapshot) saveCacheDirty_ = false;
        trace.Debug("New content has replaced the original file.");
        ComPtr<IPersistStorage> persist;
        if (object_ && SUCCEEDED(object_->QueryInterface(IID_IPersistStorage, reinterpret_cast<void**>(&persist))) &&
            persist) {
            if (persist->IsDirty() != S_OK) {
                trace.Debug("OLE object is clean.");
            } else {
                trace.Debug("OLE Object is dirty.");
                HRESULT hr = OleSave(persist.Get(), objectStorage_.Get(), TRUE);
                if (FAILED(hr)) {
                    trace.Error("OleSave failed with code: " + Hex(hr));
                } else {
                    trace.Debug("OleSave completed.");
                    persist->SaveCompleted(nullptr);
                    newerSnapshot = TakeEditMadeSince(content.Get()) || newerSnapshot;
                }
            }
        } else {
            trace.Debug("IOleObject does not implement IPersistStorage.");
        }
    } catch (const Cancel&) {
    } catch (const Done&) {
    } catch (...) {
        GlobalTools::ShowUnexpectedError(DiscoverHWNDForCurrentOleObject());
    }
    --delayedSaveDepth_;
    if (newerSnapshot) {
        trace.Debug("Posting DELAYEDSAVE");
        PostMessageW(window_, MSG_DELAYEDSAVE, 0, 0);
        return;
    }
    if (endAfterSave_) {
        // The server has gone, and with it every later try: an edit that could not be written
        // back, though the user did not decline it (and was told why), exists only here now.
        if (saveCacheDirty_ && !declined_) {
            EndWithUnsavedEdit(content.Get());
            return;
        }
        trace.Debug("Ending the dialog.");
        End(IDOK);
    }
}

bool COpenLeafvaneDialog::TakeEditMadeSince(IStream* written)
{
    // The object is clean now, so the server's next save finds nothing to save: an edit made
    // after the snapshot just written (while it was being written) would never reach the
    // document. It is the next snapshot instead. An object that only said it was dirty holds
    // what was written, and nothing more is saved.
    auto [bytes, copy] = OleTools::DumpIStorageToMemoryIStorage(objectStorage_.Get());
    if (!copy) return false;
    ComPtr<IStream> now = OleTools::CopyContentStreamFromOLEIStorage(copy.Get(), contentExtension_);
    if (!now || SameContent(now.Get(), written)) return false;
    Trace("TakeEditMadeSince").Debug("The object holds an edit made since the snapshot: saving it too.");
    saveBytes_ = bytes;
    saveStorage_ = copy;
    saveCacheDirty_ = true;
    ++saveGeneration_;
    return true;
}

void COpenLeafvaneDialog::EndWithUnsavedEdit(IStream* content)
{
    Trace trace("EndWithUnsavedEdit");
    // Held in memory, not written to the clear copy: what kept the edit from its way back (a full
    // disk) would as likely keep it from there, and the clear copy would then hold neither the
    // edit nor what it replaced. The open command offers it as a decrypted copy.
    if (content) {
        trace.Debug("The edit was not written back: ending the dialog for a decrypted copy.");
        heldEdit_ = ComPtr<IStream>(content);
        unsavedEdit_ = true;
        End(IDCANCEL);
        return;
    }
    trace.Error("The edit was not written back and cannot be taken out of its snapshot.");
    GlobalTools::ShowEditNotSavedError(DiscoverHWNDForCurrentOleObject(), originalPath_);
    End(IDABORT);
}

void COpenLeafvaneDialog::ConfirmEndUserWishesToSave()
{
    Trace trace("ConfirmEndUserWishesToSave");
    const std::u16string name = FileNameOf(originalPath_);
    if (GlobalTools::ShowMessage(DiscoverHWNDForCurrentOleObject(), IDS_CONFIRM_SAVE, IDS_CONFIRM_SAVE_TITLE,
                                 MB_YESNO | MB_ICONWARNING, &name) == IDYES) {
        trace.Debug("User chose to save.");
        return;
    }
    trace.Debug("User chose not to save.");
    declined_ = true;
    throw Cancel();
}

std::u16string COpenLeafvaneDialog::EncryptIStreamAndSaveInTemporaryFile(IStream* content, KrBase::TempFileList& list)
{
    Trace trace("EncryptIStreamAndSaveInTemporaryFile");
    const std::u16string path = KrBase::GetTempFilepath();
    if (path.empty()) throw Error();
    list.Add(path);
    if (decryptor_) {
        const std::u16string own = KrBase::WStringFromUTF8(decryptor_->CommonName());
        accessList_.remove(own);
    }
    ComPtr<IStream> file;
    if (FAILED(SHCreateStreamOnFileEx(path.c_str(), STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                      FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, &file)) ||
        !file) {
        throw Error();
    }
    HWND owner = useOle_ ? DiscoverHWNDForCurrentOleObject() : parent_;
    using Controller = KrWorkerController<bool, GlobalTools::Cancel, std::exception>;
    Controller controller(owner, GlobalTools::LoadResourceString(IDS_PLEASE_WAIT),
                          GlobalTools::LoadResourceString(IDS_SAVING_USER_CHANGES), [&](HWND) {
                              return GlobalTools::EncryptIStreamToWPXIStream(owner, library_, store_, decryptor_,
                                                                             accessList_, contentFileName_, content,
                                                                             file.Get(), originalPath_);
                          });
    bool written = false;
    try {
        written = controller.Execute();
    } catch (const Controller::UserException&) {
        throw Cancel();
    } catch (const Controller::AnyException&) {
        trace.Error("Unexpected error from EncryptionWorkerController::GetWorkProduct.");
        throw Error();
    } catch (const GlobalTools::Cancel&) {
        throw Cancel();
    } catch (...) {
        trace.Error("Unexpected exception from EncryptionWorkerController::GetWorkProduct.");
        GlobalTools::ShowUnexpectedError(owner);
        throw Error();
    }
    if (!written) throw Error();
    return path;
}

std::u16string COpenLeafvaneDialog::WrapWpxFileInPdfTemporaryFile(const std::u16string& wpxPath,
                                                                  const std::u16string& contentFileName,
                                                                  KrBase::TempFileList& list)
{
    Trace trace("WrapWpxFileInPdfTemporaryFile");
    const std::u16string path = KrBase::GetTempFilepath();
    if (path.empty()) throw Error();
    list.Add(path);
    try {
        KrBasePDF::WriteContainer(GlobalTools::GetReadMeSetting(), path, wpxPath, u"EncryptedData.wpx",
                                  OleTools::ExtensionFromFilename(contentFileName));
    } catch (...) {
        trace.Error("An exception occured while embedding the wpx inside a pdf");
        throw Error();
    }
    return path;
}

void COpenLeafvaneDialog::SaveIStreamToOriginalFilepath(IStream* content, KrBase::TempFileList& list)
{
    Trace trace("SaveIStreamToOriginalFilepath");
    std::u16string targetPath, sourcePath, backupPath;
    // The file at a name chosen in Save As that the person agreed to replace; nothing else is.
    std::optional<platform::FileIdentity> replacing;

    const auto [disconnected, networkMessage] = KrBase::CheckFileNetworkAccess(originalPath_);
    // The original removed, renamed or replaced by another program while it was edited: told, and
    // the edit saved under a name the user picks, as for a read-only original, never over what is
    // at the name now.
    const bool gone = fileLock_->Held() && !fileLock_->StillNamed();
    if (gone) {
        trace.Debug("The original was removed or replaced.");
        GlobalTools::ShowFileGoneError(DiscoverHWNDForCurrentOleObject(), originalPath_);
    }
    if (disconnected || gone || KrBase::IsFileReadOnly(originalPath_)) {
        if (disconnected) {
            trace.Debug("File is disconnected.");
            const std::u16string title = GlobalTools::LoadResourceString(IDS_FILE_UNWRITABLE_TITLE);
            if (MessageBoxW(DiscoverHWNDForCurrentOleObject(), networkMessage.c_str(), title.c_str(),
                            MB_OKCANCEL | MB_ICONWARNING) != IDOK) {
                trace.Debug("User cancelled.");
                throw Cancel();
            }
        } else if (!gone) {
            trace.Debug("File is read-only.");
        }
        trace.Debug("Using alternate destination file.");
        const std::u16string chosen =
            GlobalTools::GetWPXOrPDFFilepathForSave(DiscoverHWNDForCurrentOleObject(), originalPath_);
        // The file the dialog asked about and the person agreed to replace: only that very file is,
        // at the name chosen (one made longer after the dialog leads elsewhere, and is asked about).
        if (platform::FileIdentity agreed{}; !chosen.empty() && platform::ui::SaveDialogReplaces(&agreed))
            replacing = agreed;
        if (chosen.empty()) {
            trace.Debug("User cancelled from SaveAs dialog.");
            throw Cancel();
        }
        // A link chosen stands for the file it leads to, which the edit replaces.
        if (!GlobalTools::ResolveNamedDocument(DiscoverHWNDForCurrentOleObject(), chosen, targetPath)) throw Cancel();
    } else {
        trace.Debug("Using original destination file.");
        if (useOle_) {
            ConfirmEndUserWishesToSave();
            trace.Debug("User selected the save option.");
        }
        targetPath = originalPath_;
    }
    if (targetPath.empty()) {
        trace.Error("finalTargetpath is empty");
        throw Error();
    }
    trace.Debug("Have finalTargetpath: " + Utf8(targetPath));

    sourcePath = EncryptIStreamAndSaveInTemporaryFile(content, list);
    if (sourcePath.empty()) throw Error();
    // The form of the new file follows the original, whatever name was chosen.
    if (OleTools::ExtensionFromFilename(originalPath_) == u"pdf") {
        sourcePath = WrapWpxFileInPdfTemporaryFile(sourcePath, contentFileName_, list);
        if (sourcePath.empty()) throw Error();
    }
    if (sourcePath.empty()) {
        trace.Error("finalSourcepath is empty.");
        throw Error();
    }
    trace.Debug("Have finalSourcepath: " + Utf8(sourcePath));

    // The new file is put beside the target first (a copy when the temporary folder is on another
    // file system) and renamed over it in one step: the original stays whole under its name until
    // the new one is complete, whatever stops the save (a full disk, a kill), so no copy of the
    // original has to be kept aside.
    // Protected bytes only: written there as anywhere, also where no temporary of the suite can be
    // made (FUSE).
    const std::u16string beside = KrPlace::NewFileForProtectedBytes(targetPath);
    if (beside.empty()) {
        const DWORD error = GetLastError();
        trace.Error("Error from GetTempFileName beside the original:" + CodeAndMessage(error, false));
        GlobalTools::ShowMoveFileErrors(DiscoverHWNDForCurrentOleObject(), error, targetPath);
        throw Cancel();
    }
    list.Add(beside);
    if (!MoveFileExW(sourcePath.c_str(), beside.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
        const DWORD error = GetLastError();
        trace.Error("Error from MoveFile while writing beside the original:" + CodeAndMessage(error, false));
        GlobalTools::ShowMoveFileErrors(DiscoverHWNDForCurrentOleObject(), error, targetPath);
        throw Cancel();
    }
    trace.Debug("Have finalBackuppath: " + Utf8(backupPath));

    // Only over the file that was read and is guarded: one another program removed or replaced
    // while the edit was protected is its, and this save would undo what it did. The edit stays to
    // be saved elsewhere.
    if (targetPath == originalPath_ && fileLock_->Held() && !fileLock_->StillNamed()) {
        trace.Error("The original was removed or replaced while it was edited");
        GlobalTools::ShowFileGoneError(DiscoverHWNDForCurrentOleObject(), targetPath);
        throw Cancel();
    }
    // The new version is guarded before it takes the name, so that the document is never
    // unguarded between two versions; the old version's guard goes once it has been replaced.
    auto next = std::make_unique<FileLocker>(beside);
    next->Lock();
    if (targetPath != originalPath_) {
        // A name chosen in Save As: never over a file the person did not agree to replace (one that
        // appeared after the question, or took the place of the one agreed to is asked about again).
        const DWORD error = KrPlace::AtChosenName(DiscoverHWNDForCurrentOleObject(), beside, targetPath,
                                                  replacing ? &*replacing : nullptr);
        if (error == ERROR_CANCELLED) {
            trace.Debug("The person would not replace the file now at the chosen name.");
            throw Cancel();
        }
        if (error != ERROR_SUCCESS) {
            trace.Error("Error while putting the new file at the chosen name:" + CodeAndMessage(error, false));
            GlobalTools::ShowMoveFileErrors(DiscoverHWNDForCurrentOleObject(), error, targetPath);
            throw Cancel();
        }
    } else {
        // The name checked at the step that replaces it: a save another program makes after the
        // look above is kept, and told as a replaced original.
        platform::FileIdentity original{};
        const bool guarded =
            fileLock_->Held() && platform::GetFileIdentityByHandle(fileLock_->Handle(), &original) != FALSE;
        const BOOL replaced =
            guarded
                ? platform::MoveFileReplacingOnly(beside.c_str(), targetPath.c_str(), &original, MOVEFILE_WRITE_THROUGH)
                : MoveFileExW(beside.c_str(), targetPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        if (!replaced) {
            const DWORD error = GetLastError();
            if (guarded && (error == ERROR_FILE_EXISTS || error == ERROR_FILE_NOT_FOUND)) {
                trace.Error("The original was replaced while the edit was saved");
                GlobalTools::ShowFileGoneError(DiscoverHWNDForCurrentOleObject(), targetPath);
                throw Cancel();
            }
            trace.Error("Error from MoveFile while replacing original:" + CodeAndMessage(error, false));
            GlobalTools::ShowMoveFileErrors(DiscoverHWNDForCurrentOleObject(), error, targetPath);
            throw Cancel();
        }
    }
    next->Renamed(targetPath);
    fileLock_ = std::move(next);
    if (targetPath != originalPath_) MoveSessionTo(targetPath);
}

void COpenLeafvaneDialog::MoveSessionTo(const std::u16string& path)
{
    Trace trace("MoveSessionTo");
    if (openFileMutex_) CloseHandle(openFileMutex_);
    openFileMutex_ = CreateMutexW(nullptr, FALSE, GlobalTools::GetOpenFileMutexName(path).c_str());
    originalPath_ = path;
    if (object_) UpdateOleObjectHostNames(originalPath_, object_.Get());
}

// ---------------------------------------------------------------------------------------------
// Launch route
// ---------------------------------------------------------------------------------------------

void COpenLeafvaneDialog::RunLaunchRoute()
{
    Trace trace("RunLaunchRoute");
    // Once the editor has had the document, the clear copy may hold the person's edit: whatever
    // stops its way back is told and ends as a refused save does, with the copy kept. Before that,
    // nothing was opened.
    bool launched = false;
    try {
        FILETIME before{};
        LastWriteTime(clearCopyPath_, before);
        std::u16string command = KrBase::GetUserRegistryString(kLeafvaneKey, u"PDFOpenCommand", 512);
        if (command.empty()) command = KrBase::GetPDFOpenCommand();
        // The suite's own filer would only hand the file back to this host.
        if (Contains(command, u"KrFiler2.exe")) command.clear();
        if (command.empty()) {
            trace.Error(
                "PDF registration is broken for some reason. Canceling for now and should perform SaveAs instead");
            End(IDCANCEL);
            return;
        }
        trace.Debug("Redirect to: " + Utf8(command));
        const std::u16string path = KrBase::NormalizedFilepathFromFilepath(clearCopyPath_);
        const bool started = startEditor_ ? startEditor_(command, path) : KrBase::LaunchOpenCommand(command, path, 1);
        if (!started) {
            trace.Error("The PDF open command did not start");
            EndNotOpened();
            return;
        }
        launched = true;
        const DWORD delay = WaitToLockFileDelay();
        trace.Debug("Waiting for a " + std::to_string(delay) + " ms before trying to acquire a file lock");
        Sleep(delay);
        trace.Debug("Wait over. Try to acquire file lock");
        if (waitForEditor_) {
            waitForEditor_(path);
        } else {
            KrBase::WaitForFileUnlock(path);
        }
        FILETIME after{};
        LastWriteTime(path, after);
        if (before.dwLowDateTime == after.dwLowDateTime && before.dwHighDateTime == after.dwHighDateTime) {
            KrBase::TempFileList wipe(true);
            wipe.Add(path);
            End(IDOK);
            return;
        }
        ComPtr<IStream> stream;
        if (FAILED(SHCreateStreamOnFileEx(path.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, &stream)) ||
            !stream) {
            trace.Error("Failed to open saved clear text file");
            EndNotWrittenBack(true);
            return;
        }
        {
            KrBase::TempFileList list(true);
            SaveIStreamToOriginalFilepath(stream.Get(), list);
        }
        End(IDOK);
    } catch (const std::exception&) {
        trace.Error("exception");
        launched ? EndNotWrittenBack(true) : EndNotOpened();
    } catch (const Cancel&) {
        // The user refused the save or was told why it failed: the edited clear copy stays for the
        // open command, which offers to save it as a decrypted copy.
        trace.Error("Unknown exception");
        launched ? EndNotWrittenBack(false) : EndNotOpened();
    } catch (...) {
        trace.Error("Unknown exception");
        launched ? EndNotWrittenBack(true) : EndNotOpened();
    }
}

void COpenLeafvaneDialog::EndNotWrittenBack(bool tell)
{
    if (tell) GlobalTools::ShowUnexpectedError(parent_);
    unsavedEdit_ = true;
    End(IDCANCEL);
}

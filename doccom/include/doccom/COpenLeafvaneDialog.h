// The editing host: lets a user edit the clear copy of a protected file in the application that
// owns its type, and protects every saved version again, for the same people, over the original.
//
// It is an invisible modal dialog (template 173) and the COM object the embedded document talks
// to. Two routes: the OLE route embeds the clear copy as an object and opens it in its server's
// window; each save there reaches the host as IOleClientSite::SaveObject and the end of editing as
// IAdviseSink::OnClose. The launch route starts the PDF editor's open command on the clear copy,
// waits until the editor lets the file go and writes it back when its last-write time changed.
//
// Writing back: encrypt into a new temporary file for the access list, wrap it in the PDF
// container when the original is one, back up a target file that is not the locked original,
// and move the new file over the original, or over a path the user picks when the original is
// read-only or its network is unreachable; the session then moves to that path.
//
// Everything runs on the thread that calls DoModal, an apartment-threaded thread. Calls from the
// server arrive there whenever the thread looks at its messages, so SaveObject and OnClose never
// write back themselves: they post MSG_DELAYEDSAVE, which the dialog's own loop runs.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "baselib/KrBase.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/ole_embedding.h"
#include "platform/ui.h"

class KrStored;
class ToskIdentity;
class ToskLib;

class COpenLeafvaneDialog final : public platform::com::Object<COpenLeafvaneDialog, IOleClientSite, IAdviseSink> {
public:
    // The user declined or a step gave up (told already, or nothing to tell).
    class Cancel {};
    // A step failed.
    class Error {};
    // Caught with Cancel by the delayed save; nothing throws it.
    class Done {};

    static constexpr UINT MSG_DELAYEDSAVE = WM_APP + 1;
    static constexpr UINT_PTR kFrontTimerId = 79;
    static constexpr UINT kFrontTimerMs = 500;

    // What the open command hands the host before it runs.
    struct Session {
        std::u16string originalPath;   // the protected file
        std::u16string clearCopyPath;  // temporary folder + content file name
        std::u16string contentFileName;
        std::shared_ptr<ToskLib> library;
        std::shared_ptr<KrStored> store;
        std::shared_ptr<ToskIdentity> decryptor;
        std::list<std::u16string> accessList;
        HANDLE openFileMutex = nullptr;  // taken over by the host, closed when it goes
        // The guard the open command took on the protected file before it read it, taken over by
        // the host; null: one is made for the original path, not yet locked.
        std::unique_ptr<FileLocker> fileLock;
        bool useOle = true;
        HWND parent = nullptr;
        // The launch route's PDF editor, for tests; empty: the system's. `startEditor` runs the
        // open command on the clear copy and returns once the editor waits for input (false when
        // it did not start: KrBase::LaunchOpenCommand); `waitForEditor` returns once the editor
        // has let the copy go (KrBase::WaitForFileUnlock).
        std::function<bool(const std::u16string& command, const std::u16string& path)> startEditor;
        std::function<DWORD(const std::u16string& path)> waitForEditor;
    };

    // A new host with OLE initialised on the calling thread; throws std::exception when OLE
    // cannot be initialised.
    static platform::com::ComPtr<COpenLeafvaneDialog> Create();

    // The session's fields; without a guard of the session's, the file lock is made for the
    // original path (not yet locked).
    void SetSession(Session session);
    // The lock on the original path, which the caller holds while DoModal runs and drops after it.
    // Each save takes it over to the new version before that version takes the original's name,
    // and to the file of another path the user saves to.
    FileLocker& FileLock() { return *fileLock_; }
    const std::u16string& OriginalPath() const { return originalPath_; }
    HANDLE OpenFileMutex() const { return openFileMutex_; }
    // Hands the open-file mutex of the session (the new file's after a save under another name)
    // back to the caller, who closes it; the host keeps none.
    HANDLE TakeOpenFileMutex() { return std::exchange(openFileMutex_, nullptr); }
    // The dialog while it runs, else null.
    HWND Window() const { return window_; }

    // IDOK, IDCANCEL (no usable PDF open command, a content type whose saves cannot be taken
    // back out of its object, the close-dialogs message, Cancel, a save refused on the launch
    // route, or an edit that could not be written back, the user told: see EndedWithUnsavedEdit),
    // IDABORT (opening failed, or an edit was lost, the user told) or IDRETRY (the server faulted
    // while opening); -1 when the dialog could not be made.
    INT_PTR DoModal(HWND owner);
    // After an IDCANCEL: whether the user's edit was not written back and is still to be offered
    // as a decrypted copy, which is then its only copy. It is TakeUnsavedEdit's when the host
    // holds it, else the clear copy's.
    bool EndedWithUnsavedEdit() const { return unsavedEdit_; }
    // The edit that only this host holds (the server has gone, the snapshot it saved could not
    // be written back); null when there is none or it is in the clear copy.
    platform::com::ComPtr<IStream> TakeUnsavedEdit() { return std::move(heldEdit_); }

    // The content file name as it may be used in a path: its base name only (after the last "/"
    // or "\"); ".", "..", an empty name or one holding control characters becomes "Document"
    // with the extension, when that is clean, appended.
    static std::u16string SafeContentFileName(const std::u16string& name);
    // Milliseconds the launch route waits before it tries to lock the clear copy: "WaitToLockFile"
    // of HKCU, else (absent or 0xFFFFFFFF) of HKLM, else 3000.
    static DWORD WaitToLockFileDelay();
    // The name of the document in the editor's title: the file name of the path with "." as
    // "_", without its last four characters.
    static std::u16string TitleFromPath(const std::u16string& path);

    // IOleClientSite
    STDMETHODIMP SaveObject() override;
    STDMETHODIMP GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override;
    STDMETHODIMP GetContainer(IOleContainer** container) override;
    STDMETHODIMP ShowObject() override;
    STDMETHODIMP OnShowWindow(BOOL show) override;
    STDMETHODIMP RequestNewObjectLayout() override;

    // IAdviseSink
    STDMETHODIMP_(void) OnDataChange(FORMATETC* format, STGMEDIUM* medium) override;
    STDMETHODIMP_(void) OnViewChange(DWORD aspect, LONG index) override;
    STDMETHODIMP_(void) OnRename(IMoniker* moniker) override;
    STDMETHODIMP_(void) OnSave() override;
    STDMETHODIMP_(void) OnClose() override;

    COpenLeafvaneDialog();
    ~COpenLeafvaneDialog() override;

private:
    static INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void End(INT_PTR result);
    // Tells that the document could not be opened (text 204 with the original path) and ends
    // with IDABORT.
    void EndNotOpened();
    // Ends with IDCANCEL for an edit in the clear copy that was not written back, after the
    // unexpected-error box when `tell`.
    void EndNotWrittenBack(bool tell);
    // Ends for the saved snapshot's edit that could not be written back once the server has
    // gone: IDCANCEL with the edit held (`content`), or, when nothing of it could be taken out,
    // IDABORT after telling the user that it was not saved.
    void EndWithUnsavedEdit(IStream* content);

    void OnClickedOK();
    void StartOleRoute();
    void RunLaunchRoute();
    void OnDelayedSave();
    HWND DiscoverHWNDForCurrentOleObject();
    HRESULT UpdateOleObjectHostNames(const std::u16string& path, IOleObject* object);
    void ConfirmEndUserWishesToSave();
    std::u16string EncryptIStreamAndSaveInTemporaryFile(IStream* content, KrBase::TempFileList& list);
    std::u16string WrapWpxFileInPdfTemporaryFile(const std::u16string& wpxPath, const std::u16string& contentFileName,
                                                 KrBase::TempFileList& list);
    void SaveIStreamToOriginalFilepath(IStream* content, KrBase::TempFileList& list);
    void MoveSessionTo(const std::u16string& path);
    void BringServerWindowToFront();
    void DisconnectFromAndCloseIOleObject();
    void DisconnectFromAndForgetIOleObject();
    void Disconnect(bool close);
    UINT OpenFileMessage() const;

    // Fields of the open command.
    std::u16string originalPath_;
    std::u16string clearCopyPath_;
    std::u16string contentFileName_;
    std::u16string contentExtension_;  // lower-cased
    std::shared_ptr<ToskLib> library_;
    std::shared_ptr<KrStored> store_;
    std::shared_ptr<ToskIdentity> decryptor_;
    std::list<std::u16string> accessList_;
    HANDLE openFileMutex_ = nullptr;
    std::unique_ptr<FileLocker> fileLock_;
    bool useOle_ = true;
    HWND parent_ = nullptr;

    // The session.
    HWND window_ = nullptr;
    bool oleInitialized_ = false;
    platform::com::ComPtr<IOleObject> object_;
    platform::com::ComPtr<IStorage> objectStorage_;
    DWORD adviseCookie_ = 0;
    platform::com::ComPtr<ILockBytes> saveBytes_;
    platform::com::ComPtr<IStorage> saveStorage_;
    bool saveCacheDirty_ = false;
    // Counts the snapshots taken, so that a delayed save can tell that a newer one arrived while
    // it wrote an older one (whose message it had to drop) and runs once more for it.
    unsigned saveGeneration_ = 0;
    bool endAfterSave_ = false;
    // The user answered "No" to saving the running delayed save's snapshot.
    bool declined_ = false;
    // The dialog ended for an edit that was not written back (EndedWithUnsavedEdit), and the
    // edit when the host holds it.
    bool unsavedEdit_ = false;
    platform::com::ComPtr<IStream> heldEdit_;
    std::function<bool(const std::u16string&, const std::u16string&)> startEditor_;
    std::function<DWORD(const std::u16string&)> waitForEditor_;
    int delayedSaveDepth_ = 0;
    std::vector<HWND> foundWindows_;
};

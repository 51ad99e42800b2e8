// The command manager of the document server: the Manager object through which the desktop
// program and the Office add-in carry out every protected-file and Office-document command, and
// the RefreshAndValidateClientPolicy object that offers the client-policy check to automation
// callers.
//
// Every command runs on the caller's thread, shows its dialogs and boxes owned by the window in
// the low 32 bits of ParentHwnd, answers argument errors with E_INVALIDARG, and tells every later
// failure to the user in one box. The file commands then answer their outcome, so that a program
// that runs them can report it: S_OK when the command did what it was asked,
// KR_E_COMMAND_CANCELLED when the user cancelled it, E_FAIL after a failure the user was told, and
// KR_S_CLEAR_FILE_REMAINS when a protecting command wrote the protected file but could not remove
// the clear one, or removed its name while another name still leads to its bytes (the user was
// told), and KR_S_EMAIL_NOT_MADE when a protecting command that was to hand the file to the mail
// program wrote it (and removed the clear one) but no e-mail was made. The Office-document commands
// change nothing: each shows the path and says so, and answers KR_E_NOT_DONE_HERE.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "baselib/KrLogging.h"
#include "doccom/KrCOM3Lib.h"
#include "platform/com_connection.h"
#include "platform/ui.h"

class KrStored;
class ToskFileReader;
class ToskIdentity;
class ToskLib;

// ---------------------------------------------------------------------------------------------
// Interfaces (slot order is binding)
// ---------------------------------------------------------------------------------------------
enum RunState {
    runIdle = 0,
    runRunning = 1,
    runBlocked = 2,
    runFinished = 3,
    runFailed = 4,
    runCancelled = 5,
};

// What a file command answers when the user cancelled it (a dialog, the wait, a sign-in).
inline constexpr HRESULT KR_E_COMMAND_CANCELLED = HRESULT_FROM_WIN32(ERROR_CANCELLED);
// What a protecting command answers when the protected file is in place but the clear file it was
// made from could not be removed, or another name still leads to its bytes: done, but not all of it.
inline constexpr HRESULT KR_S_CLEAR_FILE_REMAINS = MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_ITF, 0x0201);
// What a protecting command that was to hand its file to the mail program answers when the file is
// in place but no e-mail was made: the mail program is missing or refused it (the user was told
// why, and which file to attach), or the person cancelled its window.
inline constexpr HRESULT KR_S_EMAIL_NOT_MADE = MAKE_HRESULT(SEVERITY_SUCCESS, FACILITY_ITF, 0x0202);

// What an Office-document command answers: it changed nothing (the user was told that Office
// documents are protected, and their protection changed or removed, inside Word, Excel and
// PowerPoint).
inline constexpr HRESULT KR_E_NOT_DONE_HERE = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x0203);

struct IManager : IDispatch {
    STDMETHOD(ResetLibrary)() PURE;
    STDMETHOD(SetLogger)(IUnknown* LoggerUnk) PURE;
    STDMETHOD(CreateRefreshAndValidateClientPolicy)(IDispatch* StorageDisp, IDispatch** RefreshAndValidateDisp) PURE;
    STDMETHOD(ShowHelp)(LONGLONG ParentHwnd, BSTR SourcePath) PURE;
    STDMETHOD(CreateLeafvane)(LONGLONG ParentHwnd, BSTR SourcePath) PURE;
    STDMETHOD(CreateLeafvaneAndShare)(LONGLONG ParentHwnd, BSTR SourcePath, VARIANT_BOOL Email) PURE;
    STDMETHOD(ExtractLeafvane)(LONGLONG ParentHwnd, BSTR SourcePath, VARIANT_BOOL DecryptCopy) PURE;
    STDMETHOD(ModifyLeafvane)(LONGLONG ParentHwnd, BSTR SourcePath) PURE;
    STDMETHOD(EncryptOfficeDocument)(LONGLONG ParentHwnd, BSTR SourcePath) PURE;
    STDMETHOD(EncryptOfficeDocumentAndShare)(LONGLONG ParentHwnd, BSTR SourcePath) PURE;
    STDMETHOD(RemoveOfficeDocumentEncryption)(LONGLONG ParentHwnd, BSTR SourcePath) PURE;
    STDMETHOD(ModifyOfficeDocumentEncryption)(LONGLONG ParentHwnd, BSTR SourcePath) PURE;
    STDMETHOD(AuthenticateOfficeDocumentUser)
    (LONGLONG ParentHwnd, IUnknown* StreamUnk, IDispatch** DocAccessListDisp) PURE;
    STDMETHOD(CreateOfficeDocumentSession)(LONGLONG ParentHwnd, IDispatch** DocAccessListDisp) PURE;
    STDMETHOD(ShowOfficeDocumentSessionEditor)
    (LONGLONG ParentHwnd, IDispatch* DocAccessListDisp, VARIANT_BOOL* Remove, VARIANT_BOOL* Modified) PURE;
    STDMETHOD(OpenLeafvane)(LONGLONG ParentHwnd, BSTR SourcePath) PURE;
    STDMETHOD(ViewAccessList)(LONGLONG ParentHwnd, BSTR SourcePath) PURE;

protected:
    ~IManager() = default;
};
PLATFORM_DEFINE_IID(IManager, IDispatch, "{E68FF019-78C6-48D2-92F8-36B9D7B2B9D3}");

struct IRefreshAndValidateClientPolicy : IDispatch {
    STDMETHOD(get_RunState)(RunState* pVal) PURE;
    STDMETHOD(put_RunState)(RunState newVal) PURE;
    STDMETHOD(get_ErrorCode)(ErrorCode* pVal) PURE;

protected:
    ~IRefreshAndValidateClientPolicy() = default;
};
PLATFORM_DEFINE_IID(IRefreshAndValidateClientPolicy, IDispatch, "{5452BDB6-6986-43E8-99D9-5F5DB4845F8A}");

// The event interface of the policy object declares no events.
inline constexpr IID DIID__IRefreshAndValidateClientPolicyEvents =
    platform::MakeGuid("{E9B17CAC-27E2-49B5-9510-FA332C99F426}");

// ---------------------------------------------------------------------------------------------
// CRefreshAndValidateClientPolicy
// ---------------------------------------------------------------------------------------------
// Goes from runIdle to runRunning when RunState is put to runFinished, and to runFinished or
// runFailed (with ErrorCode telling why) before the put returns; it never runs twice. Made by
// CLSID it has no storage, and its run fails with errUnexpected.
class CRefreshAndValidateClientPolicy final
    : public platform::com::Object<CRefreshAndValidateClientPolicy, IRefreshAndValidateClientPolicy,
                                   IConnectionPointContainer> {
    PLATFORM_DISPATCH_FROM_TABLE(CRefreshAndValidateClientPolicy, Members())

public:
    CRefreshAndValidateClientPolicy();
    ~CRefreshAndValidateClientPolicy() override;

    // What the manager hands over before returning the object.
    void SetStorage(IIBEStorage* storage);
    void SetLibrary(std::shared_ptr<ToskLib> library);

    STDMETHODIMP get_RunState(RunState* pVal) override;
    STDMETHODIMP put_RunState(RunState newVal) override;
    STDMETHODIMP get_ErrorCode(ErrorCode* pVal) override;

    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override;
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

private:
    static const platform::com::DispatchTable<CRefreshAndValidateClientPolicy>& Members();

    IIBEStorage* storage_ = nullptr;
    std::shared_ptr<ToskLib> library_;
    RunState runState_ = runIdle;
    ErrorCode errorCode_ = errNone;
    platform::com::ConnectionPoints points_;
};

// ---------------------------------------------------------------------------------------------
// The extraction result
// ---------------------------------------------------------------------------------------------
// What reading one protected file into clear content gives the commands that decrypt. Fields
// filled before a failure keep their values in a failed result.
struct ExtractWPXResult {
    // True only when every step succeeded and the clear file is complete.
    bool ok = false;
    // In a failed result: the user cancelled (nothing was told).
    bool cancelled = false;
    // The identity whose key decrypted the file.
    std::shared_ptr<ToskIdentity> decryptor;
    // The common names of every recipient of the file, sorted by common name.
    std::list<std::u16string> accessList;
    // The library and store the extraction made for itself.
    std::shared_ptr<ToskLib> library;
    std::shared_ptr<KrStored> store;
    // The file name (no folder, safe to create) under which the clear content is to be stored.
    std::u16string contentFilename;
};

// ---------------------------------------------------------------------------------------------
// CManager
// ---------------------------------------------------------------------------------------------
// Each object makes the process's library anew when it is created (holders of the old one keep
// it) and keeps it, with the store of the Office-document session methods, until ResetLibrary or
// its end. Apartment-threaded: no member is locked.
class CManager final : public platform::com::Object<CManager, IManager> {
    PLATFORM_DISPATCH_FROM_TABLE(CManager, Members())

public:
    // E_FAIL when no library can be made.
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out);

    STDMETHODIMP ResetLibrary() override;
    STDMETHODIMP SetLogger(IUnknown* LoggerUnk) override;
    STDMETHODIMP CreateRefreshAndValidateClientPolicy(IDispatch* StorageDisp,
                                                      IDispatch** RefreshAndValidateDisp) override;
    STDMETHODIMP ShowHelp(LONGLONG ParentHwnd, BSTR SourcePath) override;
    STDMETHODIMP CreateLeafvane(LONGLONG ParentHwnd, BSTR SourcePath) override;
    STDMETHODIMP CreateLeafvaneAndShare(LONGLONG ParentHwnd, BSTR SourcePath, VARIANT_BOOL Email) override;
    STDMETHODIMP ExtractLeafvane(LONGLONG ParentHwnd, BSTR SourcePath, VARIANT_BOOL DecryptCopy) override;
    STDMETHODIMP ModifyLeafvane(LONGLONG ParentHwnd, BSTR SourcePath) override;
    STDMETHODIMP EncryptOfficeDocument(LONGLONG ParentHwnd, BSTR SourcePath) override;
    STDMETHODIMP EncryptOfficeDocumentAndShare(LONGLONG ParentHwnd, BSTR SourcePath) override;
    STDMETHODIMP RemoveOfficeDocumentEncryption(LONGLONG ParentHwnd, BSTR SourcePath) override;
    STDMETHODIMP ModifyOfficeDocumentEncryption(LONGLONG ParentHwnd, BSTR SourcePath) override;
    STDMETHODIMP AuthenticateOfficeDocumentUser(LONGLONG ParentHwnd, IUnknown* StreamUnk,
                                                IDispatch** DocAccessListDisp) override;
    STDMETHODIMP CreateOfficeDocumentSession(LONGLONG ParentHwnd, IDispatch** DocAccessListDisp) override;
    STDMETHODIMP ShowOfficeDocumentSessionEditor(LONGLONG ParentHwnd, IDispatch* DocAccessListDisp,
                                                 VARIANT_BOOL* Remove, VARIANT_BOOL* Modified) override;
    STDMETHODIMP OpenLeafvane(LONGLONG ParentHwnd, BSTR SourcePath) override;
    STDMETHODIMP ViewAccessList(LONGLONG ParentHwnd, BSTR SourcePath) override;

    // Asks where the finished temporary file `source` goes (the save dialog, offering
    // `destinationName`), moves it there and tells the user of any failure; `source` is gone
    // afterwards on every path (wiped when `secureDelete`). `sourceFolder` is the protected
    // file's folder, where the dialog starts. The command's outcome: S_OK when the file was
    // moved, KR_E_COMMAND_CANCELLED when the dialog was cancelled, E_FAIL after a told failure.
    static HRESULT MoveFileOrDeleteAndShowError(const std::u16string& source, const std::u16string& sourceFolder,
                                                const std::u16string& destinationName, HWND owner, bool secureDelete);
    // The same for content that only memory holds (an edit that could be neither written back nor
    // kept on disk): the save dialog, then the content written beside the chosen file and renamed
    // over it, so that a write that fails (a full disk) leaves that file as it was and nothing of
    // the content beside it. The same outcomes.
    static HRESULT SaveStreamOrShowError(IStream* content, const std::u16string& sourceFolder,
                                         const std::u16string& destinationName, HWND owner);

    // Reads the protected file (a protected file, a zip archive that carries one, or a PDF
    // container) and writes its clear content to `clearPath` (created or truncated), choosing the
    // user's identity and fetching its key on the way. Every failure is told to the user in a box
    // owned by `window` (a cancel is not) and gives a failed result; a failure after the clear file
    // may have been written wipes it. Runs as a worker task behind the wait dialog, whose window
    // is `window`.
    static ExtractWPXResult ExtractWPX(const std::u16string& encryptedFilePath, const std::u16string& clearPath,
                                       HWND window);
    // Once the reader has parsed the recipient list: the user's identity chosen (automatically or
    // in the identity dialog) with its key local, the access list filled, and the reader told.
    // False when the extraction is to end (told to the user, or cancelled); a toolkit failure
    // reading the list is thrown as ToskException. Runs on the extraction's worker.
    static bool ChooseDecryptionIdentity(ToskFileReader& reader, const std::shared_ptr<ToskLib>& library,
                                         const std::shared_ptr<KrStored>& store, HWND window,
                                         const std::u16string& sourcePath, ExtractWPXResult& result);
    // ExtractWPX bound to its two paths, the task of a KrWorkerController<ExtractWPXResult,
    // std::exception>.
    static std::function<ExtractWPXResult(HWND)> ExtractWPXTask(std::u16string encryptedFilePath,
                                                                std::u16string clearPath);

    // The held library and store, for tests.
    std::shared_ptr<ToskLib> CachedLibrary() const { return library_; }

    // The window handle a command's owner is: the low 32 bits of ParentHwnd.
    static HWND OwnerWindow(LONGLONG parentHwnd);

private:
    friend class platform::com::Object<CManager, IManager>;
    CManager();
    ~CManager() override;
    static const platform::com::DispatchTable<CManager>& Members();

    std::shared_ptr<ToskLib> GetToskLib();
    std::shared_ptr<KrStored> GetStored(const std::shared_ptr<ToskLib>& library);
    // The held library and store, unlocked and under a checked policy; false, after telling the
    // user, when the command is to end.
    bool PrepareSessionCommand(const char* logger, HWND owner, std::shared_ptr<ToskLib>& library,
                               std::shared_ptr<KrStored>& store);
    bool PrepareSessionCommandSteps(const char* logger, HWND owner, std::shared_ptr<ToskLib>& library,
                                    std::shared_ptr<KrStored>& store);

    // The protecting command after its argument checks; the worker task that writes the
    // protected file, true when it is complete (a failure has been told, a cancel has not and sets
    // `cancelled`).
    HRESULT CreateLeafvaneChecked(HWND owner, const std::u16string& source);
    bool CreateWPX(const std::u16string& sourcePath, IStream* clear, IStream* wpx, HWND window, bool& cancelled);

    // The protecting commands' preparation: a new library and store, the store unlocked, the
    // client policy checked (its failures told), the user's default identity as the sender. On
    // `unexpected` the caller tells the user; on `cancelled` the user cancelled; on `silent` the
    // user has been told.
    enum class SenderState { ready, cancelled, silent, unexpected };
    static SenderState PrepareSender(const KrClassLog& log, HWND owner, const char* logger,
                                     std::shared_ptr<ToskLib>& library, std::shared_ptr<KrStored>& store,
                                     std::shared_ptr<ToskIdentity>& sender);
    // Sharing after the argument checks: the size and read-only checks, the sender, the dialog.
    static HRESULT CreateLeafvaneAndShareChecked(HWND owner, const std::u16string& source, bool email);
    // Changing the users after the argument checks: the clear copy, then the dialog. A path that is
    // a link names the document it leads to.
    static HRESULT ModifyLeafvaneChecked(HWND owner, const std::u16string& named);
    static bool MoveToFreeName(const std::u16string& temporary, std::u16string& destination, DWORD& error);

    // The decrypting command after its argument checks. Removing the protection through a link
    // replaces the document the link leads to, and the link follows it.
    HRESULT ExtractLeafvaneChecked(HWND owner, const std::u16string& named, bool removeEncryption);
    // The access-list command after its argument checks.
    HRESULT ViewAccessListChecked(HWND owner, const std::u16string& source);
    // Opening for editing after its argument checks: the command's outcome, or RPC_E_SERVERFAULT
    // when the content's server faulted and a new process is to try again.
    // A path that is a link names the document it leads to, which the edit is written back to.
    HRESULT OpenLeafvaneChecked(HWND owner, const std::u16string& named);

    LONG loggerCount_ = 0;
    std::shared_ptr<ToskLib> library_;
    std::shared_ptr<KrStored> store_;
};

// The command frame's client-policy step: runs the check on the caller's thread and tells each
// failure in its box owned by `owner`; false when the command is to end.
bool RefreshAndValidateClientPolicyOrShowError(const std::shared_ptr<ToskLib>& library,
                                               const std::shared_ptr<KrStored>& store, HWND owner, const char* logger);

/*
 * Implements the COM object behind the document commands, callable through its interface or
 * late-bound through a table of dispatch members. A command first has its window and path checked,
 * then passes to a second method that does the work, and exceptions become HRESULTs at the outer
 * edge. The object lazily makes one library and one key store, which session commands share, and
 * the store must be dropped before the library it was opened with. Session commands prepare in a
 * fixed order: library, store, local password, policy check. Any step that fails ends the command.
 */
#include "doccom/Manager.h"

#include <new>

#include "../comobjects/DispatchMembers.h"
#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/CLocalPasswordDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Module.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrRefreshAndValidateClientPolicy.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStored.h"
#include "pluginlib/ToskLib.h"

namespace {

// Each topic begins with "::/" because ShowHelp appends it directly to the help file's path, the
// form in which HTML Help names a page inside a compiled help file.
constexpr const char16_t* kHelpTopic = u"::/Using_Orvanta_Leafvane_Basic.htm";
constexpr const char16_t* kReaderHelpTopic = u"::/Using_Orvanta_Leafvane_Reader.htm";

// The entry and exit lines of a manager method, at information level.
class MethodLog {
public:
    // Only the pointer to exitText is kept, so it must outlive the object; the callers here pass
    // string literals.
    explicit MethodLog(const char* name, const char* exitText = "Exiting")
        : log_(("KrCOM3.CManager." + std::string(name)).c_str()), exit_(exitText)
    {
        log_(KrClassLog::kInfo, "Entering");
    }
    // Being in the destructor, the exit line is written on early returns and after a caught
    // exception too, so the methods need no logging before each return.
    ~MethodLog() { log_(KrClassLog::kInfo, exit_); }
    MethodLog(const MethodLog&) = delete;
    MethodLog& operator=(const MethodLog&) = delete;

    void Error(const char* text) const { log_(KrClassLog::kError, text); }
    void Debug(const std::string& text) const { log_(KrClassLog::kDebug, text); }

private:
    KrClassLog log_;
    const char* exit_;
};

// The argument checks every file command makes first: the window, then the path. E_INVALIDARG
// with its log line, else S_OK with the path copied.
HRESULT CheckWindowAndPath(const MethodLog& log, LONGLONG parentHwnd, BSTR sourcePath, std::u16string& path)
{
    // OwnerWindow keeps just the low 32 bits, so the test is made on its result: 0x100000000 is
    // not zero as a LONGLONG but gives a null window and is refused.
    if (!CManager::OwnerWindow(parentHwnd)) {
        log.Error("NULL ParentHwnd.");
        return E_INVALIDARG;
    }
    // The commands call this function before their own try block, so a failed allocation while
    // copying the path has to become an HRESULT here.
    try {
        path = KrBase::WStringFromBSTR(sourcePath);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (path.empty()) {
        log.Error("Empty SourcePath");
        return E_INVALIDARG;
    }
    log.Debug("SourcePath is: " + KrBase::UTF8StringFromW(path));
    return S_OK;
}

// The four Office-document commands of the desktop program: the document's full path in a box
// titled with the command, nothing else.
// An Office-document command: it changes nothing here, which the box says below the path, and its
// caller learns too.
HRESULT ShowPlaceholder(LONGLONG parentHwnd, BSTR sourcePath, const char16_t* title)
{
    const std::u16string path = KrBase::NormalizedFilepathFromFilepath(KrBase::WStringFromBSTR(sourcePath));
    std::u16string text = GlobalTools::LoadResourceString(IDS_OFFICE_DOCUMENT_NOT_CHANGED);
    // The path stands on top with a blank line below it; an empty path leaves the sentence alone
    // in the box, without leading line breaks.
    if (!path.empty()) text = path + u"\n\n" + text;
    MessageBoxW(CManager::OwnerWindow(parentHwnd), text.c_str(), title, MB_OK);
    return KR_E_NOT_DONE_HERE;
}

// Adapts a handler to the table's member type. The flags word is dropped on the way, since every
// entry is registered with DISPATCH_METHOD alone and a handler has nothing to tell apart.
platform::com::DispatchMember<CManager> Call(const char16_t* name, DISPID id,
                                             std::function<HRESULT(CManager&, DISPPARAMS*, VARIANT*)> call)
{
    return {name, id, DISPATCH_METHOD,
            [call](CManager& self, WORD, DISPPARAMS* params, VARIANT* result) { return call(self, params, result); }};
}

// Argument `index` of a late-bound call as `vt`, kept until the holder goes.
class Arg {
public:
    // The destructor clears the value in all cases, so it must be a valid empty VARIANT from the
    // start. In PathCall, for example, a window argument that fails leaves the path holder
    // untouched, and it is still cleared.
    Arg() { VariantInit(&value_); }
    ~Arg() { VariantClear(&value_); }
    // A copy would hold the same string or interface pointer, and both destructors would then free
    // or release it.
    Arg(const Arg&) = delete;
    Arg& operator=(const Arg&) = delete;
    HRESULT Get(DISPPARAMS* params, UINT index, VARTYPE vt)
    {
        return platform::com::GetArgument(params, index, vt, &value_);
    }
    // Read the field that matches the type asked of Get, and only after Get succeeded: llVal for
    // VT_I8, bstrVal for VT_BSTR. Pointers read from it are borrowed and end with the holder.
    VARIANT& operator*() { return value_; }

private:
    VARIANT value_;
};

// A late-bound command of (window, path).
platform::com::DispatchMember<CManager> PathCall(const char16_t* name, DISPID id,
                                                 HRESULT (CManager::*method)(LONGLONG, BSTR))
{
    return Call(name, id, [method](CManager& self, DISPPARAMS* params, VARIANT*) -> HRESULT {
        Arg window, path;
        if (HRESULT hr = window.Get(params, 0, VT_I8); FAILED(hr)) return hr;
        if (HRESULT hr = path.Get(params, 1, VT_BSTR); FAILED(hr)) return hr;
        // The string belongs to the path holder and is freed when this lambda returns, so a method
        // that needs the path for longer must copy it, as CheckWindowAndPath does.
        return (self.*method)((*window).llVal, (*path).bstrVal);
    });
}

// A late-bound command of (window, path, flag).
platform::com::DispatchMember<CManager> PathFlagCall(const char16_t* name, DISPID id,
                                                     HRESULT (CManager::*method)(LONGLONG, BSTR, VARIANT_BOOL))
{
    return Call(name, id, [method](CManager& self, DISPPARAMS* params, VARIANT*) -> HRESULT {
        Arg window, path, flag;
        if (HRESULT hr = window.Get(params, 0, VT_I8); FAILED(hr)) return hr;
        if (HRESULT hr = path.Get(params, 1, VT_BSTR); FAILED(hr)) return hr;
        if (HRESULT hr = flag.Get(params, 2, VT_BOOL); FAILED(hr)) return hr;
        // The flag is passed on as a VARIANT_BOOL and not turned into a C++ bool, because
        // CreateLeafvaneAndShare compares it with VARIANT_TRUE, which is -1 and not 1.
        return (self.*method)((*window).llVal, (*path).bstrVal, (*flag).boolVal);
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The object
// ---------------------------------------------------------------------------------------------
CManager::CManager() : Object(&CKrCOM3Module::Instance().Objects()) {}

CManager::~CManager()
{
    // The store before the library it was opened with.
    store_.reset();
    library_.reset();
}

// Builds the object in two stages: it is first created for IUnknown alone, so that the library can
// be set up through the class pointer, and only then asked for the caller's interface. On failure
// the caller's pointer stays null and the half-built object is released.
HRESULT CManager::CreateInstance(IUnknown* outer, REFIID iid, void** out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // COM lets an aggregating outer object ask only for IUnknown at creation, since it needs the
    // inner object's own, non-delegating one to control its lifetime.
    if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    IUnknown* inner = nullptr;
    HRESULT hr = Object::CreateInstance(outer, IID_IUnknown, reinterpret_cast<void**>(&inner));
    if (FAILED(hr)) return hr;
    CManager* self = nullptr;
    if (outer) {
        // Aggregated: the outer object hands out our interfaces; reach ours through the inner.
        IManager* manager = nullptr;
        inner->QueryInterface(IID_IManager, reinterpret_cast<void**>(&manager));
        self = static_cast<CManager*>(manager);
        // The reference went to the outer object; give it back without touching ours.
        outer->Release();
    } else {
        // Without an outer object this IUnknown is the base of the object's own IManager, so casts
        // are enough and no further reference is taken.
        self = static_cast<CManager*>(static_cast<IManager*>(inner));
    }
    // A new library for this object: holders of the old one keep it.
    ReleaseSharedToskLib();
    // The call also stores the library in library_, so a successfully created object starts out
    // with one. Without it the creation fails, and releasing inner gives up the only reference.
    if (!self->GetToskLib()) {
        inner->Release();
        return E_FAIL;
    }
    // Clear content that a command killed on the way left in temporary files is wiped before
    // the next one starts; what a living process holds stays.
    KrBase::RemoveAbandonedTempFiles();
    if (outer) {
        *out = inner;
        return S_OK;
    }
    // A successful query takes its own reference before inner is released, which leaves the caller
    // holding the only one. If the interface is not supported, the release destroys the object and
    // the query's error is returned.
    hr = inner->QueryInterface(iid, out);
    inner->Release();
    return hr;
}

HWND CManager::OwnerWindow(LONGLONG parentHwnd)
{
    // The cast to ULONG cuts the value to its low 32 bits and the widening fills with zeros, so a
    // sign-extended handle such as 0xFFFFFFFF80001234 becomes 0x80001234.
    return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(static_cast<ULONG>(parentHwnd)));
}

std::shared_ptr<ToskLib> CManager::GetToskLib()
{
    // Made on first use and again after ResetLibrary. A failed attempt leaves library_ null, so
    // the next call tries once more.
    if (!library_) library_ = GlobalTools::NewToskLibForClient();
    return library_;
}

std::shared_ptr<KrStored> CManager::GetStored(const std::shared_ptr<ToskLib>& library)
{
    // A store is opened only for the very library this object holds, compared by pointer, so the
    // two always match. A null or different library opens nothing, and the caller gets whatever
    // store_ holds, which may be null.
    if (library && library == library_ && !store_) store_ = GlobalTools::OpenLocalKeyStore(library);
    return store_;
}

const platform::com::DispatchTable<CManager>& CManager::Members()
{
    using M = CManager;
    // Built once, on the first call, and shared by all objects of the class; that is why each
    // handler receives its object as self and captures none. Late-bound callers may keep the
    // numbers, so an id must not be reused for another command.
    static const platform::com::DispatchTable<CManager> table = {
        Call(u"ResetLibrary", 1, [](M& self, DISPPARAMS*, VARIANT*) { return self.ResetLibrary(); }),
        Call(u"SetLogger", 2,
             [](M& self, DISPPARAMS* params, VARIANT*) -> HRESULT {
                 Arg logger;
                 if (HRESULT hr = logger.Get(params, 0, VT_UNKNOWN); FAILED(hr)) return hr;
                 // A null pointer is a meaningful argument here: it gives the current logger back.
                 return self.SetLogger((*logger).punkVal);
             }),
        Call(u"CreateRefreshAndValidateClientPolicy", 3,
             [](M& self, DISPPARAMS* params, VARIANT* result) -> HRESULT {
                 Arg storage;
                 if (HRESULT hr = storage.Get(params, 0, VT_DISPATCH); FAILED(hr)) return hr;
                 // Starts as null and is put into the result only on success, so a failed call
                 // leaves the caller's result as it was.
                 IDispatch* made = nullptr;
                 HRESULT hr = self.CreateRefreshAndValidateClientPolicy((*storage).pdispVal, &made);
                 if (SUCCEEDED(hr)) krcom3::SetResult<VT_DISPATCH>(made, result);
                 return hr;
             }),
        PathCall(u"ShowHelp", 4, &M::ShowHelp),
        PathCall(u"CreateLeafvane", 5, &M::CreateLeafvane),
        PathFlagCall(u"CreateLeafvaneAndShare", 6, &M::CreateLeafvaneAndShare),
        PathFlagCall(u"ExtractLeafvane", 7, &M::ExtractLeafvane),
        PathCall(u"ModifyLeafvane", 8, &M::ModifyLeafvane),
        PathCall(u"EncryptOfficeDocument", 9, &M::EncryptOfficeDocument),
        PathCall(u"EncryptOfficeDocumentAndShare", 10, &M::EncryptOfficeDocumentAndShare),
        PathCall(u"RemoveOfficeDocumentEncryption", 11, &M::RemoveOfficeDocumentEncryption),
        PathCall(u"ModifyOfficeDocumentEncryption", 12, &M::ModifyOfficeDocumentEncryption),
        Call(u"AuthenticateOfficeDocumentUser", 13,
             [](M& self, DISPPARAMS* params, VARIANT* result) -> HRESULT {
                 Arg window, stream;
                 if (HRESULT hr = window.Get(params, 0, VT_I8); FAILED(hr)) return hr;
                 if (HRESULT hr = stream.Get(params, 1, VT_UNKNOWN); FAILED(hr)) return hr;
                 IDispatch* list = nullptr;
                 HRESULT hr = self.AuthenticateOfficeDocumentUser((*window).llVal, (*stream).punkVal, &list);
                 if (SUCCEEDED(hr)) krcom3::SetResult<VT_DISPATCH>(list, result);
                 return hr;
             }),
        Call(u"CreateOfficeDocumentSession", 14,
             [](M& self, DISPPARAMS* params, VARIANT* result) -> HRESULT {
                 Arg window;
                 if (HRESULT hr = window.Get(params, 0, VT_I8); FAILED(hr)) return hr;
                 IDispatch* list = nullptr;
                 HRESULT hr = self.CreateOfficeDocumentSession((*window).llVal, &list);
                 if (SUCCEEDED(hr)) krcom3::SetResult<VT_DISPATCH>(list, result);
                 return hr;
             }),
        // The two flags come back as the call's result: Remove in the low bit, Modified above it.
        Call(u"ShowOfficeDocumentSessionEditor", 15,
             [](M& self, DISPPARAMS* params, VARIANT* result) -> HRESULT {
                 Arg window, list;
                 if (HRESULT hr = window.Get(params, 0, VT_I8); FAILED(hr)) return hr;
                 if (HRESULT hr = list.Get(params, 1, VT_DISPATCH); FAILED(hr)) return hr;
                 VARIANT_BOOL remove = VARIANT_FALSE, modified = VARIANT_FALSE;
                 HRESULT hr =
                     self.ShowOfficeDocumentSessionEditor((*window).llVal, (*list).pdispVal, &remove, &modified);
                 // Both flags set give 3, Modified alone gives 2, and neither gives 0. Testing for
                 // non-zero also copes with VARIANT_TRUE being -1, which would otherwise set every
                 // bit.
                 if (SUCCEEDED(hr)) krcom3::SetResult<VT_I4>((remove ? 1 : 0) | (modified ? 2 : 0), result);
                 return hr;
             }),
        PathCall(u"OpenLeafvane", 16, &M::OpenLeafvane),
        PathCall(u"ViewAccessList", 17, &M::ViewAccessList),
    };
    return table;
}

// ---------------------------------------------------------------------------------------------
// Housekeeping
// ---------------------------------------------------------------------------------------------
STDMETHODIMP CManager::ResetLibrary()
{
    // Same order as in the destructor. Only this object's references go: a command that copied the
    // shared pointers keeps its library and store alive, while the next GetToskLib and GetStored
    // make new ones.
    store_.reset();
    library_.reset();
    return S_OK;
}

STDMETHODIMP CManager::SetLogger(IUnknown* LoggerUnk)
{
    if (loggerCount_ > 0) {
        KrClassLog log("KrCOM3.CManager.SetLogger");
        log(KrClassLog::kInfo, FormatString("Entering.  LoggerPtr: %lx",
                                            static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(LoggerUnk))));
    }
    // A new logger first runs this method with null, which takes the count from 1 to 0, and then
    // raises it to 1 again; the count therefore never climbs to 2. Null with a count of 0 does
    // nothing, so KrLog_Uninitialize runs only against an earlier hand-over.
    if (LoggerUnk) {
        // One hand-over is held at a time: the earlier one is released first.
        SetLogger(nullptr);
        KrLog_ReinitializeFromUnknown(LoggerUnk, u"KrCOM3");
        ++loggerCount_;
    } else if (loggerCount_ > 0) {
        // Has to come before KrLog_Uninitialize, while the log is still set up.
        KrClassLog("KrCOM3.CManager.SetLogger")(KrClassLog::kDebug, "Uninitializing KrLog.");
        KrLog_Uninitialize();
        --loggerCount_;
    }
    return S_OK;
}

STDMETHODIMP CManager::CreateRefreshAndValidateClientPolicy(IDispatch* StorageDisp, IDispatch** RefreshAndValidateDisp)
{
    // Cleared before the checks, so that the caller never finds a stale pointer after a failure.
    if (RefreshAndValidateDisp) *RefreshAndValidateDisp = nullptr;
    if (!StorageDisp) return E_INVALIDARG;
    platform::com::ComPtr<IIBEStorage> storage;
    if (FAILED(StorageDisp->QueryInterface(IID_IIBEStorage, reinterpret_cast<void**>(storage.GetAddressOf()))) ||
        !storage)
        return E_INVALIDARG;
    platform::com::ComPtr<IDispatch> made;
    if (FAILED(CRefreshAndValidateClientPolicy::CreateInstance(nullptr, IID_IDispatch,
                                                               reinterpret_cast<void**>(made.GetAddressOf()))) ||
        !made)
        return E_FAIL;
    // The steps down follow the inheritance from IDispatch to the class. They hold because the
    // object was just created here with no outer object, so the pointer is its own and not that of
    // an aggregate.
    auto* object = static_cast<CRefreshAndValidateClientPolicy*>(
        static_cast<IRefreshAndValidateClientPolicy*>(static_cast<IDispatch*>(made.Get())));
    object->SetStorage(storage.Get());
    // library_ is passed as it stands, without GetToskLib: after ResetLibrary it is null until
    // something asks for the library again.
    object->SetLibrary(library_);
    // Detach hands the reference to the caller. If no output pointer was given, made releases the
    // object on return and the call still succeeds.
    if (RefreshAndValidateDisp) *RefreshAndValidateDisp = made.Detach();
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Help and the Office-document placeholders
// ---------------------------------------------------------------------------------------------
STDMETHODIMP CManager::ShowHelp(LONGLONG ParentHwnd, BSTR SourcePath)
{
    if (!OwnerWindow(ParentHwnd)) return E_INVALIDARG;
    // The path is only required to be present; the topic shown does not depend on it.
    if (KrBase::WStringFromBSTR(SourcePath).empty()) return E_INVALIDARG;
    const char16_t* topic = IsLeafvaneReaderOnlyInstalled() ? kReaderHelpTopic : kHelpTopic;
    // Help that could not be shown was told; the command did not do what was asked.
    return GlobalTools::LaunchHelp(GlobalTools::GetHelpFilePath() + topic, OwnerWindow(ParentHwnd)) ? S_OK : E_FAIL;
}

STDMETHODIMP CManager::EncryptOfficeDocument(LONGLONG ParentHwnd, BSTR SourcePath)
{
    return ShowPlaceholder(ParentHwnd, SourcePath, u"Encrypt Office Document");
}

STDMETHODIMP CManager::EncryptOfficeDocumentAndShare(LONGLONG ParentHwnd, BSTR SourcePath)
{
    return ShowPlaceholder(ParentHwnd, SourcePath, u"Encrypt Office Document and Share");
}

STDMETHODIMP CManager::RemoveOfficeDocumentEncryption(LONGLONG ParentHwnd, BSTR SourcePath)
{
    return ShowPlaceholder(ParentHwnd, SourcePath, u"Remove Office Document Encryption");
}

STDMETHODIMP CManager::ModifyOfficeDocumentEncryption(LONGLONG ParentHwnd, BSTR SourcePath)
{
    return ShowPlaceholder(ParentHwnd, SourcePath, u"Modify Office Document Encryption");
}

// ---------------------------------------------------------------------------------------------
// The command frame
// ---------------------------------------------------------------------------------------------
bool RefreshAndValidateClientPolicyOrShowError(const std::shared_ptr<ToskLib>& library,
                                               const std::shared_ptr<KrStored>& store, HWND owner, const char* logger)
{
    // Returns true only when the check ran to its end without throwing; each failure is logged and
    // shown here, so a caller just stops on false. The two policy handlers must stay above the
    // general one, as handlers are tried in order and std::exception would also take types derived
    // from it.
    KrClassLog log(logger);
    try {
        KrRefreshAndValidateClientPolicy(library, store, owner).Run();
        return true;
    } catch (const KrRefreshAndValidateClientPolicy::NoPolicyException&) {
        log(KrClassLog::kError, "NoPolicy error in KrRefreshAndValidateClientPolicy.");
        GlobalTools::ShowPolicyNotAvailableError(owner);
    } catch (const KrRefreshAndValidateClientPolicy::InvalidPolicyException&) {
        log(KrClassLog::kError, "InvalidPolicy error in KrRefreshAndValidateClientPolicy.");
        GlobalTools::ShowInvalidPolicyError(owner);
    } catch (const std::exception&) {
        // The check's own failures and those of the library or the store alike.
        log(KrClassLog::kError, "Unexpected error in KrRefreshAndValidateClientPolicy.");
        GlobalTools::ShowUnexpectedError(owner);
    }
    return false;
}

namespace {

// Whatever escapes a frame step is told as unexpected and ends the command.
template <class Step>
bool Guarded(const char* logger, HWND owner, Step step)
{
    // The step's own answer is passed through, so false means stop, whether the step refused or
    // threw. Something thrown that is not a std::exception goes on to the caller.
    try {
        return step();
    } catch (const std::exception&) {
        const KrClassLog log(logger);
        log(KrClassLog::kError, "Unexpected exception.");
        GlobalTools::ShowUnexpectedError(owner);
        return false;
    }
}

}  // namespace

// Steps 3 to 6 of a session method on the held library and store.
bool CManager::PrepareSessionCommand(const char* logger, HWND owner, std::shared_ptr<ToskLib>& library,
                                     std::shared_ptr<KrStored>& store)
{
    // The lambda captures by reference so that the steps fill in the caller's library and store.
    // Both may already be set when the answer is false, for instance after a refused password, so
    // go by the answer and not by the pointers.
    return Guarded(logger, owner, [&] { return PrepareSessionCommandSteps(logger, owner, library, store); });
}

bool CManager::PrepareSessionCommandSteps(const char* logger, HWND owner, std::shared_ptr<ToskLib>& library,
                                          std::shared_ptr<KrStored>& store)
{
    KrClassLog log(logger);
    // The order matters: the store is opened with the library, and the policy check works on both
    // once the store is past the password step.
    library = GetToskLib();
    if (!library) {
        log(KrClassLog::kError, "Failed to acquire ToskLib.");
        GlobalTools::ShowUnexpectedError(owner);
        return false;
    }
    // Must be given the pointer just returned by GetToskLib, because GetStored opens a store only
    // for the library the object holds.
    store = GetStored(library);
    if (!store) {
        log(KrClassLog::kError, "Failed to acquire KrStored.");
        GlobalTools::ShowUnexpectedError(owner);
        return false;
    }
    // Unlike the steps above, a refusal here is neither logged nor shown by this method; it simply
    // ends the command before the policy check.
    if (!PromptForLocalPasswordIfLocked(owner, store)) return false;
    return RefreshAndValidateClientPolicyOrShowError(library, store, owner, logger);
}

// ---------------------------------------------------------------------------------------------
// The commands
// ---------------------------------------------------------------------------------------------
STDMETHODIMP CManager::CreateLeafvaneAndShare(LONGLONG ParentHwnd, BSTR SourcePath, VARIANT_BOOL Email)
{
    MethodLog log("CreateLeafvaneAndShare");
    std::u16string path;
    // A refused argument is told through the HRESULT and the log, with no message box. The check
    // stands ahead of the try block, whose handler shows a box on the owner window that is
    // verified here.
    if (HRESULT hr = CheckWindowAndPath(log, ParentHwnd, SourcePath, path); FAILED(hr)) return hr;
    try {
        // Any other true value (a C++ true is 1) means no mail.
        return CreateLeafvaneAndShareChecked(OwnerWindow(ParentHwnd), path, Email == VARIANT_TRUE);
    } catch (...) {
        // No exception leaves a COM method.
        log.Error("Unexpected exception.");
        GlobalTools::ShowUnexpectedError(OwnerWindow(ParentHwnd));
        return E_FAIL;
    }
}

STDMETHODIMP CManager::ModifyLeafvane(LONGLONG ParentHwnd, BSTR SourcePath)
{
    MethodLog log("ModifyLeafvane", "Leaving");
    std::u16string path;
    if (HRESULT hr = CheckWindowAndPath(log, ParentHwnd, SourcePath, path); FAILED(hr)) return hr;
    try {
        // The window and path are known to be non-empty by now. The checked half locks the
        // document, decrypts it into a temporary copy and runs the dialog; its result is returned
        // unchanged, so a cancelled decryption reaches the caller as KR_E_COMMAND_CANCELLED and
        // not as E_FAIL.
        return ModifyLeafvaneChecked(OwnerWindow(ParentHwnd), path);
    } catch (...) {
        // No exception leaves a COM method.
        log.Error("Unexpected exception.");
        // The checked half has been unwound by this point, so its document lock and its list of
        // clear copies are destroyed before the box waits for the user.
        GlobalTools::ShowUnexpectedError(OwnerWindow(ParentHwnd));
        return E_FAIL;
    }
}

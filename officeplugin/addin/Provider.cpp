// The add-in as the encryption provider of Open XML documents: session handles, the access
// header in Office's encryption-data stream, and the body encrypted and decrypted by the
// document server's body writer and reader.
#include <string>

#include "addin/AddinLog.h"
#include "baselib/KrBase.h"
#include "doccom/IBEDocBody.h"
#include "officeplugin/Connect.h"
#include "platform/ui.h"

namespace deskvane {

using platform::com::Bstr;
using platform::com::ComPtr;

namespace {

// The information page about the protected-file reader when the installation names none.
constexpr const char16_t* kBuiltInReaderUrl = u"https://www.orvanta.com/leafvane/reader";

// Log prefix for one provider method: "Save" becomes "DeskvaneDocs.CConnect.Save".
std::string Name(const char* method)
{
    return std::string("DeskvaneDocs.CConnect.") + method;
}

// The window of the object Office hands over, else the desktop; null when there is none.
HWND WindowOf(IUnknown* parent)
{
    HWND window = nullptr;
    ComPtr<IOleWindow> ole;
    // An object that offers IOleWindow decides the result alone: when its GetWindow fails the
    // answer is null, not the desktop. The desktop is used only for a null parent or one without
    // IOleWindow. The callers turn null into E_INVALIDARG.
    if (parent && SUCCEEDED(parent->QueryInterface(IID_PPV_ARGS(&ole))) && ole) {
        if (FAILED(ole->GetWindow(&window))) window = nullptr;
        return window;
    }
    return GetDesktopWindow();
}

// The object's IStream, or an empty pointer for a null object or one that is no stream. Save and
// RunBody reject the empty pointer, while Authenticate passes it on to the controller unchecked.
ComPtr<IStream> StreamOf(IUnknown* object)
{
    ComPtr<IStream> stream;
    if (object && FAILED(object->QueryInterface(IID_PPV_ARGS(&stream)))) stream.Reset();
    return stream;
}

// The content key's text copy goes once the writer or reader has its own.
void Wipe(Bstr& key)
{
    // Written through a volatile pointer so that the compiler cannot drop the stores as dead,
    // since nothing reads the text before it is freed.
    volatile char16_t* p = key.Get();
    for (UINT i = 0, n = key.Length(); i < n; ++i) p[i] = 0;
}

// A session made by the manager through `create`: E_ABORT, logged, without a manager, when the user
// cancelled, when making it failed or gave nothing.
template <class Create>
HRESULT OpenSession(const AddinLog& log, ComPtr<IManager> manager, std::shared_ptr<DocSession>& session, Create create)
{
    // Tested before the controller is built, because the controller takes the manager over by
    // move.
    if (!manager) {
        log.Error("Failed to get KrCOM3Lib::IManager.");
        return E_ABORT;
    }
    try {
        DocSessionController controller(std::move(manager));
        session = create(controller);
    } catch (const DocSessionController::CancelException&) {
        // A cancel is logged at debug level and a failure as an error, yet both reach Office as
        // the same E_ABORT.
        log.Debug("User cancelled while creating session.");
        return E_ABORT;
    } catch (const std::exception&) {
        log.Error("Error occurred while creating session.");
        return E_ABORT;
    }
    // A create call may also return an empty pointer without throwing. Stopping it here means that
    // after S_OK the callers can store and dereference the session without another test.
    if (!session) {
        log.Error("Session is null.");
        return E_ABORT;
    }
    log.Debug("Session created.");
    return S_OK;
}

}  // namespace

// Hands out the current counter value and steps it. An id is used up even when making the session
// fails: if the counter stands at 5 and the user cancels, the next session gets 6, so handles may
// have gaps.
LONG CConnect::AllocateId()
{
    return nextSessionId_++;
}

// Puts the session under its id, replacing whatever was there. The callers pass an id fresh from
// AllocateId, and store only after the session was made, so a failed call leaves no entry behind.
void CConnect::Store(LONG id, std::shared_ptr<DocSession> session)
{
    sessions_[id] = std::move(session);
}

// Drops the map's reference only. A call that still holds the shared_ptr, as ShowSettings does,
// keeps the session object alive until it returns.
void CConnect::Erase(LONG id)
{
    sessions_.erase(id);
}

// Answers one question about the provider as a VARIANT. The answer is built in a local variable
// and copied out at the end, so the caller's VARIANT stays untouched on an unknown detail type, a
// failed allocation or an exception.
HRESULT CConnect::GetProviderDetail(LONG encprovdet, VARIANT* pvar)
{
    AddinLog log(Name("GetProviderDetail").c_str());
    log.Info(FormatString("Entering.  DetailType: %d", static_cast<int>(encprovdet)));
    if (!pvar) {
        log.Error("Null pvar input.");
        return E_INVALIDARG;
    }
    try {
        VARIANT answer;
        VariantInit(&answer);
        switch (encprovdet) {
            case encprovdetUrl: {
                log.Debug("Url was requested.");
                std::u16string url =
                    KrBase::GetMachineRegistryString(u"Software\\Orvanta\\Leafvane", u"AboutLVReaderURL", 512);
                // An empty registry result falls back to the built-in page, so the answer is not
                // blank when the installation sets no address.
                if (url.empty()) url = kBuiltInReaderUrl;
                answer.vt = VT_BSTR;
                // The string is allocated for the caller, who owns it once the answer is copied to
                // pvar and has to free it with VariantClear.
                answer.bstrVal = SysAllocStringLen(url.data(), static_cast<UINT>(url.size()));
                if (!answer.bstrVal) return E_FAIL;
                break;
            }
            case encprovdetAlgorithm:
                log.Debug("Algorithm requested.");
                answer.vt = VT_BSTR;
                answer.bstrVal = SysAllocString(u"AES-256");
                if (!answer.bstrVal) return E_FAIL;
                break;
            case encprovdetBlockCipher:
                log.Debug("BlockCipher requested.");
                answer.vt = VT_I2;
                answer.iVal = -1;
                break;
            case encprovdetBlockCipherSize:
                log.Debug("BlockCipherSize requested.");
                answer.vt = VT_I4;
                // The block size of AES in bytes, which is 16 for every key length, so it fits the
                // AES-256 answer above.
                answer.lVal = 16;
                break;
            case encprovdetCipherMode:
                log.Debug("CipherMode requested.");
                answer.vt = VT_I4;
                answer.lVal = 1;
                break;
            default:
                log.Error("Unknown request.");
                return E_INVALIDARG;
        }
        // Frees what the caller's VARIANT held, such as an earlier string, before it is
        // overwritten. The VARIANT therefore has to be initialised on entry, since VariantClear
        // acts on its type field.
        VariantClear(pvar);
        *pvar = answer;  // moved: the local one is not cleared
    } catch (...) {
        log.Error("Unexpected exception.");
        return E_FAIL;
    }
    log.Info("Exiting");
    return S_OK;
}

// Makes a session for a document that is about to be protected. The handle is set to -1 first and
// gets the real id only once the session is stored, so a caller that ignores the result still
// holds no usable handle. The argument and owner checks come before AllocateId, so a refused call
// uses up no id.
HRESULT CConnect::NewSession(IUnknown* ParentWindow, LONG* SessionHandle)
{
    AddinLog log(Name("NewSession").c_str());
    log.Info("Entering");
    if (!SessionHandle) {
        log.Error("Null SessionHandle");
        return E_INVALIDARG;
    }
    *SessionHandle = -1;
    HWND window = WindowOf(ParentWindow);
    if (!window) {
        log.Error("Null parent HWND.");
        return E_INVALIDARG;
    }
    // Protect_GetEnabled writes this flag each time Office asks for the button's state, so the
    // answer here is as fresh as the last such query.
    if (!documentIsOurs_) {
        log.Error("Application called NewSession while a different encryption provider owns the document.");
        return E_ABORT;
    }
    const LONG id = AllocateId();
    log.Debug(FormatString("New session id: %d", static_cast<int>(id)));
    std::shared_ptr<DocSession> session;
    // The controller runs inside OpenSession, which turns its exceptions into E_ABORT. The lambda
    // may capture by reference because it is called before OpenSession returns.
    if (HRESULT hr = OpenSession(log, GetManager(), session,
                                 [&](DocSessionController& c) { return c.CreateNewSession(id, window); });
        FAILED(hr))
        return hr;
    Store(id, std::move(session));
    *SessionHandle = id;
    log.Info("Exit.");
    return S_OK;
}

// Opens a session for an already protected document from the header in its encryption data. Both
// outputs are reset as soon as each pointer is known to be good, to no permissions and handle -1,
// and get their real values only after the session is stored. Unlike NewSession it does not look
// at documentIsOurs_.
HRESULT CConnect::Authenticate(IUnknown* ParentWindow, IUnknown* EncryptionData, ULONG* PermissionsMask,
                               LONG* SessionHandle)
{
    AddinLog log(Name("Authenticate").c_str());
    log.Info("Entering");
    if (!PermissionsMask) {
        log.Error("Null PermissionsMask.");
        return E_INVALIDARG;
    }
    *PermissionsMask = 0;
    if (!SessionHandle) {
        log.Error("Null SessionHandle.");
        return E_INVALIDARG;
    }
    *SessionHandle = -1;
    HWND window = WindowOf(ParentWindow);
    if (!window) {
        log.Error("Null parent-HWND.");
        return E_INVALIDARG;
    }
    // May be empty here. The controller receives it as it is and decides what a missing stream
    // means.
    ComPtr<IStream> stream = StreamOf(EncryptionData);
    const LONG id = AllocateId();
    log.Debug(FormatString("New session id: %d", static_cast<int>(id)));
    std::shared_ptr<DocSession> session;
    if (HRESULT hr = OpenSession(
            log, GetManager(), session,
            [&](DocSessionController& c) { return c.CreateSessionFromIStream(id, window, std::move(stream)); });
        FAILED(hr))
        return hr;
    // Read before the session is moved into the map: after the move the local pointer is null.
    const ULONG mask = session->PermissionsMask();
    Store(id, std::move(session));
    *PermissionsMask = mask;
    *SessionHandle = id;
    log.Info("Exit.");
    return S_OK;
}

// Makes a second session from a live one under an id of its own, so each handle has its own map
// entry and ending one leaves the other's entry in place. An invalid source leaves the output
// untouched; it becomes -1 only once the source is found, and stays so if cloning fails.
HRESULT CConnect::CloneSession(LONG SessionHandle, LONG* SessionHandleClone)
{
    AddinLog log(Name("CloneSession").c_str());
    log.Info(FormatString("Session id: %d", static_cast<int>(SessionHandle)));
    if (!SessionHandleClone) {
        log.Error("Null SessionHandleClone.");
        return E_INVALIDARG;
    }
    // The map is asked only for a live handle, and a live handle without a session object is
    // refused in the same way as a dead one.
    std::shared_ptr<DocSession> source = IsLive(SessionHandle) ? Session(SessionHandle) : nullptr;
    if (!source) {
        log.Error("Invalid SessionHandle.");
        return E_INVALIDARG;
    }
    *SessionHandleClone = -1;
    const LONG id = AllocateId();
    log.Debug(FormatString("New session id: %d", static_cast<int>(id)));
    std::shared_ptr<DocSession> clone = source->Clone(id);
    if (!clone) {
        log.Error("pClonedSession is NULL.");
        return E_FAIL;
    }
    Store(id, std::move(clone));
    *SessionHandleClone = id;
    log.Info("Exiting.");
    return S_OK;
}

HRESULT CConnect::EndSession(LONG SessionHandle)
{
    AddinLog log(Name("EndSession").c_str());
    log.Info(FormatString("Session id: %d", static_cast<int>(SessionHandle)));
    // A handle that is not live is reported with E_INVALIDARG instead of being ignored, so Office
    // can tell the call had no effect.
    if (!IsLive(SessionHandle)) {
        log.Error("Invalid session id.");
        return E_INVALIDARG;
    }
    Erase(SessionHandle);
    log.Info("Exiting.");
    return S_OK;
}

// Writes the session's access header into Office's stream and reports its length in bytes. The
// body is not written here but by EncryptStream.
HRESULT CConnect::Save(LONG SessionHandle, IUnknown* EncryptionData, LONG* EncryptionDataSize)
{
    AddinLog log(Name("Save").c_str());
    log.Info(FormatString("Session id: %d", static_cast<int>(SessionHandle)));
    // Stays null while the arguments are good. The chain below stops at the first problem and logs
    // only that one: with both pointers null, only the EncryptionData text appears. Each of these
    // cases returns E_INVALIDARG.
    const char* failure = nullptr;
    // Session and stream are looked up before the checks, which is possible because StreamOf
    // accepts null and the map is asked only for a live handle.
    std::shared_ptr<DocSession> session = IsLive(SessionHandle) ? Session(SessionHandle) : nullptr;
    ComPtr<IStream> stream = StreamOf(EncryptionData);
    if (!EncryptionData) {
        failure = "Null EncryptionData pointer.";
    } else if (!EncryptionDataSize) {
        failure = "Null EncryptionDataSize pointer.";
    } else if (!IsLive(SessionHandle)) {
        failure = "SessionHandle not in id collection.";
    } else if (!session) {
        failure = "SessionHandle not in Session collection.";
    } else if (!stream) {
        failure = "EncryptionData is not an IStream.";
    }
    if (failure) {
        log.Error(failure);
        return E_INVALIDARG;
    }
    // Counted in a local and copied out only on success, so a failed write leaves the caller's
    // size as it was.
    LONG written = 0;
    if (!session->WriteHeader(stream.Get(), written)) {
        log.Error("Session failed writing header to IStream.");
        return E_FAIL;
    }
    *EncryptionDataSize = written;
    log.Info(FormatString("Exiting.  Bytes written: %d.", static_cast<int>(written)));
    return S_OK;
}

namespace {

// The texts of one of the two body calls.
struct BodyTexts {
    // Name of the provider method, turned into the log prefix by Name.
    const char* method;
    // Logged when the handle is not live.
    const char* badHandle;
    // Logged when the writer or reader cannot be created.
    const char* noObject;
    // Logged when the session has no content key, and also when a live handle has no session
    // object.
    const char* noKey;
    // Logged when the writer or reader answers anything but S_OK.
    const char* failed;
};

// Checks the handle and the two streams, makes the body object, hands it the session's content key
// and runs it over the streams (`run` gets the object, the key, the clear and the sealed stream).
template <class Body>
HRESULT RunBody(const BodyTexts& texts, const CLSID& clsid, LONG handle, bool live,
                const std::shared_ptr<DocSession>& session, IUnknown* clearUnk, IUnknown* sealedUnk, bool rewind,
                HRESULT (*run)(Body*, BSTR, IStream*, IStream*))
{
    AddinLog log(Name(texts.method).c_str());
    log.Info(FormatString("Session id: %d", static_cast<int>(handle)));
    // The caller looked up both the live flag and the session before this call, so the session is
    // not to be relied on until this test has passed. Bad handles and streams give E_INVALIDARG;
    // later failures give E_ABORT.
    if (!live) {
        log.Error(texts.badHandle);
        return E_INVALIDARG;
    }
    ComPtr<IStream> clear = StreamOf(clearUnk);
    if (!clear) {
        log.Error("UnencryptedStream must be an IStream.");
        return E_INVALIDARG;
    }
    ComPtr<IStream> sealed = StreamOf(sealedUnk);
    if (!sealed) {
        log.Error("EncryptedStream must be an IStream.");
        return E_INVALIDARG;
    }
    // Only the sealed stream is moved to its start; the clear stream is used from wherever it
    // stands.
    if (rewind) {
        LARGE_INTEGER zero{};
        sealed->Seek(zero, STREAM_SEEK_SET, nullptr);
    }
    // Created before the key is fetched, so a missing writer or reader ends the call while no copy
    // of the key is in memory here.
    ComPtr<Body> body;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&body))) || !body) {
        log.Error(texts.noObject);
        return E_ABORT;
    }
    // A null session yields an empty key and so ends on the same path as a session without one.
    Bstr key = session ? session->ContentKey() : Bstr();
    if (!key.Get()) {
        log.Error(texts.noKey);
        return E_ABORT;
    }
    // The callee gets plain pointers. The key and the smart pointers in this function own them and
    // outlive the call.
    const HRESULT hr = run(body.Get(), key.Get(), clear.Get(), sealed.Get());
    // Done before the result is examined, so the text is overwritten on the failure path as well.
    Wipe(key);
    // Compared with S_OK and not tested with FAILED, so a success code such as S_FALSE also counts
    // as failure. The original code is replaced by E_ABORT.
    if (hr != S_OK) {
        log.Error(texts.failed);
        return E_ABORT;
    }
    log.Info("Exiting.");
    return S_OK;
}

// The key and the clear source have to be set before WriteBody, which pulls the content and puts
// the sealed body into the target. A refused property gives E_FAIL, which RunBody reports as
// E_ABORT.
HRESULT WriteBody(IIBEDocBodyWriter* writer, BSTR key, IStream* clear, IStream* sealed)
{
    if (FAILED(writer->put_ContentKey(key)) || FAILED(writer->put_ContentSource(clear))) return E_FAIL;
    return writer->WriteBody(sealed);
}

// Takes its streams in the same order as WriteBody so that both fit RunBody's function pointer,
// but uses them the other way round: sealed is the source and clear the target.
HRESULT ReadBody(IIBEDocBodyReader* reader, BSTR key, IStream* clear, IStream* sealed)
{
    if (FAILED(reader->put_BodyKey(key)) || FAILED(reader->put_BodySource(sealed))) return E_FAIL;
    return reader->ReadContent(clear);
}

}  // namespace

// The unnamed BSTR is ignored: the body depends only on the session's key and the two streams.
HRESULT CConnect::EncryptStream(LONG SessionHandle, BSTR, IUnknown* UnencryptedStream, IUnknown* EncryptedStream)
{
    static constexpr BodyTexts kTexts{"EncryptStream", "Invalid SessionHandle.",
                                      "Failed to construct IBEDocBodyWriter.", "Session lacks a content key.",
                                      "Writer failed to write body to stream."};
    // The writer reads and writes from the streams' current positions.
    return RunBody<IIBEDocBodyWriter>(kTexts, CLSID_IBEDocBodyWriter, SessionHandle, IsLive(SessionHandle),
                                      Session(SessionHandle), UnencryptedStream, EncryptedStream, false, WriteBody);
}

// Office passes the encrypted stream first here and second in EncryptStream, while RunBody takes
// the clear one first in both cases. The swapped arguments below are therefore intended;
// exchanging them would make the reader write into its own source.
HRESULT CConnect::DecryptStream(LONG SessionHandle, BSTR, IUnknown* EncryptedStream, IUnknown* UnencryptedStream)
{
    static constexpr BodyTexts kTexts{"DecryptStream", "SessionHandle not in id collection.",
                                      "Failed to construct IBEDocBodyReader.", "Session is missing a content key.",
                                      "Reader failed while reading content from stream."};
    // Office may hand the encrypted stream over positioned anywhere: the body starts at its beginning.
    return RunBody<IIBEDocBodyReader>(kTexts, CLSID_IBEDocBodyReader, SessionHandle, IsLive(SessionHandle),
                                      Session(SessionHandle), UnencryptedStream, EncryptedStream, true, ReadBody);
}

// Shows the session editor. S_OK means the session was changed or removed; E_ABORT covers a
// cancel, an error, a missing manager and an editor closed without changes. Remove is true only
// when the user ended the session.
HRESULT CConnect::ShowSettings(LONG SessionHandle, IUnknown* ParentWindow, VARIANT_BOOL, VARIANT_BOOL* Remove)
{
    AddinLog log(Name("ShowSettings").c_str());
    log.Info(FormatString("Session id: %d", static_cast<int>(SessionHandle)));
    if (!Remove) {
        log.Error("NULL Remove");
        return E_INVALIDARG;
    }
    *Remove = VARIANT_FALSE;
    HWND window = WindowOf(ParentWindow);
    if (!window) {
        log.Error("Invalid parent-HWND.");
        return E_INVALIDARG;
    }
    if (!IsLive(SessionHandle)) {
        log.Error("SessionHandle not in id collection.");
        return E_INVALIDARG;
    }
    // This reference keeps the session alive while the editor is open and past the Erase below.
    std::shared_ptr<DocSession> session = Session(SessionHandle);
    if (!session) {
        log.Error("No session object for handle.");
        return E_INVALIDARG;
    }
    ComPtr<IManager> manager = GetManager();
    if (!manager) {
        log.Error("Failed to get KrCOM3Lib::IManager.");
        return E_ABORT;
    }
    // Declared outside the try block because it is read after it. Both handlers return, so the
    // tests below see only a result the editor delivered.
    DocSessionController::EditResult result;
    try {
        result = DocSessionController(manager).ShowSessionEditor(window, *session);
        log.Debug("Session viewed.");
    } catch (const DocSessionController::CancelException&) {
        log.Debug("User cancelled while modifying session.");
        return E_ABORT;
    } catch (const std::exception&) {
        log.Error("Error occurred while modifying session.");
        return E_ABORT;
    }
    // Removal is tested before modification, so a session that was edited and then ended counts as
    // removed.
    if (result.remove) {
        log.Debug("User ended session.");
        Erase(SessionHandle);
        *Remove = VARIANT_TRUE;
        return S_OK;
    }
    // Without a change the answer is E_ABORT, although nothing failed.
    return result.modified ? S_OK : E_ABORT;
}

}  // namespace deskvane

/*
 * Runs three COM commands on a document session: build a new access list, build one from the
 * header in a document's stream, and show or edit the users behind a list. The first two end in
 * HandOverNewList, which registers the KrDocHeader in DocumentSessionTable under the list's id;
 * the editor finds the header again by that id, so it needs a list that was registered before. Bad
 * arguments are answered with E_INVALIDARG. A cancel or failure after those checks returns S_OK,
 * so a caller must look at the out values: a null list, or two false flags, means there is no
 * result.
 */
#include <exception>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "baselib/KrLogging.h"
#include "command_frame.h"
#include "doccom/CViewAccessListDialog.h"
#include "doccom/GlobalTools.h"
#include "doccom/IBEDocAccessList.h"
#include "doccom/KrCOM3Resources.h"
#include "doccom/KrDocHeader.h"
#include "doccom/KrDocHeaderController.h"
#include "doccom/Manager.h"
#include "platform/com_ptr.h"
#include "pluginlib/KrSharedToskLib.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;

constexpr const char* kCreateLogger = "KrCOM3.CManager.CreateOfficeDocumentSession";
constexpr const char* kAuthenticateLogger = "KrCOM3.CManager.AuthenticateOfficeDocumentUser";
constexpr const char* kEditorLogger = "KrCOM3.CManager.ShowOfficeDocumentSessionEditor";

// The out list cleared once its pointer is known, then the window.
HRESULT CheckListOutAndWindow(const krmanager::FileCommandLog& log, LONGLONG parentHwnd, IDispatch** list)
{
    // Tested before anything else, since the clearing below writes through it.
    if (!list) {
        log(KrClassLog::kError, "NULL AccessList output pointer.");
        return E_INVALIDARG;
    }
    *list = nullptr;
    // Comes after the clearing, so a caller refused for its window finds a null list and not an
    // old value.
    if (!CManager::OwnerWindow(parentHwnd)) {
        log(KrClassLog::kError, "NULL ParentHwnd.");
        return E_INVALIDARG;
    }
    return S_OK;
}

// A new access list for `header`, its content key and header text set and the header registered
// under its id; handed over in `out` with the caller's one reference. False, told to the user,
// when no list can be made.
bool HandOverNewList(const KrClassLog& log, HWND owner, const std::shared_ptr<KrDocHeader>& header,
                     const std::u16string& contentKey, const std::u16string& encoding, IDispatch** out)
{
    CIBEDocAccessList* made = nullptr;
    if (FAILED(CIBEDocAccessList::CreateInstance(&made)) || !made) {
        log(KrClassLog::kError, "Failed to create CIBEDocAccessList instance.");
        GlobalTools::ShowUnexpectedError(owner);
        return false;
    }
    // Holds the object from here on, so the early return below releases it and leaves `out` as it
    // was.
    ComPtr<IIBEDocAccessList> list(made);
    LONG id = 0;
    list->get_DocHeaderID(&id);
    // Both texts are set before the list is registered or handed out, so nobody receives one that
    // lacks either. Each Bstr temporary lives to the end of the whole condition and so outlasts
    // the call that reads it.
    if (FAILED(list->put_ContentKey(Bstr(contentKey).Get())) || FAILED(list->put_Encoding(Bstr(encoding).Get()))) {
        log(KrClassLog::kError, "Failed to create CIBEDocAccessList instance.");
        GlobalTools::ShowUnexpectedError(owner);
        return false;
    }
    // Done before the list goes out: an id the caller can pass back already leads to its header.
    DocumentSessionTable::Instance().Register(id, header);
    // QueryInterface takes the reference that goes with `out`, and `list` drops its own on return.
    return SUCCEEDED(list->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(out)));
}

// Whatever else escapes a session method after its input checks is told as unexpected.
template <class Body>
HRESULT Guarded(const char* logger, HWND owner, Body body)
{
    // The body runs inside the try so that no C++ exception crosses the COM boundary; its own
    // HRESULT passes through unchanged.
    try {
        return body();
    } catch (...) {
        // A logger of its own, as the one inside the body is destroyed by the time the exception
        // arrives here.
        const KrClassLog log(logger);
        log(KrClassLog::kError, "Unexpected exception.");
        GlobalTools::ShowUnexpectedError(owner);
        // The same answer the bodies give for a failure they have already shown to the user.
        return S_OK;
    }
}

}  // namespace

// Has KrDocHeaderController build a header with `owner` as its window, then wraps it in a list. If
// the user cancels, for example, the UserException is logged at debug level, no message is shown,
// and the call returns S_OK with a null list.
STDMETHODIMP CManager::CreateOfficeDocumentSession(LONGLONG ParentHwnd, IDispatch** DocAccessListDisp)
{
    const krmanager::FileCommandLog frame(kCreateLogger);
    if (HRESULT hr = CheckListOutAndWindow(frame, ParentHwnd, DocAccessListDisp); FAILED(hr)) return hr;
    const HWND owner = OwnerWindow(ParentHwnd);
    return Guarded(kCreateLogger, owner, [&]() -> HRESULT {
        const KrClassLog log(kCreateLogger);
        std::shared_ptr<ToskLib> library;
        std::shared_ptr<KrStored> store;
        if (!PrepareSessionCommand(kCreateLogger, owner, library, store)) return S_OK;
        std::shared_ptr<KrDocHeader> header;
        // Handlers are tried in order, so the controller's own exceptions stand ahead of
        // std::exception. What derives from none of these goes on to Guarded.
        try {
            header = KrDocHeaderController().CreateDocHeader(owner, library, store);
        } catch (const KrDocHeaderController::UserException&) {
            log(KrClassLog::kDebug, "User canceled creation of KrDocHeader.");
            return S_OK;
        } catch (const KrDocHeaderController::GeneralException&) {
            log(KrClassLog::kError, "General error in CreateDocHeader.");
            GlobalTools::ShowGeneralError(owner);
            return S_OK;
        } catch (const std::exception&) {
            log(KrClassLog::kError, "Unexpected error in CreateDocHeader.");
            GlobalTools::ShowUnexpectedError(owner);
            return S_OK;
        }
        // Must come before the hand-over, whose arguments already dereference the header.
        if (!header) {
            log(KrClassLog::kError, "Failed to create a KrDocHeader.");
            GlobalTools::ShowUnexpectedError(owner);
            return S_OK;
        }
        HandOverNewList(log, owner, header, header->ContentKey(), header->HeaderXml(), DocAccessListDisp);
        return S_OK;
    });
}

// Reads the header from the caller's stream, passes its Ablocks to KrDocHeaderController, and
// makes a list from the header and content key that come back.
STDMETHODIMP CManager::AuthenticateOfficeDocumentUser(LONGLONG ParentHwnd, IUnknown* StreamUnk,
                                                      IDispatch** DocAccessListDisp)
{
    const krmanager::FileCommandLog frame(kAuthenticateLogger);
    if (HRESULT hr = CheckListOutAndWindow(frame, ParentHwnd, DocAccessListDisp); FAILED(hr)) return hr;
    const HWND owner = OwnerWindow(ParentHwnd);
    ComPtr<IStream> stream;
    // A null pointer, an object without IStream and an empty result all end here; the null test
    // runs first, so nothing is called through a null StreamUnk. Unlike the other argument errors,
    // this one is also shown to the user, as the window is already known to be good.
    if (!StreamUnk || FAILED(StreamUnk->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream.GetAddressOf()))) ||
        !stream) {
        frame(KrClassLog::kError, "NULL StreamUnk.");
        GlobalTools::ShowUnexpectedError(owner);
        return E_INVALIDARG;
    }
    return Guarded(kAuthenticateLogger, owner, [&]() -> HRESULT {
        const KrClassLog log(kAuthenticateLogger);
        std::shared_ptr<ToskLib> library;
        std::shared_ptr<KrStored> store;
        if (!PrepareSessionCommand(kAuthenticateLogger, owner, library, store)) return S_OK;

        KrDocHeaderReader reader;
        try {
            reader.ReadHeaderFromStream(stream.Get());
        } catch (const KrDocHeaderReader::MalformedHeaderException&) {
            log(KrClassLog::kError, "Invalid document header.");
            GlobalTools::ShowInvalidDocumentHeaderError(owner);
            return S_OK;
        } catch (const std::exception&) {
            log(KrClassLog::kError, "Unexpected error reading document header.");
            GlobalTools::ShowUnexpectedError(owner);
            return S_OK;
        }
        std::list<std::shared_ptr<KrDocAblock>> ablocks = reader.Ablocks();
        // A header can be read without error and still hold no entry; with nothing to unlock it
        // by, it is told as an invalid header.
        if (ablocks.empty()) {
            log(KrClassLog::kError, "No items in document header.");
            GlobalTools::ShowInvalidDocumentHeaderError(owner);
            return S_OK;
        }
        // Kept in a local because it is needed twice: by the controller and again for the list.
        const std::u16string headerXml = reader.HeaderXml();
        std::pair<std::shared_ptr<KrDocHeader>, std::u16string> unlocked;
        try {
            // `ablocks` is moved from here and must not be read afterwards.
            unlocked = KrDocHeaderController().CreateDocHeaderFromAblocks(owner, library, store, std::move(ablocks),
                                                                          headerXml);
        } catch (const KrDocHeaderController::UserException&) {
            log(KrClassLog::kDebug, "CreateDocHeaderFromAblocks was cancelled.");
            return S_OK;
        } catch (const KrDocHeaderController::MalformedHeaderException&) {
            // A header the reader accepted can still be refused at this later stage; the user sees
            // the same message as for one that could not be read.
            log(KrClassLog::kError, "CreateDocHeaderFromAblocks returned malformed header.");
            GlobalTools::ShowInvalidDocumentHeaderError(owner);
            return S_OK;
        } catch (const std::exception&) {
            log(KrClassLog::kError, "CreateDocHeaderFromAblocks returned error.");
            GlobalTools::ShowUnexpectedError(owner);
            return S_OK;
        }
        if (!unlocked.first) {
            log(KrClassLog::kError, "pNewHeader is NULL.");
            GlobalTools::ShowUnexpectedError(owner);
            return S_OK;
        }
        // The key is the second half of the pair and the header text is the one read from the
        // stream, whereas CreateOfficeDocumentSession takes both from the new header.
        HandOverNewList(log, owner, unlocked.first, unlocked.second, headerXml, DocAccessListDisp);
        return S_OK;
    });
}

// Answers through two flags that are never both true: Remove when the controller reports a
// removal, Modified when an edited header was put into the list.
STDMETHODIMP CManager::ShowOfficeDocumentSessionEditor(LONGLONG ParentHwnd, IDispatch* DocAccessListDisp,
                                                       VARIANT_BOOL* Remove, VARIANT_BOOL* Modified)
{
    const krmanager::FileCommandLog frame(kEditorLogger, "Leaving");
    // Each flag is cleared as soon as its own pointer is known, so a call refused for a null
    // Modified still leaves Remove false.
    if (!Remove) {
        frame(KrClassLog::kError, "NULL Remove");
        return E_INVALIDARG;
    }
    *Remove = VARIANT_FALSE;
    if (!Modified) {
        frame(KrClassLog::kError, "NULL Modified");
        return E_INVALIDARG;
    }
    *Modified = VARIANT_FALSE;
    if (!OwnerWindow(ParentHwnd)) {
        frame(KrClassLog::kError, "NULL ParentHwnd.");
        return E_INVALIDARG;
    }
    ComPtr<IIBEDocAccessList> list;
    if (!DocAccessListDisp ||
        FAILED(
            DocAccessListDisp->QueryInterface(IID_IIBEDocAccessList, reinterpret_cast<void**>(list.GetAddressOf()))) ||
        !list) {
        frame(KrClassLog::kError, "NULL AccessList");
        return E_INVALIDARG;
    }
    LONG id = -1;
    std::shared_ptr<KrDocHeader> header;
    // An unreadable id and an id without a header both leave `header` null and meet the same
    // refusal below. `id` is used again after an edit.
    if (SUCCEEDED(list->get_DocHeaderID(&id))) header = DocumentSessionTable::Instance().Lookup(id);
    if (!header) {
        frame(KrClassLog::kError, "DocHeader is null.");
        return E_INVALIDARG;
    }
    const HWND owner = OwnerWindow(ParentHwnd);
    return Guarded(kEditorLogger, owner, [&]() -> HRESULT {
        const KrClassLog log(kEditorLogger);
        std::shared_ptr<ToskLib> library;
        std::shared_ptr<KrStored> store;
        if (!PrepareSessionCommand(kEditorLogger, owner, library, store)) return S_OK;

        // Only the document's owner may change who opens it or take its protection off; a reader
        // installation or another user only sees the list.
        const bool isOwner =
            header->CurrentItem() && DocUserTypeFromRights(header->CurrentItem()->Rights()) == dutOwner;
        // A header without a current item counts as not owned, and an owner on a reader-only
        // installation lands here too. Both flags stay false whatever the dialog returns.
        if (IsLeafvaneReaderOnlyInstalled() || !isOwner) {
            // Held in a local so that both iterators below come from one list.
            const std::list<DocUserPair> users = header->GetUserList().first;
            CViewAccessListDialog dialog(std::u16string(),
                                         std::vector<CViewAccessListDialog::UserEntry>(users.begin(), users.end()));
            dialog.SetCustomCaption(GlobalTools::LoadResourceString(IDS_ACCESS_LIST_CAPTION));
            dialog.DoModal(owner);
            log(KrClassLog::kDebug, "User canceled edit of KrDocHeader.");
            return S_OK;
        }

        std::pair<bool, std::shared_ptr<KrDocHeader>> edited;
        try {
            edited = KrDocHeaderController().EditDocHeader(owner, library, store, header);
        } catch (const KrDocHeaderController::UserException&) {
            log(KrClassLog::kDebug, "User canceled mod of KrDocHeader.");
            return S_OK;
        } catch (const KrDocHeaderController::GeneralException&) {
            log(KrClassLog::kError, "General error in EditDocHeader.");
            GlobalTools::ShowGeneralError(owner);
            return S_OK;
        } catch (const std::exception&) {
            log(KrClassLog::kError, "Unexpected error in EditDocHeader.");
            GlobalTools::ShowUnexpectedError(owner);
            return S_OK;
        }
        // Removal is looked at first and ends the command: the list and the table keep the header
        // they had.
        if (edited.first) {
            *Remove = VARIANT_TRUE;
            return S_OK;
        }
        // No removal and no new header means the user left the editor without a change.
        if (!edited.second) {
            log(KrClassLog::kDebug, "User canceled edit of KrDocHeader.");
            return S_OK;
        }
        // Written into the list object the caller already holds, so no new list is handed out.
        if (FAILED(list->put_ContentKey(Bstr(edited.second->ContentKey()).Get())) ||
            FAILED(list->put_Encoding(Bstr(edited.second->HeaderXml()).Get()))) {
            log(KrClassLog::kError, "Unexpected error in EditDocHeader.");
            GlobalTools::ShowUnexpectedError(owner);
            return S_OK;
        }
        // Reached only once both texts are set. The list keeps its id, so the edited header goes
        // under the same one, and Modified is set last.
        DocumentSessionTable::Instance().Register(id, edited.second);
        *Modified = VARIANT_TRUE;
        return S_OK;
    });
}

// One Office document as the encryption provider sees it, tied to the document's access list in
// the document server, and the controller that obtains access lists from the server's manager.
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

#include "doccom/IBEDocAccessList.h"
#include "doccom/Manager.h"
#include "platform/com_bstr.h"
#include "platform/com_ptr.h"
#include "platform/com_stream.h"

namespace deskvane {

// Office's permission bits of the user types.
inline constexpr ULONG kOwnerPermissions = 127;
inline constexpr ULONG kEditorPermissions = 15;
inline constexpr ULONG kViewerPermissions = 1;

class DocSession {
public:
    // `list` may be null (a session that holds no list).
    DocSession(LONG id, platform::com::ComPtr<IIBEDocAccessList> list) : id_(id), list_(std::move(list)) {}

    LONG Id() const { return id_; }
    // The list with a new reference, or null.
    platform::com::ComPtr<IIBEDocAccessList> GetAccessList() const { return list_; }
    // 127 for the owner, 15 for an editor, 1 for anyone else and for a session without list.
    ULONG PermissionsMask() const;
    // A copy of the list's content key (Base64 text), null without list or key.
    platform::com::Bstr ContentKey() const;
    // The encryption data at the stream's position: a 32-bit little-endian byte count, then the
    // list's access header as UTF-16LE with its terminating zero. False (and 0 written) without a
    // list, for a null or empty header, or when the stream fails; `written` holds the bytes the
    // stream advanced by.
    bool WriteHeader(IStream* stream, LONG& written) const;
    // A session under `newId` holding the list's Clone; empty when the clone fails. A session
    // without list clones into one without list.
    std::shared_ptr<DocSession> Clone(LONG newId) const;

private:
    LONG id_;
    platform::com::ComPtr<IIBEDocAccessList> list_;
};

// Obtains access lists through the manager for one provider call.
class DocSessionController {
public:
    class AnyException : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    // A manager call failed, or the editor was asked for a session without list.
    class UnexpectedException : public AnyException {
    public:
        using AnyException::AnyException;
    };
    // The manager succeeded with no list: the user cancelled its dialog.
    class CancelException : public AnyException {
    public:
        using AnyException::AnyException;
    };

    explicit DocSessionController(platform::com::ComPtr<IManager> manager) : manager_(std::move(manager)) {}

    // A new list for a document that is being protected.
    std::shared_ptr<DocSession> CreateNewSession(LONG id, HWND window);
    // The list of a protected document, unlocked from its encryption data (may be null).
    std::shared_ptr<DocSession> CreateSessionFromIStream(LONG id, HWND window, platform::com::ComPtr<IStream> stream);
    struct EditResult {
        bool remove = false;
        bool modified = false;
    };
    // The access-list editor over the session's list, which it changes in place.
    EditResult ShowSessionEditor(HWND window, const DocSession& session);

private:
    std::shared_ptr<DocSession> SessionFrom(LONG id, HRESULT hr, IDispatch* result, const char* logger,
                                            const char* failure);

    platform::com::ComPtr<IManager> manager_;
};

// A window handle as the manager takes it: the 32-bit handle sign-extended.
LONGLONG WindowArgument(HWND window);

}  // namespace deskvane

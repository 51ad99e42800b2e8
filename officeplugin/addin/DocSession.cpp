// Document sessions and the controller that obtains their access lists from the manager.
#include "officeplugin/DocSession.h"

#include <cstdint>
#include <string>

#include "addin/AddinLog.h"

namespace deskvane {

using platform::com::Bstr;
using platform::com::ComPtr;

// Wraps a document's access list in a session and obtains such lists from the manager. A session
// derives permissions, the content key and the header written into a document from its list;
// without a list it grants viewer rights and writes no header. The controller's two creating
// methods pass the manager's answer to SessionFrom, which returns a session or throws, keeping
// failure apart from cancellation.
LONGLONG WindowArgument(HWND window)
{
    // Keeps the low 32 bits of the handle and extends their sign: 0xFFFF0010 becomes -65520, while
    // 0x000A0B2C stays 658220.
    return static_cast<LONGLONG>(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(window)));
}

// Falls back to the viewer's rights whenever the list is missing, cannot tell the type or reports
// one not named here, so an error never widens access.
ULONG DocSession::PermissionsMask() const
{
    if (!list_) return kViewerPermissions;
    LONG type = 0;
    if (FAILED(list_->get_UserType(&type))) return kViewerPermissions;
    switch (type) {
        case 1:  // owner
            return kOwnerPermissions;
        case 3:  // editor
            return kEditorPermissions;
        default:
            return kViewerPermissions;
    }
}

Bstr DocSession::ContentKey() const
{
    Bstr key;
    if (list_ && FAILED(list_->get_ContentKey(&key))) key.Reset();
    return key;
}

// Writes a 32-bit byte count, the text as UTF-16 and a two-byte terminator. For "ab" the count is
// (2 + 1) * 2 = 6 and written becomes 4 + 6 = 10. On failure written stays 0, though part of the
// data may already be in the stream.
bool DocSession::WriteHeader(IStream* stream, LONG& written) const
{
    written = 0;
    if (!stream || !list_) return false;
    LARGE_INTEGER zero{};
    ULARGE_INTEGER start{};
    // Moving by zero from the current position only reports where the stream stands.
    if (FAILED(stream->Seek(zero, STREAM_SEEK_CUR, &start))) return false;
    Bstr header;
    if (FAILED(list_->get_Encoding(&header)) || !header.Get()) return false;
    // An empty header names nobody: a document saved with it could never be opened again.
    if (header.Length() == 0) return false;
    const std::u16string_view text = header.View();
    const std::uint64_t bytes = (static_cast<std::uint64_t>(text.size()) + 1) * 2;
    if (bytes > UINT32_MAX) return false;
    const auto count = static_cast<std::uint32_t>(bytes);
    std::string data;
    data.reserve(4 + count);
    // Bytes go out lowest first, whatever the machine's own order: 6 is stored as 06 00 00 00.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
    for (char16_t c : text) {
        data.push_back(static_cast<char>(c & 0xFF));
        data.push_back(static_cast<char>(c >> 8));
    }
    data.append(2, '\0');
    ULONG done = 0;
    if (FAILED(stream->Write(data.data(), static_cast<ULONG>(data.size()), &done)) || done != data.size()) return false;
    ULARGE_INTEGER end{};
    if (FAILED(stream->Seek(zero, STREAM_SEEK_CUR, &end)) || end.QuadPart < start.QuadPart) return false;
    written = static_cast<LONG>(end.QuadPart - start.QuadPart);
    return true;
}

// A session without a list yields another one without a list; a null result means that copying an
// existing list failed.
std::shared_ptr<DocSession> DocSession::Clone(LONG newId) const
{
    if (!list_) return std::make_shared<DocSession>(newId, nullptr);
    ComPtr<IDispatch> copy;
    if (FAILED(list_->Clone(&copy)) || !copy) return nullptr;
    ComPtr<IIBEDocAccessList> list;
    if (FAILED(copy->QueryInterface(IID_PPV_ARGS(&list))) || !list) return nullptr;
    return std::make_shared<DocSession>(newId, std::move(list));
}

std::shared_ptr<DocSession> DocSessionController::SessionFrom(LONG id, HRESULT hr, IDispatch* result,
                                                              const char* logger, const char* failure)
{
    AddinLog log(logger);
    if (FAILED(hr)) {
        log.Error(failure);
        throw UnexpectedException(failure);
    }
    ComPtr<IIBEDocAccessList> list;
    if (result) result->QueryInterface(IID_PPV_ARGS(&list));
    if (!list) {
        log.Debug("pAccessList is NULL.");
        // The call succeeded but brought no list, which is treated as the user cancelling and so
        // gets its own exception type.
        throw CancelException("pAccessList is NULL.");
    }
    log.Info("Exiting");
    return std::make_shared<DocSession>(id, std::move(list));
}

std::shared_ptr<DocSession> DocSessionController::CreateNewSession(LONG id, HWND window)
{
    static constexpr const char* kLogger = "DeskvaneDocs.DocSessionController.CreateNewSession";
    AddinLog(kLogger).Info("Entering");
    ComPtr<IDispatch> result;
    // Kept as a separate statement: inside the argument list below, result.Get() might be
    // evaluated before the call had filled it.
    const HRESULT hr = manager_->CreateOfficeDocumentSession(WindowArgument(window), &result);
    return SessionFrom(id, hr, result.Get(), kLogger, "IManager::CreateOfficeDocumentSession failed");
}

std::shared_ptr<DocSession> DocSessionController::CreateSessionFromIStream(LONG id, HWND window, ComPtr<IStream> stream)
{
    static constexpr const char* kLogger = "DeskvaneDocs.DocSessionController.CreateSessionFromIStream";
    AddinLog(kLogger).Info("Entering");
    ComPtr<IDispatch> result;
    const HRESULT hr = manager_->AuthenticateOfficeDocumentUser(WindowArgument(window), stream.Get(), &result);
    stream.Reset();
    return SessionFrom(id, hr, result.Get(), kLogger, "IManager::AuthenticateOfficeDocumentUser failed");
}

DocSessionController::EditResult DocSessionController::ShowSessionEditor(HWND window, const DocSession& session)
{
    AddinLog log("DeskvaneDocs.DocSessionController.ShowSessionEditor");
    log.Info("Entering");
    ComPtr<IIBEDocAccessList> list = session.GetAccessList();
    if (!list) {
        log.Error("AccessList is null");
        throw UnexpectedException("AccessList is null");
    }
    // Both start as false, so a flag the manager leaves untouched reports no removal and no
    // change.
    VARIANT_BOOL remove = VARIANT_FALSE;
    VARIANT_BOOL modified = VARIANT_FALSE;
    if (FAILED(manager_->ShowOfficeDocumentSessionEditor(WindowArgument(window), list.Get(), &remove, &modified))) {
        log.Error("Error result from ShowAccessListEditor.");
        throw UnexpectedException("Error result from ShowAccessListEditor.");
    }
    log.Info("Exiting");
    return {remove == VARIANT_TRUE, modified == VARIANT_TRUE};
}

}  // namespace deskvane

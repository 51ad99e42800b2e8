// The frame the file commands share: their entry and exit lines and their argument checks.
#pragma once

#include <new>
#include <string>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/Manager.h"

namespace krmanager {

// A command that ends in the access-list dialog answers as the dialog ended: done with IDOK (the
// file is written), cancelled with IDCANCEL, a told failure otherwise.
inline HRESULT OutcomeOfDialog(INT_PTR ended)
{
    return ended == IDOK ? S_OK : ended == IDCANCEL ? KR_E_COMMAND_CANCELLED : E_FAIL;
}

// Logs "Entering" when made and the exit text when it goes, both at information level, on the
// command's logger.
class FileCommandLog {
public:
    explicit FileCommandLog(const char* logger, const char* exitText = "Exiting") : log_(logger), exit_(exitText)
    {
        log_(KrClassLog::kInfo, "Entering");
    }
    ~FileCommandLog() { log_(KrClassLog::kInfo, exit_); }
    FileCommandLog(const FileCommandLog&) = delete;
    FileCommandLog& operator=(const FileCommandLog&) = delete;

    void operator()(KrClassLog::Level level, const std::string& text) const { log_(level, text); }

    // The window (the low 32 bits of ParentHwnd) and the path copied from the BSTR (null counts
    // as empty): E_INVALIDARG, logged, for a zero window or an empty path; E_OUTOFMEMORY when the
    // path cannot be copied.
    HRESULT CheckArguments(LONGLONG parentHwnd, BSTR sourcePath, HWND& owner, std::u16string& path) const
    {
        log_(KrClassLog::kDebug, "Checking ParentHwnd");
        owner = CManager::OwnerWindow(parentHwnd);
        if (!owner) {
            log_(KrClassLog::kError, "NULL ParentHwnd.");
            return E_INVALIDARG;
        }
        log_(KrClassLog::kDebug, "ParentHwnd OK");
        log_(KrClassLog::kDebug, "Checking SourcePath");
        try {
            path = KrBase::WStringFromBSTR(sourcePath);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (path.empty()) {
            log_(KrClassLog::kError, "Empty SourcePath");
            return E_INVALIDARG;
        }
        log_(KrClassLog::kDebug, "SourcePath is: " + KrBase::UTF8StringFromW(path));
        return S_OK;
    }

private:
    KrClassLog log_;
    const char* exit_;
};

// The protected source decrypted behind the wait dialog into a fresh temporary file, which goes
// on `clearList` at once so that it is wiped whatever follows. False when nothing came out: a
// cancel ends in silence, the worker's own failures were told by it, anything else is told here.
bool ExtractToClearTemporary(HWND owner, const std::u16string& source, const KrClassLog& log,
                             KrBase::TempFileList& clearList, std::u16string& temporary, ExtractWPXResult& result);

}  // namespace krmanager

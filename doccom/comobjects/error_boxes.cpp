// The message boxes that name a file or an identity that cannot be used.
#include <utility>
#include <vector>

#include "baselib/KrBase.h"
#include "doccom/GlobalTools.h"
#include "doccom/KrCOM3Resources.h"

namespace {

// The text with every placeholder replaced by its value in one pass over the text: a value is
// never scanned again, so a path holding "%o" or "%s" is shown as it is.
std::u16string FillPlaceholders(const std::u16string& text,
                                const std::vector<std::pair<std::u16string, std::u16string>>& values)
{
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        for (const auto& [placeholder, value] : values) {
            if (!placeholder.empty() && text.compare(i, placeholder.size(), placeholder) == 0) {
                out += value;
                i += placeholder.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

void ShowBox(HWND owner, UINT textId, UINT titleId, UINT icon,
             const std::vector<std::pair<std::u16string, std::u16string>>& values)
{
    const std::u16string text = FillPlaceholders(GlobalTools::LoadResourceString(textId), values);
    const std::u16string title = GlobalTools::LoadResourceString(titleId);
    MessageBoxW(owner, text.c_str(), title.c_str(), MB_OK | icon);
}

}  // namespace

namespace GlobalTools {

bool FileGone(const std::u16string& path)
{
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void ShowFileGoneError(HWND owner, const std::u16string& path)
{
    ShowBox(owner, IDS_FILE_GONE, IDS_FILE_GONE_TITLE, MB_ICONERROR, {{u"%s", path}});
}

void ShowInvalidLeafvaneError(HWND owner, const std::u16string& path)
{
    // A file that went while it was read is not a damaged one.
    if (FileGone(path)) return ShowFileGoneError(owner, path);
    ShowBox(owner, IDS_INVALID_LEAFVANE, IDS_INVALID_LEAFVANE_TITLE, MB_ICONERROR, {{u"%s", path}});
}

void ShowFileTooLargeError(HWND owner, const std::u16string& path)
{
    ShowBox(owner, IDS_FILE_TOO_LARGE, IDS_FILE_TOO_LARGE_TITLE, MB_ICONERROR, {{u"%s", path}});
}

void ShowReadOnlyFileError(HWND owner, const std::u16string& path)
{
    ShowBox(owner, IDS_READ_ONLY_FILE, IDS_READ_ONLY_FILE_TITLE, MB_ICONERROR, {{u"%s", path}});
}

void ShowLockedFileError(HWND owner, const std::u16string& operation, const std::u16string& path)
{
    ShowBox(owner, IDS_LOCKED_FILE, IDS_LOCKED_FILE_TITLE, MB_ICONERROR, {{u"%s", path}, {u"%o", operation}});
}

void ShowDocumentGuardError(HWND owner, const std::u16string& operation, const std::u16string& path, DWORD error)
{
    switch (error) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return ShowLockedFileError(owner, operation, path);
        case ERROR_WRITE_PROTECT:
            return ShowBox(owner, IDS_READ_ONLY_FILE_SYSTEM, IDS_READ_ONLY_FILE_TITLE, MB_ICONERROR,
                           {{u"%s", path}, {u"%o", operation}});
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ShowFileGoneError(owner, path);
        case ERROR_ACCESS_DENIED:
            if (KrBase::IsFileReadOnly(path))
                return ShowBox(owner, IDS_READ_ONLY_OPERATION, IDS_READ_ONLY_FILE_TITLE, MB_ICONERROR,
                               {{u"%s", path}, {u"%o", operation}});
            return ShowBox(owner, IDS_MODIFY_ACCESS_DENIED, IDS_MODIFY_ACCESS_DENIED_TITLE, MB_ICONERROR,
                           {{u"%s", path}});
        default:
            return ShowFileUnwritableError(owner, path, KrBase::SystemErrorMessage(error));
    }
}

void ShowFileInUseError(HWND owner, const std::u16string& path)
{
    ShowBox(owner, IDS_FILE_IN_USE, IDS_FILE_IN_USE_TITLE, MB_ICONERROR, {{u"%s", path}});
}

void ShowEditNotSavedError(HWND owner, const std::u16string& path)
{
    ShowBox(owner, IDS_EDIT_NOT_SAVED, IDS_EDIT_NOT_SAVED_TITLE, MB_ICONERROR, {{u"%s", path}});
}

void ShowClearSourceRemains(HWND owner, const std::u16string& source, const std::u16string& linkedTo)
{
    if (linkedTo.empty()) {
        ShowBox(owner, IDS_SOURCE_HAS_OTHER_NAMES, IDS_SOURCE_NOT_REMOVED_TITLE, MB_ICONWARNING, {{u"%s", source}});
    } else {
        ShowBox(owner, IDS_SOURCE_IS_LINK, IDS_SOURCE_NOT_REMOVED_TITLE, MB_ICONWARNING,
                {{u"%s", source}, {u"%t", linkedTo}});
    }
}

bool ResolveNamedDocument(HWND owner, const std::u16string& path, std::u16string& document)
{
    if (KrBase::ResolveNamedPath(path, document) != KrBase::NamedPath::kBrokenLink) return true;
    ShowBox(owner, IDS_BROKEN_LINK, IDS_BROKEN_LINK_TITLE, MB_ICONERROR, {{u"%s", path}, {u"%t", document}});
    return false;
}

void ShowCannotChangeDefaultIdentityWarning(HWND owner, const std::u16string& address, bool removing)
{
    ShowBox(owner, IDS_CANNOT_CHANGE_DEFAULT,
            removing ? IDS_CANNOT_REMOVE_DEFAULT_TITLE : IDS_CANNOT_EDIT_DEFAULT_TITLE, MB_ICONWARNING,
            {{u"%s", address}});
}

void ShowCannotChangeCurrentIdentityWarning(HWND owner, const std::u16string& address, bool removing)
{
    ShowBox(owner, IDS_CANNOT_CHANGE_CURRENT,
            removing ? IDS_CANNOT_REMOVE_CURRENT_TITLE : IDS_CANNOT_EDIT_CURRENT_TITLE, MB_ICONWARNING,
            {{u"%s", address}});
}

}  // namespace GlobalTools

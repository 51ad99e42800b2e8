// KrContextMenuImpl: the file manager's context menu for the suite's files and the icon of PDF
// containers. The shim loads the library by name and forwards every call of the shell's
// context-menu and icon interfaces to the export of the same name with the prefix "fn". The
// selection lives in the library between the calls (one context menu at a time per process).
#pragma once

#include "platform/shell_ext.h"

namespace shell {

using FnInitialize = HRESULT (*)(LPCITEMIDLIST folder, IDataObject* data, HKEY progIdKey);
using FnQueryContextMenu = HRESULT (*)(HMENU menu, UINT index, UINT firstId, UINT lastId, UINT flags);
using FnGetCommandString = HRESULT (*)(UINT_PTR command, UINT type, UINT* reserved, LPSTR buffer, UINT size);
using FnInvokeCommand = HRESULT (*)(CMINVOKECOMMANDINFO* info);
using FnHandleMenuMsg = HRESULT (*)(UINT message, WPARAM wParam, LPARAM lParam);
using FnHandleMenuMsg2 = HRESULT (*)(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
using FnGetIconLocation = HRESULT (*)(UINT flags, LPWSTR iconFile, UINT size, int* index, UINT* outFlags, LPCWSTR path);

// The selection kinds the library tells apart.
enum SelectionKind {
    kOtherFile = 0,
    kOffice2007Document = 1,
    kProtectedFile = 2,
    kContainerWithoutApplication = 3,
    kContainerOfPdf = 4,
    kContainerOfDoc = 5,
    kContainerOfXls = 6,
    kContainerOfPpt = 7,
    kEncryptedOfficeDocument = 8,
    kLinkOrFolder = 9,
    kNoSelection = 10,
};

}  // namespace shell

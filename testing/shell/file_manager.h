// The file manager as the suite's shell extensions meet it: it finds them by their registration,
// hands a context-menu handler the selection as a data object and fills a menu from a command-id
// range of its choice, asks the file type's icon handler for a file's icon once it has loaded the
// file, asks the overlay handlers whether they mark a file, and offers a launch request to the
// shell-execute hooks before it would run it itself.
#pragma once

#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/com_object.h"
#include "platform/com_persist.h"
#include "platform/com_ptr.h"
#include "platform/shell.h"
#include "platform/shell_ext.h"
#include "platform/ui.h"

namespace shellhost {

// A selection handed over as CF_HDROP, the one format the file manager offers for files.
platform::com::ComPtr<IDataObject> SelectionOf(std::vector<std::u16string> paths);

class FileManager {
public:
    FileManager();
    ~FileManager();
    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    // A right-click on the selection: every handler under "*\shellex\ContextMenuHandlers" is
    // created, initialised with the selection and given the menu from firstId up to lastId. The
    // answer is the last handler's; handlers that fail to initialise are dropped.
    HRESULT RightClick(const std::vector<std::u16string>& selection, UINT firstId, UINT lastId);
    HMENU menu() const { return menu_; }
    // Chooses the entry at this offset from the first id, as the file manager does once the user
    // picks it (the handler that added it answers).
    HRESULT Choose(UINT offset);

    // The icon of a file from the icon handler of its type ("<ProgID>\Shellex\IconHandler"),
    // after loading the file into it. E_NOINTERFACE when the type has no handler.
    struct Icon {
        std::u16string file;
        int index = 0;
        UINT flags = 0;
    };
    HRESULT IconOf(const std::u16string& path, Icon& icon);

    // The answers of every registered overlay handler (ShellIconOverlayIdentifiers) for a file.
    std::vector<HRESULT> OverlaysOf(const char16_t* path);

    // Offers the request to every registered shell-execute hook in turn; S_OK from the first that
    // takes it, S_FALSE when none does.
    HRESULT Execute(SHELLEXECUTEINFOW& request);

private:
    HMENU menu_ = nullptr;
    std::vector<platform::com::ComPtr<IContextMenu>> handlers_;
    UINT firstId_ = 0;
};

}  // namespace shellhost

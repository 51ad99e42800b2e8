// Which processes have a file open, as the system's list of a file's users tells it (the restart
// manager's list on the platform the suite was designed for).
#pragma once

#include <string>
#include <vector>

#include "platform/kernel.h"

namespace platform {

// A process that has a file open, as the system's list of a file's users tells it.
struct FileHolder {
    DWORD processId = 0;
    std::u16string program;                 // its program's file name, without the folder
    std::vector<std::u16string> arguments;  // its command line, the program first
    std::u16string openedAs;                // the full path under which it has the file open
    bool stopped = false;                   // stopped (Ctrl-Z, SIGSTOP, a debugger), not running
};
// The other processes of this user that have the file `path` leads to open (by any of its names),
// each once; empty when there are none, or none that can be looked at.
std::vector<FileHolder> ProcessesHoldingFile(const std::u16string& path);

}  // namespace platform

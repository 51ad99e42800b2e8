// A running launcher whose window never answers, for the mail-link hook's tests: in the platform
// root given it makes the launcher's window and says so in the ready file; then the thread of the
// window never looks at its messages again, as a hung program's does, while the session's
// look-ups are still answered.
//   shell_mailhook_hung_launcher <platform root> <ready file>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "outlookexpress/OELaunchParameters.h"
#include "platform/ui.h"

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    ::setenv("KR_PLATFORM_ROOT", argv[1], 1);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &DefWindowProcW;
    wc.lpszClassName = outlookexpress::kLauncherClass;
    if (!RegisterClassExW(&wc)) return 1;
    if (!CreateWindowExW(0, outlookexpress::kLauncherClass, outlookexpress::kLauncherTitle, 0, 0, 0, 0, 0, nullptr,
                         nullptr, nullptr, nullptr))
        return 1;
    const std::string ready = argv[2];
    std::ofstream(ready + ".part") << "ready";
    if (std::rename((ready + ".part").c_str(), ready.c_str()) != 0) return 1;
    for (;;) ::pause();
}

// KrOEPlugin: started in place of Outlook Express.
#include "KrHook.h"
#include "OELauncher.h"
#include "platform/kernel.h"

int main()
{
    // The hook library is linked by import: it gets its entry calls as the system's loader gives them.
    platform::AttachLinkedLibrary(reinterpret_cast<const void*>(&HookOEWindow));
    outlookexpress::HookFunctions hooks{&InitializeKrHookSharedMemory, &HookOEWindow, &DeleteHook};
    return outlookexpress::RunLauncher(GetModuleHandleW(nullptr), GetCommandLineW(), hooks);
}

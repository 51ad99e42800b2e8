// The launcher's hand-over, as any local process may send it: the waiting parameters are the
// whole code units sent up to the first NUL when they fit the buffer and nothing otherwise, and a
// text taken as Outlook Express's argument is one mail link or message file without quotes or
// control characters. The same bytes as a command line: the parameters are a tail of it.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "OELauncher.h"
#include "outlookexpress/OELaunchParameters.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Registered messages live below the platform root: a folder of the run's own.
    char folder[] = "/tmp/kr-fuzz-oe-XXXXXX";
    if (mkdtemp(folder)) setenv("KR_PLATFORM_ROOT", folder, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static outlookexpress::OELauncher launcher(nullptr, 1, {});
    COPYDATASTRUCT cds{outlookexpress::kOELaunchDataGuard, static_cast<DWORD>(size), const_cast<std::uint8_t*>(data)};
    if (!launcher.OnCopyData(outlookexpress::kOELaunchGuard, &cds)) __builtin_trap();
    std::u16string input(size / 2, u'\0');
    if (!input.empty()) std::memcpy(input.data(), data, input.size() * 2);
    std::u16string expected;
    if (input.size() <= outlookexpress::OELauncher::kParametersCapacity) expected = input.c_str();
    std::u16string waiting = launcher.WaitingParameters();
    if (waiting != expected) __builtin_trap();

    if (outlookexpress::IsAcceptableHandOver(waiting)) {
        for (char16_t c : waiting)
            if (c == u'"' || c < 0x20 || c == 0x7F) __builtin_trap();
        std::u16string head = waiting.substr(0, 9);
        for (auto& c : head)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (head.rfind(u"/mailurl:", 0) != 0 && head.rfind(u"/eml:", 0) != 0) __builtin_trap();
    }

    std::u16string rest = outlookexpress::LaunchParametersFromCommandLine(input);
    if (rest.size() > input.size() || input.compare(input.size() - rest.size(), rest.size(), rest) != 0)
        __builtin_trap();
    return 0;
}

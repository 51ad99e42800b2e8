// Command-line splitting. Whatever a line splits into, joining the arguments again gives a line
// that splits into the same arguments, and the Win32-shaped entry point splits as the helper does.
#include <string>
#include <vector>

#include "krfuzz.h"
#include "platform/kernel.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    std::u16string line;
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == 0) c = u' ';
        line.push_back(c);
    }
    const std::vector<std::u16string> args = platform::SplitCommandLine(line);
    if (!line.empty()) {
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(reinterpret_cast<LPCWSTR>(line.c_str()), &count);
        KR_FUZZ_CHECK(argv != nullptr);
        KR_FUZZ_CHECK(count == static_cast<int>(args.size()));
        for (int i = 0; i < count; ++i) KR_FUZZ_CHECK(std::u16string(reinterpret_cast<char16_t*>(argv[i])) == args[i]);
        LocalFree(argv);
    }
    if (args.empty()) return 0;
    // The program name cannot hold a quote (quotes only group it), so it joins as it stands.
    if (args[0].find(u'"') != std::u16string::npos || args[0].empty()) return 0;
    const std::u16string joined = platform::JoinCommandLine(args);
    KR_FUZZ_CHECK(platform::SplitCommandLine(joined) == args);
    return 0;
}

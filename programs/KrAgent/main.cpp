// KrAgent: the argument vector of the process handed to the agent, its text to standard output.
#include <cstdio>

#include "kragent/KrAgent.h"
#include "platform/kernel.h"

int main()
{
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::u16string> args;
    for (int i = 0; argv && i < count; ++i) args.emplace_back(argv[i]);
    if (argv) LocalFree(argv);
    std::string output;
    const int status = kragent::AgentMain(args, &output);
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fflush(stdout);
    return status;
}

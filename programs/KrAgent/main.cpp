// KrAgent: the argument vector of the process handed to the agent, its texts to standard output and
// standard error.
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
    std::string output, errors;
    const int status = kragent::AgentMain(args, &output, &errors);
    std::fwrite(output.data(), 1, output.size(), stdout);
    std::fflush(stdout);
    std::fwrite(errors.data(), 1, errors.size(), stderr);
    std::fflush(stderr);
    return status;
}

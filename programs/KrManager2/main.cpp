// KrManager2: the argument vector of the process handed to the manager.
#include "krmanager2/KrManager2.h"

int main()
{
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::u16string> args;
    for (int i = 0; argv && i < count; ++i) args.emplace_back(argv[i]);
    if (argv) LocalFree(argv);
    return krmanager::ManagerMain(args);
}

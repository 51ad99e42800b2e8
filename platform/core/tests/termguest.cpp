// A program of the suite that does not read on the terminal it is started on (not a console
// program): it stays until the file named by its argument exists (two minutes at most), and ends with
// status 0 when it was lent nothing it keeps.
//   platform_core_termguest <file>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/core_terminal.h"

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!std::filesystem::exists(argv[1]) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return platform::TerminalLender() < 0 ? 0 : 1;
}

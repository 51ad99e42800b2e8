// Which processes have a file open: the list the system keeps of a file's users, read here from
// each process's open descriptors.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "kernel/internal.h"
#include "platform/core_string.h"
#include "platform/kernel_file_users.h"

namespace {

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The state letter of /proc/<pid>/stat: after the last ')' (the name may hold one), a blank.
bool IsStopped(const std::string& proc)
{
    const std::string stat = ReadWhole(proc + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    return state == 'T' || state == 't';
}

}  // namespace

namespace platform {

std::vector<FileHolder> ProcessesHoldingFile(const std::u16string& path)
{
    std::vector<FileHolder> holders;
    std::string utf8;
    if (!Utf16ToUtf8(path, utf8)) return holders;
    std::vector<std::pair<int, std::string>> found;  // each holder once, with the name it opened
    // A list cut short by its bound names fewer holders: it only names them, and never a wrong one.
    kernel::WalkOpenDescriptors(
        utf8,
        [&](const kernel::OpenDescriptor& d) {
            if (!d.sameFile) return false;
            found.emplace_back(d.pid, d.link);
            return true;
        },
        kernel::kDescriptorWalkMilliseconds);
    for (const auto& [pid, openedAs] : found) {
        const std::string proc = "/proc/" + std::to_string(pid);
        FileHolder holder;
        holder.processId = static_cast<DWORD>(pid);
        holder.openedAs = U16(openedAs);
        char buffer[4096];
        const ssize_t n = ::readlink((proc + "/exe").c_str(), buffer, sizeof buffer - 1);
        std::string program = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
        if (const std::size_t slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
        holder.program = U16(program);
        const std::string line = ReadWhole(proc + "/cmdline");
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t nul = line.find('\0', at);
            const std::size_t stop = nul == std::string::npos ? line.size() : nul;
            holder.arguments.push_back(U16(std::string_view(line).substr(at, stop - at)));
            at = stop + 1;
        }
        holder.stopped = IsStopped(proc);
        holders.push_back(std::move(holder));
    }
    return holders;
}

}  // namespace platform

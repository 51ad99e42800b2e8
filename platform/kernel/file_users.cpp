// Which processes have a file open: the list the system keeps of a file's users, read here from
// each process's open descriptors.
#include <dirent.h>
#include <sys/stat.h>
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
    struct stat target;
    if (!Utf16ToUtf8(path, utf8) || ::stat(utf8.c_str(), &target) != 0) return holders;
    DIR* processes = ::opendir("/proc");
    if (!processes) return holders;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const std::string proc = std::string("/proc/") + entry->d_name;
        DIR* descriptors = ::opendir((proc + "/fd").c_str());
        if (!descriptors) continue;  // another user's, or gone
        std::string openedAs;
        bool holds = false;
        while (const dirent* fd = ::readdir(descriptors)) {
            if (fd->d_name[0] == '.') continue;
            const std::string link = proc + "/fd/" + fd->d_name;
            struct stat st;
            if (::stat(link.c_str(), &st) != 0 || st.st_dev != target.st_dev || st.st_ino != target.st_ino) continue;
            holds = true;
            char buffer[4096];
            const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
            if (n > 0) openedAs.assign(buffer, static_cast<std::size_t>(n));
            break;
        }
        ::closedir(descriptors);
        if (!holds) continue;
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
    ::closedir(processes);
    return holders;
}

}  // namespace platform

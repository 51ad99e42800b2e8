#include "pluginlib/KrServerFault.h"

#include <mutex>
#include <utility>

namespace {

std::mutex g_mutex;
std::string& Note()
{
    static auto* note = new std::string();  // lives as long as the process
    return *note;
}

}  // namespace

void KrNoteServerFault(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Note() = text;
}

void KrClearServerFault()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Note().clear();
}

std::string KrTakeServerFault()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::exchange(Note(), std::string());
}

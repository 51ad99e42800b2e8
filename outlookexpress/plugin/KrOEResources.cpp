/*
 * Loads the plug-in's texts from a replaceable module, held in an atomic so that any thread can
 * read it while another sets it.
 */
#include "KrOEResources.h"

#include <atomic>
#include <vector>

#include "platform/core_library.h"

namespace {
void FillResources(platform::ResourceTable& t)
{
    kroe::FillKrOutlookExpressResources(t);
}
}  // namespace
PLATFORM_RESOURCES(FillResources)

namespace kroe {
namespace {

std::atomic<HINSTANCE> g_resources{nullptr};

}  // namespace

HINSTANCE ResourceModule()
{
    if (HINSTANCE module = g_resources.load()) return module;
    // The address of a function in this code identifies the module that contains it, whichever
    // program loaded it.
    return platform::ModuleOfAddress(reinterpret_cast<const void*>(&FillKrOutlookExpressResources));
}

void SetResourceModule(HINSTANCE module)
{
    g_resources.store(module);
}

std::u16string LoadText(UINT id, int limit)
{
    // One extra place for the terminator, which LoadStringW counts in its buffer size.
    std::vector<char16_t> buffer(static_cast<std::size_t>(limit) + 1);
    int n = LoadStringW(ResourceModule(), id, buffer.data(), limit + 1);
    return n > 0 ? std::u16string(buffer.data(), static_cast<std::size_t>(n)) : std::u16string();
}

}  // namespace kroe

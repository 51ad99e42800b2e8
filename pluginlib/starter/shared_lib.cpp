#include <memory>
#include <mutex>
#include <string>

#include "baselib/KrBase.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"
#include "pluginlib/ToskLib.h"
#include "shared_lib_testing.h"
#include "tn/transport.h"

namespace {

constexpr uint32_t kSharedTimeout = 5000;
constexpr uint32_t kSharedHttpsFlags = 5;

// Guards the slot and the component identifier: threads that find the slot empty at once must
// not build two libraries.
std::recursive_mutex gSlotMutex;
std::weak_ptr<ToskLib> gSlot;
std::u16string gComponentId;
// Set while this thread builds the library: a failure on the way makes a ToskException, which
// asks for the library to collect its error stack and must not start a second build.
thread_local bool tBuilding = false;
int gBuildFailure = 0;

std::shared_ptr<ToskLib> Build(const std::u16string& componentId)
{
    if (gBuildFailure != 0) throw ToskException(gBuildFailure, 0);
    const std::u16string& id = componentId.empty() ? gComponentId : componentId;
    return SetUpToskLib(id.empty() ? std::string(TN_TRANSPORT_DEFAULT_COMPONENT)
                                   : KrBase::AStringFromW(BuildKeyRequestorId(id)));
}

}  // namespace

std::shared_ptr<ToskLib> SetUpToskLib(const std::string& clientName)
{
    auto lib = std::make_shared<ToskLib>(clientName);
    lib->SetError(lib->NewError());
    lib->AddContext(lib->NewIBECache());
    lib->AddContext(lib->NewMpInt());
    lib->SetRandom(lib->NewRandom());
    lib->AddContext(lib->NewFile());
    lib->SetTransport(lib->NewTransport(nullptr, kSharedTimeout, kSharedHttpsFlags));
    return lib;
}

std::shared_ptr<ToskLib> GetSharedToskLib(const std::u16string& componentId)
{
    std::lock_guard<std::recursive_mutex> lock(gSlotMutex);
    if (std::shared_ptr<ToskLib> live = gSlot.lock()) return live;
    if (tBuilding) return {};
    tBuilding = true;
    struct Done {
        ~Done() { tBuilding = false; }
    } done;
    std::shared_ptr<ToskLib> lib = Build(componentId);
    gSlot = lib;
    return lib;
}

void SetComponentId(const std::u16string& componentId)
{
    std::lock_guard<std::recursive_mutex> lock(gSlotMutex);
    gComponentId = componentId;
}

std::shared_ptr<ToskLib> PeekSharedToskLib()
{
    std::lock_guard<std::recursive_mutex> lock(gSlotMutex);
    return gSlot.lock();
}

void ReleaseSharedToskLib()
{
    std::lock_guard<std::recursive_mutex> lock(gSlotMutex);
    gSlot.reset();
}

void SetSharedToskLibBuildFailureForTesting(int status)
{
    std::lock_guard<std::recursive_mutex> lock(gSlotMutex);
    gBuildFailure = status;
}

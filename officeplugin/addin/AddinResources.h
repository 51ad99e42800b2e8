// The add-in's resource table, which its resource library repeats.
#pragma once

#include "platform/resources.h"

namespace deskvane {
void FillAddinResources(platform::ResourceTable& t);
}

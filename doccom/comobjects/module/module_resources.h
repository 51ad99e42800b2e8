// The parts of the server's own resource table that the module adds: its texts and its
// registration scripts.
#pragma once

#include "platform/resources.h"

void FillModuleStrings(platform::ResourceTable& t);
void FillRegistrationScripts(platform::ResourceTable& t);

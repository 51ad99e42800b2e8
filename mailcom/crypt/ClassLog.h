// One log channel of the mail COM classes: writes only at the levels the channel has enabled and
// never lets a logging failure change what a member answers.
#pragma once

#include "baselib/KrLogging.h"

namespace krcom2 {

using ClassLog = KrClassLog;

}  // namespace krcom2

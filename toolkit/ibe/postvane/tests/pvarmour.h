// Turns a write-initialised version-1 file writer into a version-1 armour writer: the same writer
// core with the armour's marker lines as header and trailer and the Base64 coder in place of the
// copy coder. This system reads version-1 armour but no longer writes it, so tests make it so.
#pragma once

#include <string>

#include "tn/libctx.h"
#include "tn/postvane.h"

namespace pvtest {

// clearLine: the line between the two begin markers (empty: none).
void MakeArmourWriter(TnLibCtx* lib, TnLeafvaneObject* writer, const std::string& clearLine);

}  // namespace pvtest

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

// Version-1 armour of a mail body, whose descriptor names the body's content type where the file
// writer's names a file: `body` signed and enveloped through a write-initialised version-1 file
// writer's signed and enveloped data (the writer is used up by it), in the armour's marker lines.
std::string BodyArmour(TnLibCtx* lib, TnLeafvaneObject* writer, const std::string& contentType, const std::string& body,
                       const std::string& clearLine);

}  // namespace pvtest

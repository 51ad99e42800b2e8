// Core of the platform layer: the scalar types, error codes, last-error slot, GUIDs, text
// conversion and the root folder that every other platform module builds on.
//
// Everything here is shaped like the system interfaces that the upper layers call, so that their
// code reads as it would against the real platform. Helpers that have no system counterpart live
// in namespace `platform`.
#pragma once

#include "platform/core_debug.h"
#include "platform/core_errors.h"
#include "platform/core_guid.h"
#include "platform/core_library.h"
#include "platform/core_message.h"
#include "platform/core_root.h"
#include "platform/core_string.h"
#include "platform/core_types.h"

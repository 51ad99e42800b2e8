// The debugger output: texts a program sends to an attached debugger.
//
// There is no debugger to receive them here. Each text goes to the standard error stream when the
// environment variable KR_DEBUG_OUTPUT is "1", and to the in-memory capture while tests have it
// on; otherwise it is dropped, as the system drops it when no debugger listens.
#pragma once

#include <string>
#include <vector>

#include "platform/core_types.h"

// Null texts are ignored. Narrow texts are UTF-8.
void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);

namespace platform {

// While on, every text (wide ones as UTF-8) is kept; TakeDebugOutput returns and clears them.
void StartDebugOutputCapture();
std::vector<std::string> TakeDebugOutput();
void StopDebugOutputCapture();

}  // namespace platform

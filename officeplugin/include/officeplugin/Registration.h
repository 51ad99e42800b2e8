// What the add-in's DllRegisterServer writes and DllUnregisterServer removes.
#pragma once

#include <string>

#include "platform/core.h"

namespace deskvane {

// The registration script of the add-in (%MODULE% and %MODULEDIR% stand for its file and folder).
std::u16string RegistrationScript();
// Runs it for the module at `modulePath` under the system's default locale; unregistration
// reports only failures.
HRESULT RunRegistration(const std::u16string& modulePath, bool doRegister);

}  // namespace deskvane

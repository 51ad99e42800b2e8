// Registration scripts: the class keys an in-process server writes in DllRegisterServer and
// removes in DllUnregisterServer, written as a script of nested keys.
//
//   HKCR
//   {
//     NoRemove CLSID
//     {
//       ForceRemove {1F17617E-C296-4C16-89E3-E22C6C454645} = s 'TokenFilter Class'
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Apartment'
//         }
//         'Programmable'
//       }
//     }
//   }
//
// Roots: HKCR, HKCU, HKLM (or their long names). A key is a name, optionally `= <value>` for its
// default value, optionally followed by a block of sub-keys and `val <name> = <value>` lines.
// Values: s 'text' (REG_SZ), e 'text' (REG_EXPAND_SZ), d <number> (REG_DWORD; decimal or 0x hex),
// b <hex digits> (REG_BINARY). Names and texts are bare words or quoted with ' (a quote inside is
// written twice). `{` and `}` stand apart, separated by white space.
// Flags before a key name:
//   NoRemove     the key stays on unregistration (its own entries are still removed)
//   ForceRemove  the key and everything below it are deleted before registration writes it
//   Delete       registration deletes the key and everything below it
// Replacements: %NAME% inside a name or text is replaced by the value given for NAME (%% is a
// single %). They are substituted after the script is split into words, so a value can never
// change the script's structure.
//
// Registration writes every key and value; unregistration deletes every key without NoRemove
// (with everything below it) and every value of the script under NoRemove keys. The script is
// read whole before anything is written: a script that cannot be read (DISP_E_EXCEPTION) or
// names an unknown replacement (E_INVALIDARG) changes nothing. A registry failure stops the run
// with HRESULT_FROM_WIN32 of its error; what was done before stays done.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core.h"

namespace platform::com {

using RegistrarReplacements = std::vector<std::pair<std::u16string, std::u16string>>;

HRESULT UpdateRegistryFromScript(std::u16string_view script, const RegistrarReplacements& replacements,
                                 bool doRegister);

// The script an in-process class registers with under HKCR: its versioned and version-independent
// ProgIDs (default value the description, CLSID, CurVer) and CLSID\{clsid} (replaced whole on
// registration; the CLSID key itself is kept on unregistration) with the description, ProgID,
// VersionIndependentProgID, optionally an empty "Programmable" key, InprocServer32 = %MODULE% (with
// ThreadingModel when one is given), AppID = %APPID% (unless left out) and TypeLib (when given).
struct ClassScriptEntry {
    CLSID clsid;
    std::u16string description;
    std::u16string progId;
    std::u16string versionIndependentProgId;
    std::u16string threadingModel;  // empty: no value
    bool programmable = false;
    std::u16string typeLib;  // empty: no key
    bool curVer = true;      // the version-independent ProgID's CurVer
    bool appId = true;       // the AppID value
};
std::u16string ClassRegistrationScript(const ClassScriptEntry& entry);
// The script of a server's AppID (%APPID%): its key with `name` as default value, and the key
// "<name>.DLL" naming it; the AppID key itself is kept on unregistration.
std::u16string AppIdRegistrationScript(std::u16string_view name);

// Runs the script held as resource `id` of type "REGISTRY" (UTF-16 text) of `module`; the
// resource's absence is HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND).
HRESULT UpdateRegistryFromResource(HMODULE module, UINT id, const RegistrarReplacements& replacements, bool doRegister);

}  // namespace platform::com

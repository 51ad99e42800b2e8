// The process's one object-layer library and the probes of installed components.
//
// The library sits in a weak slot: it lives as long as someone holds it, and the next request
// after the last holder let go (or after ReleaseSharedToskLib) builds a new one.
#pragma once

#include <memory>
#include <string>

class ToskLib;

// The live library, or a new one set up with error, parameter cache, big integers, random
// numbers, files and a transport (no owner, 5000 ms, flags 5). The component identifier (the
// argument, else the one given to SetComponentId) names the client to key servers through its
// key-requestor identifier; it is used only when a library is built (none: the default client
// name). Failures are thrown as ToskException and leave the slot as it was. Safe to call from
// several threads: only one library is built.
std::shared_ptr<ToskLib> GetSharedToskLib(const std::u16string& componentId);
// The session's component identifier, for libraries built later.
void SetComponentId(const std::u16string& componentId);
// Empties the slot; holders keep their library.
void ReleaseSharedToskLib();
// A new library of its own, set up as the shared one is (error, parameter cache, big integers,
// random numbers, files, transport); storage and policy are left to its user.
std::shared_ptr<ToskLib> SetUpToskLib(const std::string& clientName);
// The live library, or empty; never builds one (for the error stack and the download trace,
// which a library built just then could not hold anything of).
std::shared_ptr<ToskLib> PeekSharedToskLib();

// The installer's marks under HKLM "Software\Orvanta\InstalledComponents" (missing reads 0).
bool IsPostvaneOLComponentInstalled();
bool IsPostvaneOEComponentInstalled();
// Only the protected-file reader, without the full protected-file component ("LeafvaneFeature" not
// 1, "LeafvaneReaderFeature" 1).
bool IsLeafvaneReaderOnlyInstalled();

// The id by which the client names itself to key servers: a prefix for the installed components
// ("KRFCL_" for a component id holding "KRCOMCL"; with a mail component "KRMRE_" when only the
// protected-file reader is installed, else "KRMFI_"; without one "KRFRE_" or "KRFFI_" alike), the
// component id, " TCOM/" and the component id's version (what follows its first "/", the whole id
// when it has none). "ZIVEV/2.0.1.5" with the full components gives
// "KRMFI_ZIVEV/2.0.1.5 TCOM/2.0.1.5".
std::u16string BuildKeyRequestorId(const std::u16string& componentId);

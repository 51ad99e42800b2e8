// The COM classes the plug-in library serves: one row per class, which DllGetClassObject serves
// and DllRegisterServer registers (with the library's AppID and type library).
#pragma once

#include <vector>

#include "platform/com_object.h"

struct KrOEClass {
    const CLSID* clsid;
    const char16_t* name;            // "OEComposedMessage": ProgID "KrOutlookExpress.<name>.1"
    const char16_t* threadingModel;  // empty: no value written
    HRESULT (*getClassObject)(platform::com::ServerModule* module, REFIID iid, void** out);
};

// In registration order.
const std::vector<KrOEClass>& KrOEClassTable();
// The live objects and locks of the library, for DllCanUnloadNow.
platform::com::ServerModule& KrOEObjects();

/*
 * Keeps the class table and the module object in function-local statics, so each is built once, on
 * the first call, even when threads race for it, and later calls return a reference to the same
 * object.
 */
#include "KrOEClasses.h"

#include "COEReceivedMessage.h"
#include "KrOEComposedMessage.h"
#include "KrOEPluginUser.h"
#include "KrOutlookExpressLib.h"

const std::vector<KrOEClass>& KrOEClassTable()
{
    static const std::vector<KrOEClass> table = {
        {&CLSID_OEComposedMessage, u"OEComposedMessage", u"Apartment",
         &platform::com::GetClassFactory<COEComposedMessage>},
        {&CLSID_OEReceivedMessage, u"OEReceivedMessage", u"Apartment",
         &platform::com::GetClassFactory<COEReceivedMessage>},
        {&CLSID_OEPluginUser, u"OEPluginUser", u"", &platform::com::GetClassFactory<COEPluginUser>},
    };
    return table;
}

platform::com::ServerModule& KrOEObjects()
{
    static platform::com::ServerModule module;
    return module;
}

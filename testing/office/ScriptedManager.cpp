// The manager a test plays.
#include "testing/ScriptedManager.h"

namespace officehost {

ManagerScript& Script()
{
    static ManagerScript script;
    return script;
}

}  // namespace officehost

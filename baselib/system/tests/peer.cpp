// A second process of the session: writes the close-dialogs message identifier it gets.
//   baselib_system_peer <result file>
#include <fstream>

#include "baselib/KrBase.h"

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    std::ofstream(argv[1]) << KrBase::GetCloseDialogsMessage() << "\n";
    return 0;
}

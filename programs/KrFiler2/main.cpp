// KrFiler2: the process's command line handed to the program.
#include "krfiler2/KrFiler2.h"
#include "platform/kernel.h"

int main()
{
    return krfiler2::Filer2Main(GetCommandLineW());
}

// A small library that the library-loading tests load from a folder of their own.
extern "C" __attribute__((visibility("default"))) int KrTestModuleAnswer()
{
    return 42;
}

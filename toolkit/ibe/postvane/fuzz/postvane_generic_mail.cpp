// Fuzz target of the generic secure-mail reader (version-1 and versioned readers side by side),
// seeded with the tests' fixed messages of every version: the properties of the versioned
// reader's target, over whichever reader survives.
#define KR_PV_FUZZ_READER TnPostvaneGenericImplRead
#include "pv2_mail.cpp"

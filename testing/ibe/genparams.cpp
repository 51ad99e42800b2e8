// Prints freshly generated parameter sets in the form of ibefixtures.cpp.
#include <cstdio>
#include <cstdlib>

#include "kribetesting.h"

using namespace kribetesting;

// The printed initialiser is positional, so the strings must come in the order in which BfParams
// declares its fields.
static void PrintBf(const char* name, const BfParams& b)
{
    std::printf(
        "const BfParams& %s() {\n  static const BfParams k{\n    \"%s\",\n    \"%s\",\n    \"%s\",\n    \"%s\",\n    "
        "\"%s\"};\n  return k;\n}\n\n",
        name, b.p.c_str(), b.q.c_str(), b.P.c_str(), b.Ppub.c_str(), b.s.c_str());
}

// Nine strings for nine placeholders: a new field needs a change to both the format and the
// argument list.
static void PrintBb(const char* name, const BbParams& b)
{
    std::printf(
        "const BbParams& %s() {\n  static const BbParams k{\n    \"%s\",\n    \"%s\",\n    \"%s\",\n    \"%s\",\n    "
        "\"%s\",\n    \"%s\",\n    \"%s\",\n    \"%s\",\n    \"%s\"};\n  return k;\n}\n\n",
        name, b.p.c_str(), b.q.c_str(), b.P.c_str(), b.P1.c_str(), b.P2.c_str(), b.P3.c_str(), b.alpha.c_str(),
        b.beta.c_str(), b.gamma.c_str());
}

int main(int argc, char** argv)
{
    // Base 0 lets the seed be decimal, hex or octal: 0x10 is 16 and 010 is 8. Without an argument
    // it is 1.
    uint32_t seed = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)) : 1;
    Env env;
    TnRandomObject* r = MakeFixedRandom(env.lib(), seed);
    // All four calls share r, so it is destroyed only after the last.
    PrintBf("ToyBf", GenerateBf(env, 32, 96, r));
    PrintBb("ToyBb", GenerateBb(env, 32, 96, r));
    PrintBf("RealBf", GenerateBf(env, 160, 512, r));
    PrintBb("RealBb", GenerateBb(env, 160, 512, r));
    TnDestroyRandomObject(&r);
    return 0;
}

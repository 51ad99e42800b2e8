// Fixed parameter sets with their master secrets (made by kribe_genparams 1).
#include "kribetesting.h"

namespace kribetesting {

// All members of BfParams are strings and the braces fill them by position, so a swapped pair
// would still compile: the order must stay p, q, P, Ppub, s. Here q is c0000001, which is 2^31 +
// 2^30 + 1.
const BfParams& ToyBf()
{
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const BfParams k{"ebcd0d3819317c2a290e552b", "c0000001", "034c4f9aeb327d3c91c4defa61",
                            "03996c1416cea866adba39b26f", "84d0ead8"};
    return k;
}

// The last three values are alpha, beta and gamma, and P1, P2 and P3 are their multiples of P in
// that order, so a secret can't be changed without its point.
const BbParams& ToyBb()
{
    static const BbParams k{"e102fa9db8d96287c167863b",
                            "80000081",
                            "030c117f3a50f0492ccc855e02",
                            "02766ef77c5d7856d40b65142f",
                            "03bdce98359af182a8b9b10180",
                            "0259e6d88e6c07cf0ccdb01b56",
                            "4dc73bb6",
                            "5511864f",
                            "585a2790"};
    return k;
}

// p takes 128 hex digits (64 bytes); a compressed point takes 130, because a byte 02 or 03 stands
// before x.
const BfParams& RealBf()
{
    static const BfParams k{
        "a82617886ee2ac3aa423e0012e4fbe17610e1f45f40c7fbf756aaacf5651ce1fad1389c180055645cfc4f500a9b6ffaaae054222b38af7"
        "686e2be321a6a9e08f",
        "8000000000000000000000000000000000080001",
        "0362640f465aef29c71255434ea2c5e960328b3322e25c318f01f37964546610e7810966b7024e6feb9b70844033dbc38fc59be1d6cedf"
        "7d4d79d2b8c5361299f6",
        "0363ccd4daf5644a7207217f5c1466d6264c0e0c9b941fe917b4f2b18988140cdb9adfcdbdf14af8e2d19d2e7d602dfb5c231d9185e6f1"
        "19dbbcb3cb055d651da8",
        "2caf8d91e75a7e145eedcea6635671958fef1d90"};
    return k;
}

// beta begins with a zero digit that has to stay: FromHex reads digits in pairs, and 39 digits
// would shift every byte.
const BbParams& RealBb()
{
    static const BbParams k{
        "b4c30ca53500d67007bfc347c2dac3b727c71dbf349ab55672da18521a3a6f0573a97fb9f23c6f56b5ee931e8ffc8f556f633673231892"
        "2acfac8319e4488d57",
        "8000000000000000000000000000000000020001",
        "026aecec2972064d6f5fd92b8472d0fe7a40f02e083a02f0bae17fa4fc58fda6a46bd6e5d585a1787571fdcfc3b358990fb3ff7b6bf4e5"
        "0cf5139ebbb4c27653bb",
        "022c49ab4a9a0103e08e4eedc0fb873f6b32e10ed2d07a5b294e51078d3c47420bfb06a541747219c95b8b01fc64c4a9a07d810c756b91"
        "43eeba8b1d3b9204c11e",
        "03935ba424cb416bc3f97dca150432743faf0d01284757ea6f5f169d574de88c584675f9763e16a8a5f3daaed5b8945ec68ab0b84ecb4f"
        "5bc5602a410b050bca28",
        "0359e3e70f496b671da29563630b19390ef1930970bca2ff0879575d10e0c5a3400fc2bd5673dcba051075d182a65e3e984db2e78d8b27"
        "0cead12893e02513a11f",
        "25df843ea8acdd9fe7d4092cdf0912978da7fdae",
        "0cd10f4cec3fe6b729c03bc1363533c2719ad96a",
        "286da0f58409aeb53333088516c4d0433e38124a"};
    return k;
}

}  // namespace kribetesting

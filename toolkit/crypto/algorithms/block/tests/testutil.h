// Hex helpers and a switch between the instruction and portable paths for the algorithm tests.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/algorithms/block/cpufeatures.h"

namespace tarn::testing {

inline std::vector<std::uint8_t> Hex(std::string_view s)
{
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char ch : s) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else if (ch == ' ' || ch == '\n')
            continue;
        else
            throw std::invalid_argument("bad hex");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(std::uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

inline std::string ToHex(const std::uint8_t* p, std::size_t n)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const std::vector<std::uint8_t>& v)
{
    return ToHex(v.data(), v.size());
}

inline std::vector<std::uint8_t> Text(std::string_view s)
{
    return {s.begin(), s.end()};
}

// Runs the body once on the instruction path (when the processor has it) and once on the portable
// path, restoring the default afterwards.
template <typename F>
void OnBothPaths(F&& body)
{
    struct Restore {
        ~Restore() { TarnForcePortableCrypto(false); }
    } restore;
    TarnForcePortableCrypto(false);
    body("default");
    TarnForcePortableCrypto(true);
    body("portable");
}

}  // namespace tarn::testing

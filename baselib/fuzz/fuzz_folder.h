// The fuzz targets' own folder: a fresh temporary folder that is also the platform root, made on
// first use and kept for the run.
#pragma once

#include <stdlib.h>

#include <filesystem>

inline const std::filesystem::path& KrFuzzFolder()
{
    static const std::filesystem::path folder = [] {
        char pattern[] = "/tmp/kr-baselib-fuzz-XXXXXX";
        std::filesystem::path p = ::mkdtemp(pattern);
        ::setenv("KR_PLATFORM_ROOT", p.c_str(), 1);
        return p;
    }();
    return folder;
}

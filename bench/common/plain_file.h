// The clear input of the file-to-file benchmarks: a file of a given size of pseudo-random bytes,
// written once and kept while its size matches.
#ifndef BENCH_COMMON_PLAIN_FILE_H
#define BENCH_COMMON_PLAIN_FILE_H

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace krbench {

inline std::filesystem::path PlainFile(const std::filesystem::path& dir, size_t size)
{
    constexpr size_t kBlock = 1 << 16;
    std::filesystem::path path = dir / ("plain-" + std::to_string(size));
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) return path;
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(kBlock);
    for (size_t done = 0; done < size; done += kBlock) {
        for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>((done + i) * 2654435761u >> 13);
        out.write(block.data(), static_cast<std::streamsize>(std::min(kBlock, size - done)));
    }
    return path;
}

}  // namespace krbench

#endif  // BENCH_COMMON_PLAIN_FILE_H

// The folder through which the end-to-end test and bob's host (mailcom_mailhost_peer) hand each
// other the message, the sign-in address, the token document and the report.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace mailhost {

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Written beside and renamed into place, so the other process never reads half a file.
inline void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    const std::filesystem::path partial = path.string() + ".partial";
    std::ofstream(partial, std::ios::binary) << bytes;
    std::filesystem::rename(partial, path);
}

}  // namespace mailhost

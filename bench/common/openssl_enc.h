// What the file-to-file benchmarks share: `openssl enc` (AES-128 or AES-256 in CBC) as the anchor over one file
// into another (fixed key and IV: the anchor's speed, not its secrecy, is what is measured), the
// wall time of a timed run and the process's peak resident memory.
#ifndef BENCH_COMMON_OPENSSL_ENC_H
#define BENCH_COMMON_OPENSSL_ENC_H

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "peak_rss.h"

namespace krbench {

// openssl enc over `in` into `out`, decrypting with `decrypt`, with AES-128-CBC or (aes256)
// AES-256-CBC; its exit status, -1 when it could not be started or did not exit.
inline int RunOpensslEnc(const std::filesystem::path& in, const std::filesystem::path& out, bool decrypt,
                         bool aes256 = false)
{
    std::vector<std::string> args = {"openssl",
                                     "enc",
                                     decrypt ? "-d" : "-e",
                                     aes256 ? "-aes-256-cbc" : "-aes-128-cbc",
                                     "-K",
                                     aes256 ? "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                                            : "000102030405060708090a0b0c0d0e0f",
                                     "-iv",
                                     "0f0e0d0c0b0a09080706050403020100",
                                     "-in",
                                     in.string(),
                                     "-out",
                                     out.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace krbench

#endif  // BENCH_COMMON_OPENSSL_ENC_H

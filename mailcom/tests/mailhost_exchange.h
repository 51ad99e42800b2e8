// The folder through which the end-to-end test and bob's host (mailcom_mailhost_peer) hand each
// other the message, the sign-in address, the token document and the report.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// What a host program tells the test: "key=value" lines, written to the exchange folder's "report"
// when the program ends.
class HostReport {
public:
    explicit HostReport(std::filesystem::path exchange) : exchange_(std::move(exchange)) {}

    // One line; line breaks of the value become blanks.
    void operator()(const std::string& key, const std::string& value)
    {
        std::string flat = value;
        for (char& c : flat) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        lines_ << key << '=' << flat << '\n';
    }
    // "failed" with what, then each line the UI showed; answers 1.
    int Fail(const std::string& what, const std::vector<std::string>& shown)
    {
        (*this)("failed", what);
        for (const std::string& line : shown) (*this)("shown", line);
        return Done(1);
    }
    // Writes the report; answers `code`.
    int Done(int code)
    {
        WriteFile(exchange_ / "report", lines_.str());
        return code;
    }
    // The exchange folder's file once the test wrote it; empty when it did not within five minutes.
    std::string Await(const char* name) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::exists(exchange_ / name)) return ReadFile(exchange_ / name);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

private:
    std::filesystem::path exchange_;
    std::ostringstream lines_;
};

}  // namespace mailhost

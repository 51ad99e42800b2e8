// The process-wide state behind every logging object: logger names, levels, the file and the
// capture. Every entry point catches everything: logging never throws into its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/logging.h"

namespace platform_logging {

// Wide text for the log: UTF-8, with U+FFFD for units that are not well-formed UTF-16.
std::string LossyUtf8(std::u16string_view in);

class LogCore {
public:
    static LogCore& Get();

    LONG Handle(std::string_view name) noexcept;
    bool Enabled(LONG handle, int level) noexcept;
    void Write(LONG handle, int level, std::string_view text) noexcept;
    void SetApplication(std::u16string_view name) noexcept;

    void StartCapture() noexcept;
    std::vector<platform::logging::Record> TakeCaptured() noexcept;
    void StopCapture() noexcept;
    void Reload() noexcept;
    std::uint64_t Dropped() noexcept;

private:
    using Clock = std::chrono::steady_clock;
    struct Settings {
        int defaultLevel = platform::logging::kInfo;
        std::vector<std::pair<std::string, int>> levels;  // name prefix, level
        std::uint64_t maxFileSize = 4u << 20;
        unsigned maxFiles = 5;
    };

    void RefreshLocked(bool force);
    int LevelOfLocked(const std::string& name) const;
    void AppendLocked(const std::string& line);
    bool OpenLocked();
    void RotateLocked();
    void CloseLocked();

    std::mutex mu_;
    std::vector<std::string> names_{std::string()};  // index = handle; 0 is the root logger
    std::unordered_map<std::string, LONG> byName_;
    std::vector<int> levels_{platform::logging::kInfo};
    Settings settings_;
    Clock::time_point loadedAt_{};
    bool loaded_ = false;

    std::string application_ = "KrLogging";
    int fd_ = -1;
    std::uint64_t fileSize_ = 0;
    std::filesystem::path filePath_;
    Clock::time_point retryAt_{};
    Clock::time_point checkedAt_{};
    std::uint64_t dropped_ = 0;

    bool capturing_ = false;
    std::vector<platform::logging::Record> captured_;
};

}  // namespace platform_logging

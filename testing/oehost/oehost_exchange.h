// The test's side of the host program's exchange folder (see msimn.cpp): the hosts that have
// started, their reports and their commands.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_string.h"
#include "platform/kernel.h"
#include "platform/ui_driver.h"

namespace oehost {

// A driver that answers every message box with OK and writes it down as "<caption>: <text>".
inline std::shared_ptr<platform::ui::ScriptedDriver> MessageBoxRecorder(std::vector<std::string>* boxes)
{
    auto driver = std::make_shared<platform::ui::ScriptedDriver>();
    driver->Rule(platform::ui::Match::MessageBox(), [boxes](const platform::ui::WindowView& view) {
        std::u16string text;
        for (const auto& c : view.controls)
            if (c.kind == "text") text += c.text;
        boxes->push_back(platform::U8(view.caption + u": " + text));
        platform::ui::PressId(view.hwnd, IDOK);
    });
    return driver;
}

// Ends a process the test started when the test leaves early, so that none lingers.
struct ProcessEnder {
    HANDLE process;
    ~ProcessEnder() { TerminateProcess(process, 9); }
};

class Exchange {
public:
    explicit Exchange(std::filesystem::path folder) : folder_(std::move(folder))
    {
        std::filesystem::create_directories(folder_);
    }
    const std::filesystem::path& Folder() const { return folder_; }

    // The process ids of the hosts that have made their folders, in no order.
    std::vector<unsigned> Hosts() const
    {
        std::vector<unsigned> ids;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
            // Beside the hosts' folders lie the test's own files, such as the standing answers.
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            ids.push_back(static_cast<unsigned>(std::stoul(name)));
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Waits until `count` hosts have written a report; the newest ids are not ordered by time.
    bool WaitForHosts(std::size_t count, int timeoutMs = 10000) const
    {
        return Wait(timeoutMs, [&] {
            std::size_t n = 0;
            for (unsigned id : Hosts()) n += std::filesystem::exists(folder_ / std::to_string(id) / "report");
            return n >= count;
        });
    }

    // The lines of a host's report (empty until it wrote one).
    std::vector<std::string> Report(unsigned host) const
    {
        std::vector<std::string> lines;
        std::ifstream in(folder_ / std::to_string(host) / "report");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The arguments a host was started with.
    std::vector<std::string> Arguments(unsigned host) const
    {
        std::vector<std::string> args;
        for (const auto& line : Report(host))
            if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
        return args;
    }

    // Hands a host its next command and waits until it has carried it out.
    bool Command(unsigned host, const std::string& command, int timeoutMs = 10000)
    {
        int& n = sent_[host];
        ++n;
        std::filesystem::path folder = folder_ / std::to_string(host);
        std::ofstream(folder / ("command-" + std::to_string(n) + ".tmp")) << command << "\n";
        std::filesystem::rename(folder / ("command-" + std::to_string(n) + ".tmp"),
                                folder / ("command-" + std::to_string(n)));
        if (command == "quit") return true;  // it ends instead of reporting
        std::string done = "done " + std::to_string(n);
        return Wait(timeoutMs, [&] {
            auto lines = Report(host);
            return std::find(lines.begin(), lines.end(), done) != lines.end();
        });
    }

    template <typename Predicate>
    static bool Wait(int timeoutMs, Predicate ready)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::filesystem::path folder_;
    std::map<unsigned, int> sent_;
};

}  // namespace oehost

// Fixture of the object-layer tests: a fresh platform root, COM on the test thread, the module's
// logging at debug level with its lines captured, and helpers to read what one logger wrote.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_testroot_gtest.h"
#include "platform/kernel_testing.h"
#include "pluginlib/ToskLib.h"

namespace tosktest {

class ToskTest : public platform::testing::PlatformRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sets the level of every logger (0 off .. 5 debug).
    static void SetLogLevel(unsigned level);
    // Starts the module's logging (a controller) for the tests that read log lines.
    static void StartLogging();
    // "level:text" of the captured lines of one logger ("" for handle 0); takes all captured lines.
    static std::vector<std::string> Lines(const std::string& logger);
    // A library set up as the shared accessor sets it up, but of its own.
    static std::shared_ptr<ToskLib> SetUpLibrary(const std::string& clientName = "test-client");
    // The status of the ToskException the call throws, 0 when it throws none.
    static int StatusOf(const std::function<void()>& call);
};

// Ends the test program when the call made while it lives has not come back within a generous
// bound: a call that waits on itself never would, and the suite's own time-out would tell only
// many minutes on. A call that comes back costs no wait.
class ReturnsInTime {
public:
    explicit ReturnsInTime(std::string call);
    ~ReturnsInTime();
    ReturnsInTime(const ReturnsInTime&) = delete;
    ReturnsInTime& operator=(const ReturnsInTime&) = delete;

private:
    void Watch();

    std::string call_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool returned_ = false;
    std::thread watcher_;
};

// Another process holding the database at `path` in the transaction `begin` opened (one that
// writes: no other process may write it, nor with "BEGIN EXCLUSIVE;" read it) until it is killed.
// Made before the test starts threads of its own.
class DatabaseHolder : public platform::testing::HeldInChild {
public:
    explicit DatabaseHolder(const std::string& path, const std::string& begin = "BEGIN IMMEDIATE;");
    bool held() const { return !path().empty(); }
};

}  // namespace tosktest

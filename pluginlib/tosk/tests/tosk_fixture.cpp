/*
 * Brings the test thread, the log level and the log capture into a known state before each test
 * and takes them down afterwards, and supplies guards for calls that may hang and for a database
 * locked by another process. Log lines go into one capture shared by the loggers, which Lines
 * drains and filters. ReturnsInTime ties a call to a watcher thread through a flag, a mutex and a
 * condition variable.
 */
#include "tosk_fixture.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "baselib/KrLogging.h"
#include "platform/logging.h"
#include "platform/registry.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskException.h"

namespace tosktest {

void ToskTest::SetUp()
{
    PlatformRootTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    SetLogLevel(5);
    platform::logging::StartCapture();
}

void ToskTest::TearDown()
{
    // The shared library goes first, while logging and COM are still up; COM and then the platform
    // root go last.
    ReleaseSharedToskLib();
    platform::logging::StopCapture();
    KrLog_Uninitialize();
    CoUninitialize();
    PlatformRootTest::TearDown();
}

void ToskTest::SetLogLevel(unsigned level)
{
    HKEY k = nullptr;
    DWORD value = level;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrLogging", 0, nullptr, 0, KEY_WRITE, nullptr, &k,
                              nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(k, u"Level", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(k);
    platform::logging::ReloadSettings();
}

void ToskTest::StartLogging()
{
    KrLog_Initialize(u"ToskTest");
    platform::logging::TakeCaptured();
}

std::vector<std::string> ToskTest::Lines(const std::string& logger)
{
    std::vector<std::string> out;
    for (const platform::logging::Record& r : platform::logging::TakeCaptured())
        if (r.logger == logger) out.push_back(std::to_string(r.level) + ":" + r.text);
    return out;
}

std::shared_ptr<ToskLib> ToskTest::SetUpLibrary(const std::string& clientName)
{
    return SetUpToskLib(clientName);
}

int ToskTest::StatusOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ToskException& e) {
        return e.Code();
    }
    return 0;
}

ReturnsInTime::ReturnsInTime(std::string call) : call_(std::move(call)), watcher_([this] { Watch(); }) {}

ReturnsInTime::~ReturnsInTime()
{
    {
        // Set under the mutex, so the watcher cannot miss the notification between testing the
        // flag and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        returned_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

void ReturnsInTime::Watch()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, std::chrono::seconds(60), [this] { return returned_; })) return;
    std::fprintf(stderr, "%s has not returned within 60 s: it waits for good\n", call_.c_str());
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers, which could themselves wait on the stuck call.
    std::_Exit(1);
}

DatabaseHolder::DatabaseHolder(const std::string& path, const std::string& begin)
    : HeldInChild([&]() -> std::string {
          sqlite3* db = nullptr;
          // The connection is left open, since closing it would roll the transaction back and
          // release the lock.
          const bool held = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                            sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
          return held ? path : "";
      })
{
}

}  // namespace tosktest

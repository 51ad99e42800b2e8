// For tests of the sweep of abandoned temporaries: what a program leaves when it is killed while
// it holds clear content.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core_string.h"
#include "platform/kernel.h"

namespace platform::kernel::testing {

// `act` runs within the next CreateFileW that opens the regular file `path` for reading, writing or
// deleting, once it has opened the file and before it records the handle's share: what another
// program does at that moment. Several may be queued; ClearOpenActs drops those not run.
void WithinTheNextOpen(const std::u16string& path, std::function<void()> act);
void ClearOpenActs();

}  // namespace platform::kernel::testing

namespace platform::testing {

// A child process that runs `make` and then waits until it is killed, holding what `make` made;
// `path()` is what `make` returned (empty when the child could not make it). Only `make` runs in
// the child, which was forked: make the holder before the test starts threads of its own.
class HeldInChild {
public:
    explicit HeldInChild(const std::function<std::string()>& make)
    {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const std::string line = make() + "\n";
            if (::write(ready[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(2);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        for (char c = 0; pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c != '\n';) path_ += c;
        ::close(ready[0]);
    }
    ~HeldInChild() { Kill(); }
    HeldInChild(const HeldInChild&) = delete;
    HeldInChild& operator=(const HeldInChild&) = delete;

    const std::string& path() const { return path_; }
    pid_t pid() const { return pid_; }
    // Stops the child as Ctrl-Z stops a program: what it holds stays held.
    void Stop()
    {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    // Kills the child (SIGKILL, as a crash ends it) and waits for its end.
    void Kill()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    std::string path_;
};

// A file's bytes read through a descriptor opened while it still had its name, so that a test sees
// whether a sweep overwrote them before it removed the name (a second link would keep them: a
// sweep leaves a file that another name leads to unwiped).
class Witness {
public:
    explicit Witness(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Witness()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Witness(const Witness&) = delete;
    Witness& operator=(const Witness&) = delete;

    // What the file holds now from `from` on, at most `most` bytes; empty when it could not be
    // opened.
    std::string Bytes(off_t from = 0, size_t most = SIZE_MAX) const
    {
        std::string bytes;
        char piece[65536];
        for (off_t at = from; fd_ >= 0 && bytes.size() < most;) {
            const ssize_t n = ::pread(fd_, piece, std::min(sizeof piece, most - bytes.size()), at);
            if (n <= 0) break;
            bytes.append(piece, static_cast<size_t>(n));
            at += n;
        }
        return bytes;
    }
    // The file's status now (its size, times and names left); false when it could not be opened.
    bool Status(struct stat* st) const { return fd_ >= 0 && ::fstat(fd_, st) == 0; }
    // The file still has all its `size` bytes, and none is left of `clear`'s first byte.
    bool Overwritten(size_t size, char clear) const
    {
        const std::string bytes = Bytes();
        return bytes.size() == size && bytes.find(clear) == std::string::npos;
    }

private:
    int fd_;
};

// A new temporary (GetTempFileNameW, prefix "AHA") in the user's temporary folder holding
// `content`; its path, empty on failure.
inline std::string MakeTemporaryHolding(const std::string& content)
{
    WCHAR folder[MAX_PATH], name[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, folder);
    if (n == 0 || n >= MAX_PATH || GetTempFileNameW(folder, u"AHA", 0, name) == 0) return {};
    const std::string path = platform::U8(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// A program killed while it held clear content in a temporary, and one still living that holds the
// same: what a sweep must remove and what it must leave. `Ready()` tells both were made and the
// killed one's file is still there.
class KilledAndLivingHolders {
public:
    explicit KilledAndLivingHolders(std::string clear = std::string(100000, 'c'))
        : clear_(std::move(clear)), killed_(Make()), living_(Make()), witness_(killed_.path())
    {
        killed_.Kill();
    }

    bool Ready() const
    {
        return !killed_.path().empty() && !living_.path().empty() && ::access(killed_.path().c_str(), F_OK) == 0;
    }
    // The killed one's file is gone, and its bytes were overwritten before it went.
    bool KilledOnesGone() const
    {
        return ::access(killed_.path().c_str(), F_OK) != 0 && !clear_.empty() &&
               witness_.Overwritten(clear_.size(), clear_[0]);
    }
    // The living one's file still holds all it was given.
    bool LivingOneKept() const
    {
        std::ifstream kept(living_.path(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()) == clear_;
    }

private:
    std::function<std::string()> Make() const
    {
        return [this] { return MakeTemporaryHolding(clear_); };
    }

    std::string clear_;
    HeldInChild killed_, living_;
    Witness witness_;
};

// The records folders of temporaries that the platform refuses rather than mends, as rows: what it
// is, how to make it at `records` (false where it could not be made), and the end of the reason the
// platform gives ("Temporaries are refused: the records folder <records> " followed by it). A
// folder of another account's needs the superuser to make: elsewhere its row is left out, and
// standard output says so.
struct RefusedRecordFolder {
    const char* what;
    std::function<bool()> make;
    std::string why;
};

inline std::vector<RefusedRecordFolder> RefusedRecordFolders(const std::string& records, const std::string& elsewhere)
{
    std::vector<RefusedRecordFolder> rows = {
        {"a link", [=] { return ::symlink(elsewhere.c_str(), records.c_str()) == 0; }, "is a link."},
    };
    if (::geteuid() == 0) {
        rows.push_back(
            {"another account's",
             [=] { return ::mkdir(records.c_str(), 0700) == 0 && ::chown(records.c_str(), 65534, 65534) == 0; },
             "is not the user's own (its owner is 65534)."});
    } else {
        std::cout << "[ SKIPPED ROW ] a records folder of another account's: only the superuser can make one here\n";
    }
    return rows;
}

}  // namespace platform::testing

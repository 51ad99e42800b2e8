// The launch journal: launches written to a file instead of started, for tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "kernel/internal.h"

namespace platform {
namespace {

// Launches are kept as JSON lines in one file under the platform's state area, one object a line,
// and read back in file order. A mode tells callers whether to record a launch instead of starting
// it: an explicit setting wins, else an environment variable is asked. AppendLaunchRecord builds a
// whole line with AppendJson and writes it in one call, and ReadLaunchJournal gives each line to
// LineReader, which knows just the JSON the writer makes. The mutex guards the mode setting and,
// within this process, the append.
std::mutex gJournalMutex;
// While this is false gMode is not looked at and the environment decides.
bool gModeSet = false;
LaunchJournalMode gMode = LaunchJournalMode::Off;

// Reading and clearing the journal come through here too, so they also create its folder. The
// chmod narrows a folder that was there already or that the umask left wider.
DWORD JournalPath(std::filesystem::path* out)
{
    std::filesystem::path state, dir;
    DWORD err = GetPlatformFolder(PlatformArea::State, &state);
    if (err == ERROR_SUCCESS) err = JoinUnderRoot(state, std::string_view("shell"), &dir);
    if (err != ERROR_SUCCESS) return err;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return kernel::ErrnoToWin32(ec.value());
    ::chmod(dir.c_str(), 0700);
    *out = dir / "launches.jsonl";
    return ERROR_SUCCESS;
}

// Newlines must be escaped above all, because the reader takes one line for one record.
void AppendJson(std::string& out, std::u16string_view text)
{
    std::string utf8;
    Utf16ToUtf8(text, utf8);  // journal texts come from checked paths and arguments
    out += '"';
    // Unsigned, since with a signed char the bytes of non-ASCII UTF-8 would be negative and fall
    // into the escape branch below 0x20.
    for (unsigned char c : utf8) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// A reader for exactly the lines AppendLaunchRecord writes.
class LineReader {
public:
    explicit LineReader(std::string_view line) : s_(line) {}

    // Stops at the closing brace and ignores what follows it. Keys may come in any order, a
    // missing one leaves its field empty, and an unknown one is skipped if its value is a string.
    // After false, the record may be half filled and must be dropped.
    bool Record(LaunchRecord* r)
    {
        if (!Expect('{')) return false;
        for (bool first = true;; first = false) {
            Skip();
            if (Peek() == '}') {
                ++i_;
                return true;
            }
            if (!first && !Expect(',')) return false;
            std::u16string key;
            if (!String(&key) || !Expect(':')) return false;
            if (key == u"argv") {
                if (!Array(&r->argv)) return false;
                continue;
            }
            std::u16string value;
            if (!String(&value)) return false;
            if (key == u"source")
                r->source = value;
            else if (key == u"verb")
                r->verb = value;
            else if (key == u"file")
                r->file = value;
            else if (key == u"directory")
                r->directory = value;
        }
    }

private:
    void Skip()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }
    // The end of the line reads as NUL, which no caller expects, so a line cut short fails instead
    // of running past its end.
    char Peek()
    {
        Skip();
        return i_ < s_.size() ? s_[i_] : '\0';
    }
    bool Expect(char c)
    {
        if (Peek() != c) return false;
        ++i_;
        return true;
    }
    bool Array(std::vector<std::u16string>* out)
    {
        if (!Expect('[')) return false;
        if (Peek() == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            std::u16string v;
            if (!String(&v)) return false;
            out->push_back(std::move(v));
            if (Peek() == ']') {
                ++i_;
                return true;
            }
            if (!Expect(',')) return false;
        }
    }
    // Blanks are skipped before the opening quote but kept inside the text. The bytes are gathered
    // first and converted as a whole, so a multi-byte character is never converted in pieces.
    bool String(std::u16string* out)
    {
        if (!Expect('"')) return false;
        std::string utf8;
        while (i_ < s_.size() && s_[i_] != '"') {
            char c = s_[i_++];
            if (c != '\\') {
                utf8 += c;
                continue;
            }
            if (i_ >= s_.size()) return false;
            char e = s_[i_++];
            switch (e) {
                case 'n':
                    utf8 += '\n';
                    break;
                case 'r':
                    utf8 += '\r';
                    break;
                case 't':
                    utf8 += '\t';
                    break;
                case 'u': {
                    if (i_ + 4 > s_.size()) return false;
                    // One byte is enough because the writer uses this form only for values below
                    // 0x20.
                    utf8 += static_cast<char>(std::strtol(std::string(s_.substr(i_, 4)).c_str(), nullptr, 16));
                    i_ += 4;
                    break;
                }
                // An escaped quote or backslash stands for itself.
                default:
                    utf8 += e;
            }
        }
        // The text ran to the end of the line without a closing quote.
        if (i_ >= s_.size()) return false;
        ++i_;
        return Utf8ToUtf16(utf8, *out);
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

void SetLaunchJournalMode(LaunchJournalMode mode)
{
    std::lock_guard<std::mutex> lock(gJournalMutex);
    gModeSet = true;
    gMode = mode;
}

// The next query falls back to the environment; the old mode stays stored but unused.
void ClearLaunchJournalModeSetting()
{
    std::lock_guard<std::mutex> lock(gJournalMutex);
    gModeSet = false;
}

LaunchJournalMode GetLaunchJournalMode()
{
    {
        std::lock_guard<std::mutex> lock(gJournalMutex);
        if (gModeSet) return gMode;
    }
    // Read afresh on each call without a setting, so a change of the variable takes effect at
    // once. An unknown value counts as Off.
    const char* value = std::getenv("KR_LAUNCH_JOURNAL");
    if (value == nullptr) return LaunchJournalMode::Off;
    std::string v(value);
    if (v == "shell") return LaunchJournalMode::Shell;
    if (v == "all" || v == "1") return LaunchJournalMode::All;
    return LaunchJournalMode::Off;
}

DWORD AppendLaunchRecord(const LaunchRecord& record)
{
    std::filesystem::path path;
    DWORD err = JournalPath(&path);
    if (err != ERROR_SUCCESS) return err;
    std::string line = "{\"source\":";
    AppendJson(line, record.source);
    line += ",\"verb\":";
    AppendJson(line, record.verb);
    line += ",\"file\":";
    AppendJson(line, record.file);
    line += ",\"directory\":";
    AppendJson(line, record.directory);
    line += ",\"argv\":[";
    for (std::size_t i = 0; i < record.argv.size(); ++i) {
        if (i) line += ',';
        AppendJson(line, record.argv[i]);
    }
    line += "]}\n";
    std::lock_guard<std::mutex> lock(gJournalMutex);
    // One write of a whole line with O_APPEND, so lines of several processes never interleave.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return kernel::ErrnoToWin32(errno);
    ssize_t n = ::write(fd, line.data(), line.size());
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    // A short write leaves errno without meaning, so it gets an error of its own.
    if (n != static_cast<ssize_t>(line.size())) return n < 0 ? kernel::ErrnoToWin32(e) : ERROR_WRITE_FAULT;
    return ERROR_SUCCESS;
}

std::vector<LaunchRecord> ReadLaunchJournal()
{
    std::vector<LaunchRecord> records;
    std::filesystem::path path;
    if (JournalPath(&path) != ERROR_SUCCESS) return records;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        LaunchRecord r;
        // A line that does not parse is left out and the reading goes on with the next.
        if (LineReader(line).Record(&r)) records.push_back(std::move(r));
    }
    return records;
}

// The next append creates the file again through O_CREAT.
void ClearLaunchJournal()
{
    std::filesystem::path path;
    if (JournalPath(&path) == ERROR_SUCCESS) ::unlink(path.c_str());
}

}  // namespace platform

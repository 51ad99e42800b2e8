/*
 * Takes debug text in narrow or wide form, prints it to stderr if the environment asks for it, and
 * keeps it in memory while a capture is running. Both entry points pass through Emit, and one
 * process-wide sink guarded by a mutex holds the captured texts.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/core_debug.h"
#include "platform/core_string.h"

namespace {

struct DebugSink {
    std::mutex mutex;
    bool capturing = false;
    std::vector<std::string> captured;
};

DebugSink& Sink()
{
    // Never destroyed: modules may still write while the process exits.
    static DebugSink* sink = new DebugSink();
    return *sink;
}

void Emit(std::string text)
{
    // Read once, at the first message; later changes to the variable have no effect.
    static const bool toStderr = [] {
        const char* v = std::getenv("KR_DEBUG_OUTPUT");
        return v && std::strcmp(v, "1") == 0;
    }();
    if (toStderr) std::fprintf(stderr, "%s\n", text.c_str());
    DebugSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    if (sink.capturing) sink.captured.push_back(std::move(text));
}

}  // namespace

void OutputDebugStringA(LPCSTR text)
{
    if (!text) return;
    try {
        Emit(text);
    } catch (...) {
        // Out of memory for a debugging aid: the text is dropped.
    }
}

void OutputDebugStringW(LPCWSTR text)
{
    if (!text) return;
    try {
        std::string utf8;
        if (!platform::Utf16ToUtf8(std::u16string_view(text, platform::WideLength(text)), utf8)) {
            utf8 = "(ill-formed text)";
        }
        Emit(std::move(utf8));
    } catch (...) {
    }
}

namespace platform {

void StartDebugOutputCapture()
{
    DebugSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.capturing = true;
    // A new capture drops texts left from an earlier one.
    sink.captured.clear();
}

std::vector<std::string> TakeDebugOutput()
{
    DebugSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    // Hands over the texts and leaves an empty list; capturing goes on.
    return std::exchange(sink.captured, {});
}

void StopDebugOutputCapture()
{
    DebugSink& sink = Sink();
    std::lock_guard<std::mutex> lock(sink.mutex);
    sink.capturing = false;
    // Unread texts are lost, so take them before stopping.
    sink.captured.clear();
}

}  // namespace platform

// Moving a finished protected file to the first free name without ever replacing a file.
#include <cstdio>
#include <set>
#include <string>

#include "baselib/KrBase.h"
#include "baselib/KrLogging.h"
#include "doccom/GlobalTools.h"
#include "platform/kernel.h"

namespace {

// The counters the unique-name search tries before it gives up.
constexpr int kLastCounter = 9999;

// `path` with the counter put in as the unique-name search writes it.
std::u16string WithCounter(const std::u16string& path, int counter)
{
    const std::size_t slash = path.rfind(u'/');
    std::size_t dot = path.rfind(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) dot = path.size();
    return path.substr(0, dot) + u"(" + KrBase::WStringFromUTF8(std::to_string(counter)) + u")" + path.substr(dot);
}

}  // namespace

namespace GlobalTools {

bool MoveToFreeFilepath(const std::u16string& temporary, std::u16string& destination, DWORD& error, bool clearContent)
{
    const std::u16string preferred = destination;
    // Names a move found taken although the search saw no file there to read (a link to nothing, a
    // file open to no other reader): the search would hand them back again.
    std::set<std::u16string> taken;
    int counter = 0;
    for (int attempt = 0; attempt <= kLastCounter + 1; ++attempt) {
        std::u16string candidate = GetUniqueFilepath(preferred);
        // Every name taken: the search hands the preferred one back, which exists.
        if (candidate == preferred && KrBase::FileIsReadable(preferred))
            candidate = WithCounter(preferred, kLastCounter);
        while (taken.count(candidate) && counter < kLastCounter) candidate = WithCounter(preferred, ++counter);
        destination = candidate;
        const bool moved = clearContent ? KrBase::MoveFileWithCopyFallback(temporary, candidate, false) != 0
                                        : MoveFileExW(temporary.c_str(), candidate.c_str(), MOVEFILE_COPY_ALLOWED);
        if (moved) return true;
        error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return false;
        if (candidate == WithCounter(preferred, kLastCounter)) return false;
        taken.insert(candidate);
    }
    return false;
}

void TellWrittenUnderAnotherName(UINT text, const std::u16string& wanted, const std::u16string& written)
{
    if (written == wanted) return;
    std::u16string line = LoadResourceString(text);
    KrBase::ReplaceAll(line, u"%w", wanted);
    KrBase::ReplaceAll(line, u"%s", written);
    const std::string bytes = KrBase::UTF8StringFromW(line);
    KrClassLog("KrCOM3.GlobalTools")(KrClassLog::kInfo, bytes);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace GlobalTools

// The group cache file. Whole versus piecewise: the records read from any prefix are the first
// records of the whole, and a prefix ends complete only where the whole does. Decode-encode: the
// records written again read back the same, complete. The upgrade of the earlier 8-bit form either
// leaves the file as it was or leaves a file whose wide form reads to its end marker.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/KrBase.h"
#include "krfuzz.h"
#include "outlook/GroupCache.h"
#include "platform/core_string.h"

namespace {

const std::filesystem::path& Folder()
{
    static const std::filesystem::path folder = [] {
        char pattern[] = "/tmp/kr-outlook-fuzz-XXXXXX";
        std::filesystem::path p = ::mkdtemp(pattern);
        ::setenv("KR_PLATFORM_ROOT", p.c_str(), 1);
        return p;
    }();
    return folder;
}

bool IsPrefix(const std::vector<GroupCache::Record>& part, const std::vector<GroupCache::Record>& whole)
{
    if (part.size() > whole.size()) return false;
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (!(part[i] == whole[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<GroupCache::Record> whole;
    const GroupCache::Status status = GroupCache::Parse(bytes, &whole);

    for (std::size_t cut : {size / 3, size / 2, size - size / 4, size ? size - 1 : 0}) {
        std::vector<GroupCache::Record> part;
        const GroupCache::Status partStatus = GroupCache::Parse(bytes.substr(0, cut), &part);
        KR_FUZZ_CHECK(IsPrefix(part, whole));
        if (partStatus == GroupCache::Status::Complete)
            KR_FUZZ_CHECK(status == GroupCache::Status::Complete && part == whole);
    }

    std::string written = GroupCache::ByteOrderMark();
    for (const GroupCache::Record& r : whole) GroupCache::AppendRecord(written, r.group, r.members);
    GroupCache::AppendEndMarker(written);
    std::vector<GroupCache::Record> again;
    KR_FUZZ_CHECK(GroupCache::Parse(written, &again) == GroupCache::Status::Complete);
    KR_FUZZ_CHECK(again == whole);

    const std::filesystem::path file = Folder() / "GroupsCache";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(size));
    }
    const bool upgraded = KrBase::UpgradeADGroupCacheToUnicode(platform::U16(file.string()));
    std::ifstream in(file, std::ios::binary);
    const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!upgraded) {
        KR_FUZZ_CHECK(now == bytes);
    } else if (bytes.substr(0, 2) != "\xFF\xFE") {
        std::vector<GroupCache::Record> converted;
        KR_FUZZ_CHECK(GroupCache::Parse(now, &converted) == GroupCache::Status::Complete);
    }
    return 0;
}

// Addressing in the mail store, each case beside the same number of plain SMTP recipient rows
// resolved by the same session (the anchor), repetitions interleaved at random; the table at the
// end gives our speed over the anchor's with its spread.
//  - nested-lists/N: GetRecipients over N recipient rows, each a distribution list nested five
//    deep whose innermost list holds one SMTP address, at N = 500 and 5,000.
//  - group-member/N: IsMemberOfGroup of the last member of a group of N members (read from the
//    group cache file), at N = 500 and 5,000.
// Goal: the time per address (items per second in the output) at 5,000 within 20 % of that at
// 500, no quadratic growth.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/anchored.h"
#include "outlook/GroupCache.h"
#include "outlook/KrMapi.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"
#include "platform/mapi_testing.h"

namespace {

using platform::com::ComPtr;
using platform::mail::Property;
using platform::mail::PropertyRow;
namespace mail = platform::mail;

constexpr const char* kProfile = "Bench";
constexpr int kDepth = 5;

std::string ListId(int row, int level)
{
    return std::string(4, '\0') + std::string("\xDC\xA7\x40\xC8\xC0\x42\x10\x1A\xB4\xB9\x08\x00\x2B\x2F\xE1\x82", 16) +
           "L" + std::to_string(row) + "." + std::to_string(level);
}

PropertyRow SmtpRow(const std::string& address)
{
    return {Property::String8(0x3002, "SMTP"), Property::String8(0x3003, address), Property::String8(0x3001, address),
            Property::Long(0x0FFE, MAPI_MAILUSER), Property::Long(0x0C15, MAPI_TO)};
}

PropertyRow ListRow(const std::string& id)
{
    return {Property::String8(0x3002, "MAPIPDL"), Property::Binary(0x0FFF, id), Property::String8(0x3001, "list"),
            Property::Long(0x0FFE, MAPI_DISTLIST), Property::Long(0x0C15, MAPI_TO)};
}

std::string Address(int i)
{
    return "user" + std::to_string(i) + "@corp.test";
}

// The mail store, the session and the group cache file, made once for the run.
struct World {
    World()
    {
        char pattern[] = "/tmp/kr-addressing-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("KR_PLATFORM_ROOT", root.c_str(), 1);
        MAPIInitialize(nullptr);
        mail::StoreSetup store;
        store.displayName = u"Mailbox";
        store.provider = mail::kPrivateMailboxProvider;
        store.isDefault = true;
        mail::CreateProfile(kProfile, {store}, true);
        mail::AddressBookData book;
        for (int row = 0; row < 5000; ++row) {
            for (int level = 0; level < kDepth; ++level) {
                mail::AddressBookEntry list;
                list.entryId = ListId(row, level);
                list.objectType = MAPI_DISTLIST;
                list.contents = {level + 1 < kDepth ? ListRow(ListId(row, level + 1)) : SmtpRow(Address(row))};
                book.entries.push_back(std::move(list));
            }
        }
        mail::SetProfileAddressBook(kProfile, book);
        for (int n : {500, 5000}) {
            std::vector<PropertyRow> lists, plain;
            for (int i = 0; i < n; ++i) {
                lists.push_back(ListRow(ListId(i, 0)));
                plain.push_back(SmtpRow(Address(i)));
            }
            const std::string drafts = mail::FolderEntryId(kProfile, 0, u"Drafts");
            mail::AddMessage(kProfile, drafts, {{}, {}, lists}, &listMessages[n]);
            mail::AddMessage(kProfile, drafts, {{}, {}, plain}, &plainMessages[n]);
        }
        // One cache file with both groups.
        std::string file = GroupCache::ByteOrderMark();
        for (int n : {500, 5000}) {
            std::vector<std::u16string> members;
            for (int i = 0; i < n; ++i) members.push_back(platform::U16(Address(i)));
            GroupCache::AppendRecord(file, platform::U16("G" + std::to_string(n)), members);
        }
        GroupCache::AppendEndMarker(file);
        const std::filesystem::path cache(platform::U8(KrMapi::GroupCachePath()));
        std::filesystem::create_directories(cache.parent_path());
        std::ofstream(cache, std::ios::binary) << file;
        mapi.StartUp(nullptr);
        int member = 0;
        const char* probe = "nobody@corp.test";
        mapi.IsMemberOfGroup("G500", &probe, 1, &member);  // loads the cache file
    }
    ComPtr<IMAPITable> Table(const std::string& id)
    {
        ComPtr<IMessage> message;
        ULONG type = 0;
        std::string bytes = id;
        mapi.Session()->OpenEntry(static_cast<ULONG>(bytes.size()), reinterpret_cast<LPENTRYID>(bytes.data()),
                                  &IID_IMessage, 0, &type, reinterpret_cast<IUnknown**>(&message));
        ComPtr<IMAPITable> table;
        if (message) message->GetRecipientTable(0, &table);
        return table;
    }

    std::filesystem::path root;
    KrMapi mapi;
    std::map<int, std::string> listMessages, plainMessages;
};

World& TheWorld()
{
    static World* world = new World();
    return *world;
}

void Resolve(benchmark::State& state, const std::string& message, int n)
{
    World& world = TheWorld();
    for (auto _ : state) {
        ComPtr<IMAPITable> table = world.Table(message);
        RecipientArray out;
        if (!table || world.mapi.GetRecipients(table.Get(), out) != S_OK || out.size() != static_cast<size_t>(n)) {
            state.SkipWithError("resolution failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void Member(benchmark::State& state, int n)
{
    World& world = TheWorld();
    const std::string group = std::string("G") + std::to_string(n);
    const std::string last = Address(n - 1);
    const char* address = last.c_str();
    for (auto _ : state) {
        int member = 0;
        world.mapi.IsMemberOfGroup(group.c_str(), &address, 1, &member);
        if (member != 1) {
            state.SkipWithError("not a member");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void Register()
{
    for (int n : {500, 5000}) {
        const std::string size = std::to_string(n);
        benchmark::RegisterBenchmark(("ours/nested-lists/" + size).c_str(), [n](benchmark::State& s) {
            Resolve(s, TheWorld().listMessages[n], n);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("smtp/nested-lists/" + size).c_str(), [n](benchmark::State& s) {
            Resolve(s, TheWorld().plainMessages[n], n);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("ours/group-member/" + size).c_str(), [n](benchmark::State& s) {
            Member(s, n);
        })->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("smtp/group-member/" + size).c_str(), [n](benchmark::State& s) {
            Resolve(s, TheWorld().plainMessages[n], n);
        })->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Register();
    const int result = krbench::RunAnchored(argc, argv, "ours", "smtp", 5);
    TheWorld().mapi.CleanUp();
    std::error_code ec;
    std::filesystem::remove_all(TheWorld().root, ec);
    return result;
}

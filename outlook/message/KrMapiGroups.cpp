// Directory groups: membership upward (the groups above a recipient's directory entry) and
// downward (the group's members, from the directory or from the group cache file written at an
// online start).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "KrMapiInternal.h"
#include "MapiBlock.h"
#include "baselib/KrBase.h"
#include "outlook/ClientOptions.h"
#include "outlook/GroupCache.h"
#include "platform/com_ptr.h"
#include "platform/core_string.h"

using outlook::MapiBlock;
using outlook::OlLog;
using outlook::OlScope;
using outlook::RowSet;
using platform::com::ComPtr;
using namespace outlook::krmapi;

namespace {

// Folds only A to Z, so every other byte, including those of multi-byte characters, passes through
// unchanged. IsMemberOfGroup uses the result both as the key into entryIdCache_ and to compare
// addresses.
std::string LoweredAscii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Compares group names for IsMemberOfGroup. Only ASCII letters are folded, so names that differ in
// the case of an accented letter count as different.
bool SameIgnoringCase(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

std::filesystem::path NativePath(const std::u16string& path)
{
    return std::filesystem::path(platform::U8(path));
}

// The cache replaces the old one in one rename, so that a failed write leaves the last good file.
bool WriteCacheFile(const std::u16string& path, const std::string& bytes)
{
    // GroupCachePath returns an empty path when there is no application data folder, and then
    // nothing is written.
    if (path.empty()) return false;
    const std::filesystem::path target = NativePath(path);
    std::filesystem::path temporary = target;
    // The temporary file sits beside the target because a rename cannot be relied on to cross file
    // systems.
    temporary += ".new";
    {
        // The inner block closes the stream before the rename below touches the file.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing here brings out write errors that buffering would otherwise hide until the
        // destructor, where nobody could see them. A failed open also ends up here, since the
        // stream is then already in a failed state.
        if (!out.flush()) {
            std::error_code ec;
            std::filesystem::remove(temporary, ec);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, target, ec);
    if (ec) std::filesystem::remove(temporary, ec);
    return !ec;
}

}  // namespace

std::u16string KrMapi::GroupCachePath()
{
    const std::u16string folder = KrBase::GetAppDataFolder();
    if (folder.empty()) return {};
    return folder + u"/Orvanta/GroupsCache";
}

// Until entryIdCache_ is filled again, IsMemberOfGroup finds no entry ID for an address and
// decides from the group's member list alone.
void KrMapi::CleanupSenderRecipientEntryIDContext()
{
    entryIdCache_.clear();
}

// Expands each group named by the policy through the directory and writes the results as one cache
// file. adRuleSetup_ is false while this runs and stays false on the early returns. It becomes
// true once the groups have been worked through, even if none could be resolved.
void KrMapi::CacheDistributionLists()
{
    OlScope scope(Log(), "CacheDistributionLists");
    adRuleSetup_ = false;
    ComPtr<IPluginPolicy> policy;
    LONG count = 0;
    {
        ComPtr<IPlugin> plugin = AddinPlugin();
        // A missing plugin becomes E_POINTER, so it takes the failure branch below. There the
        // short-circuit keeps the null policy from being dereferenced. Success with a null policy
        // is caught separately, first.
        HRESULT hr = plugin ? plugin->get_Policy(&policy) : E_POINTER;
        if (SUCCEEDED(hr) && !policy) {
            Log()(OlLog::kError, "CacheDistributionLists: Unable to GetPolicy from Plugin. returning");
            return;
        }
        if (FAILED(hr) || FAILED(policy->get_ActiveDirectoryInRulesCount(&count))) {
            Log()(OlLog::kError, "CacheDistributionLists: Unable to get ADGroups list from Plugin Polciy");
            return;
        }
    }
    if (count <= 0) {
        Log()(OlLog::kInfo, "CacheDistributionLists: Unable to get groups or no groups in rules file. Exiting.");
        return;
    }
    // All names are copied out before any directory work starts. An item that cannot be read
    // leaves its slot empty, and the loop below skips it.
    std::vector<std::string> names(static_cast<std::size_t>(count));
    for (LONG i = 0; i < count; ++i) {
        // Resetting the pointer on each pass keeps a failed call from freeing the previous string
        // twice. SysFreeString accepts null.
        BSTR group = nullptr;
        if (SUCCEEDED(policy->get_ActiveDirectoryInRulesItem(i, &group)))
            names[static_cast<std::size_t>(i)] = KrBase::UTF8StringFromW(KrBase::WStringFromBSTR(group));
        SysFreeString(group);
    }
    try {
        std::string file;
        for (const std::string& name : names) {
            if (name.empty()) {
                Log()(OlLog::kInfo, "CacheDistributionLists: Group entry in the list is null, skip it");
                continue;
            }
            // The inner handler confines a failure to one group, so the remaining groups still
            // reach the file.
            try {
                AddressList members;
                // Passing false forces the directory lookup, since the cache is what is being
                // rebuilt. A group that cannot be resolved, or has no members, gets no record.
                if (!GetDistributionListMembers(name, members, false) || members.empty()) continue;
                std::vector<std::u16string> wide;
                for (const std::string& member : members) wide.push_back(KrBase::WStringFromA(member));
                // The byte order mark goes in only with the first record. An empty buffer after
                // the loop therefore means that no group was resolved, and the existing cache file
                // is left alone.
                if (file.empty()) file = GroupCache::ByteOrderMark();
                GroupCache::AppendRecord(file, KrBase::WStringFromUTF8(name), wide);
            } catch (...) {
                Log()(OlLog::kError,
                      "CacheDistributionLists: Unknown exception happened when writing the ADGroup info "
                      "into cache file");
            }
        }
        if (!file.empty()) {
            GroupCache::AppendEndMarker(file);
            if (WriteCacheFile(GroupCachePath(), file)) {
                Log()(OlLog::kInfo, "CacheDistributionLists: MemberList Cache file created/updated successfully");
                // A map that is already loaded is kept as it is; the new file is read now only if
                // nothing is in memory yet.
                if (offlineCache_.empty()) ReadFromCache();
            } else {
                Log()(OlLog::kError, "CacheDistributionLists: unable to write the cache file.");
            }
        }
    } catch (...) {
        Log()(OlLog::kError, "CacheDistributionLists: unknown exception thrown when creating ADGroup MemberList Cache");
    }
    adRuleSetup_ = true;
}

// Fills offlineCache_ from the cache file, keyed by the wide group name. The file is first brought
// to Unicode form, because the parser works on that form. Failures are logged and not returned, so
// callers check whether the map is still empty.
void KrMapi::ReadFromCache()
{
    OlScope scope(Log(), "ReadFromCache");
    const std::u16string path = GroupCachePath();
    if (!KrBase::UpgradeADGroupCacheToUnicode(path)) {
        Log()(OlLog::kError,
              "ReadFromCache: Failed to convert GroupCache file to Unicode. Delete the local file and "
              "connect to Exchange Server to fix this issue.");
        return;
    }
    try {
        std::ifstream in(NativePath(path), std::ios::binary);
        if (!in) return;
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<GroupCache::Record> records;
        const GroupCache::Status status = GroupCache::Parse(bytes, &records);
        // Rejects the file only if parsing failed, gave no record and the two-byte mark is
        // missing. Records read before a malformed part are still loaded, so a damaged tail does
        // not cost the groups ahead of it.
        if (status == GroupCache::Status::Malformed && records.empty() &&
            (bytes.size() < 2 || bytes.compare(0, 2, GroupCache::ByteOrderMark()) != 0)) {
            Log()(OlLog::kError, "ReadFromCache: Group cache file is not in Unicode. Failed to load cache in memory.");
            return;
        }
        for (const GroupCache::Record& record : records) {
            AddressList members;
            for (const std::u16string& member : record.members) members.push_back(KrBase::AStringFromW(member));
            // emplace does not overwrite, so a group that is already in the map keeps its earlier
            // members.
            offlineCache_.emplace(record.group, std::move(members));
        }
        Log()(OlLog::kInfo, "ReadFromCache: Done loading close the cache file");
    } catch (...) {
        Log()(OlLog::kError, "ReadFromCache: Unknown exception occured when reading from ADGroupOfflineCache");
    }
}

// Appends the group's member addresses, either from offlineCache_, loaded on first need, or from
// the directory. In cache mode a group without a record gives false.
bool KrMapi::GetDistributionListMembers(const std::string& group, AddressList& members, bool useOfflineCache)
{
    OlScope scope(Log(), "GetDistributionListMembers");
    if (useOfflineCache) {
        if (offlineCache_.empty()) ReadFromCache();
        if (offlineCache_.empty()) {
            Log()(OlLog::kError,
                  "GetDistributionListMembers: Unable to locate or load cache file ... may be not have "
                  "been started online since ADrules added");
            return false;
        }
        auto found = offlineCache_.find(KrBase::WStringFromUTF8(group));
        if (found == offlineCache_.end()) return false;
        members.insert(members.end(), found->second.begin(), found->second.end());
        return true;
    }
    // This buffer owns the entry ID bytes and must outlive the call below, which only borrows a
    // pointer to them.
    Bytes id;
    ULONG cb = 0;
    if (!GetEntryIDForDisplayNameUsingGAL(KrBase::WStringFromUTF8(group), cb, id)) {
        Log()(OlLog::kInfo, "GetDistributionListMembers: unable to find group in GAL ... may be offline");
        return false;
    }
    // The emptiness test runs after the expansion and covers the whole list, including anything
    // the caller passed in. Pass an empty list if the result is to mean that this group has
    // members.
    return GetMembersOfADGroupOfEntryID(cb, reinterpret_cast<LPENTRYID>(id.data()), members) && !members.empty();
}

bool KrMapi::GetMembersOfADGroupOfEntryID(ULONG cb, LPENTRYID entryId, AddressList& members)
{
    EntrySet entered;
    return MembersOfGroup(cb, entryId, members, entered, 0);
}

// Walks down through nested groups, adding user addresses to one shared list. The entered set
// spans the whole walk, not just the current branch, so a group reached by two routes is expanded
// once. If A contains B and B contains A, then A enters at depth 0, B at depth 1, and A is refused
// at depth 2.
bool KrMapi::MembersOfGroup(ULONG cb, LPENTRYID entryId, AddressList& members, EntrySet& entered, int depth)
{
    if (!entryId || !cb) return false;
    // Entry IDs are binary and may contain zero bytes, so the set key is built with an explicit
    // length.
    const auto* raw = reinterpret_cast<const char*>(entryId);
    // Groups that contain each other, or nest beyond reason, add nothing more.
    if (depth >= kMaxNesting || !entered.insert(std::string(raw, cb)).second) return false;
    if (!GetContentTableOfGALFromAddressBook() || !gal_) {
        Log()(OlLog::kError, "GetMembersOfADGroupOfEntryID: Unable to Open GAL");
        return false;
    }
    ComPtr<IMAPIContainer> group;
    ComPtr<IMAPITable> table;
    ULONG type = 0;
    // The order of these columns fixes the lpProps indexes used below: 0 entry ID, 1 object type,
    // 2 SMTP address, 3 proxy addresses.
    SizedSPropTagArray(4, columns) = {4, {PR_ENTRYID, PR_OBJECT_TYPE, PR_SMTP_ADDRESS_A, PR_EMS_AB_PROXY_ADDRESSES_A}};
    RowSet rows;
    if (FAILED(gal_->OpenEntry(cb, entryId, &IID_IMAPIContainer, MAPI_BEST_ACCESS, &type,
                               reinterpret_cast<IUnknown**>(&group))) ||
        !group || FAILED(group->GetContentsTable(0, &table)) || !table ||
        FAILED(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0)) ||
        FAILED(HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)) ||
        !rows.get()) {
        return false;
    }
    // An empty table counts as failure, not as a group without members, and the group's own
    // address is not added either.
    if (rows->cRows == 0) {
        Log()(OlLog::kInfo,
              "GetMembersOfADGroupOfEntryID: the group member list is empty in the row ... assume we are "
              "offline");
        return false;
    }
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        // A column without a value comes back with an error tag, so the tag is checked before the
        // value is read.
        if (!HasTag(row, 1, PR_OBJECT_TYPE) || row.cValues < 4) continue;
        const auto objectType = static_cast<ULONG>(row.lpProps[1].Value.l);
        if (objectType == MAPI_MAILUSER) {
            // Only addresses added for this user are searched for the primary one. With five
            // addresses already in the list, the search starts at index 5, so the same address may
            // also appear from another group.
            const std::size_t before = members.size();
            std::string primary;
            GetSMTPAddressesFromUserProps(row.lpProps[2], row.lpProps[3], &members, primary);
            // A member known only by its SMTP address still is a member.
            bool listed = false;
            for (std::size_t k = before; k < members.size() && !listed; ++k) listed = members[k] == primary;
            if (!primary.empty() && !listed) members.push_back(primary);
        } else if (objectType == MAPI_DISTLIST && HasTag(row, 0, PR_ENTRYID)) {
            const SBinary& id = row.lpProps[0].Value.bin;
            // The ID points into rows, which therefore has to stay alive during the recursion. The
            // result is ignored so that one unreadable subgroup does not fail the whole group.
            MembersOfGroup(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), members, entered, depth + 1);
        }
    }
    // Mail to the group's own address counts as membership.
    std::string own;
    GetAllSMTPAddressesForAnAddrBookEntry(cb, entryId, &members, own);
    return true;
}

// Picks the primary address in this order: the SMTP property, the first proxy with an upper-case
// "SMTP:" prefix, then the last SMTP proxy of any case. With no SMTP property and the proxies
// "smtp:a", "SMTP:b" and "smtp:c", all three go into the list and b is primary. The list pointer
// may be null.
void KrMapi::GetSMTPAddressesFromUserProps(const SPropValue& smtpValue, const SPropValue& proxyValue, AddressList* all,
                                           std::string& primary)
{
    primary.clear();
    if (smtpValue.ulPropTag == PR_SMTP_ADDRESS_A && smtpValue.Value.lpszA) primary = smtpValue.Value.lpszA;
    // Without proxies nothing is added to the list, even if primary is set. MembersOfGroup makes
    // up for that by adding the primary itself.
    if (proxyValue.ulPropTag != PR_EMS_AB_PROXY_ADDRESSES_A) return;
    std::string last;
    const SLPSTRArray& proxies = proxyValue.Value.MVszA;
    for (ULONG i = 0; i < proxies.cValues; ++i) {
        const char* value = proxies.lppszA[i];
        // The prefix test ignores case, so secondary addresses are collected too, while proxies of
        // other address types are skipped.
        if (!value || strncasecmp(value, "smtp:", 5) != 0) continue;
        last = value + 5;
        if (all) all->push_back(last);
        if (primary.empty() && std::strncmp(value, "SMTP:", 5) == 0) primary = last;
    }
    if (primary.empty()) primary = last;
}

bool KrMapi::GetParentADGroupsOfEntryID(ULONG cb, LPENTRYID entryId, GroupList& groups)
{
    EntrySet entered;
    return ParentGroups(cb, entryId, groups, entered, 0);
}

// Starts from an object that is already open, so its own entry ID is not in the entered set,
// unlike in a walk begun from an entry ID.
bool KrMapi::GetParentADGroupsOfMailUser(IMAPIProp* user, GroupList& groups)
{
    EntrySet entered;
    return ParentGroupsOfUser(user, groups, entered, 0);
}

// Opens one entry and hands it to ParentGroupsOfUser, which calls back here for each parent group.
// The entered set and the depth limit end that mutual recursion when groups contain each other.
bool KrMapi::ParentGroups(ULONG cb, LPENTRYID entryId, GroupList& groups, EntrySet& entered, int depth)
{
    if (!addressBook_ || !entryId || !cb) return false;
    const auto* raw = reinterpret_cast<const char*>(entryId);
    if (depth >= kMaxNesting || !entered.insert(std::string(raw, cb)).second) return false;
    ULONG type = 0;
    ComPtr<IUnknown> object;
    ComPtr<IMAPIProp> entry;
    if (FAILED(addressBook_->OpenEntry(cb, entryId, nullptr, 0, &type, &object)) || !object ||
        FAILED(object.As(&entry))) {
        return false;
    }
    return ParentGroupsOfUser(entry.Get(), groups, entered, depth);
}

// Collects display names upward: the entry's own, then those of its direct parents and, through
// ParentGroups, theirs. A parent is named by its row and again when it is opened, so the list can
// hold duplicates.
bool KrMapi::ParentGroupsOfUser(IMAPIProp* user, GroupList& groups, EntrySet& entered, int depth)
{
    if (!user) return false;
    ComPtr<IMAPITable> table;
    SizedSPropTagArray(3, columns) = {3, {PR_DISPLAY_NAME_W, PR_ENTRYID, PR_OBJECT_TYPE}};
    RowSet rows;
    if (FAILED(user->OpenProperty(PR_EMS_AB_IS_MEMBER_OF_DL, &IID_IMAPITable, 0, 0,
                                  reinterpret_cast<IUnknown**>(&table))) ||
        !table || FAILED(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0)) ||
        FAILED(HrQueryAllRows(table.Get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)) ||
        !rows.get()) {
        return false;
    }
    MapiBlock<SPropValue> own;
    // The entry's own name is included so that a recipient which is itself the wanted group can
    // match by name.
    if (SUCCEEDED(HrGetOneProp(user, PR_DISPLAY_NAME_W, &own)) && own.get() &&
        PROP_TYPE(own->ulPropTag) == PT_UNICODE && own->Value.lpszW) {
        groups.push_back(own->Value.lpszW);
    }
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow& row = rows->aRow[i];
        if (!HasTag(row, 2, PR_OBJECT_TYPE) || static_cast<ULONG>(row.lpProps[2].Value.l) != MAPI_DISTLIST) continue;
        // The name is taken from the row before the parent is opened, so it is kept even if the
        // entry ID is missing or the recursion stops there.
        if (HasTag(row, 0, PR_DISPLAY_NAME_W) && row.lpProps[0].Value.lpszW)
            groups.push_back(row.lpProps[0].Value.lpszW);
        if (HasTag(row, 1, PR_ENTRYID)) {
            const SBinary& id = row.lpProps[1].Value.bin;
            ParentGroups(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), groups, entered, depth + 1);
        }
    }
    // True means the entry had at least one row, whatever its type. With no rows the result is
    // false, although the entry's own name may already be in the list.
    return rows->cRows > 0;
}

// Tests each address against its parent groups first, if its entry ID is cached, and then against
// the group's member list, stopping at the first match. The answer goes through isMember, which
// may be null; the return value is S_OK either way. A null address array gives 0.
HRESULT KrMapi::IsMemberOfGroup(const char* group, const char* const* addresses, int count, int* isMember)
{
    OlScope scope(Log(), "IsMemberOfGroup");
    bool member = false;
    const std::string groupName = group ? group : "";
    const std::u16string groupW = KrBase::WStringFromUTF8(groupName);
    bool fetched = false;
    AddressList members;
    for (int i = 0; i < count && addresses && !member; ++i) {
        if (!addresses[i]) continue;
        const std::string address = LoweredAscii(addresses[i]);
        auto cached = entryIdCache_.find(address);
        if (cached != entryIdCache_.end()) {
            GroupList parents;
            // Working on a copy keeps the bytes valid even if entryIdCache_ changes during the
            // walk.
            Bytes id = cached->second;
            if (GetParentADGroupsOfEntryID(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                           parents)) {
                for (const std::u16string& parent : parents) {
                    if (!SameIgnoringCase(parent, groupW)) continue;
                    Log()(OlLog::kInfo,
                          "IsMemberOfGroup Found match by trying to match group with parents of recipient");
                    member = true;
                    break;
                }
            }
            if (member) break;
        }
        // Each address that matched no parent group is looked for among the members, so that a
        // recipient the rule names is never missed.
        if (!fetched) {
            // The list is fetched from the offline cache at most once per call, and only when an
            // address needs it. A failed fetch is not repeated; it leaves the list empty, so the
            // loop below finds nothing.
            GetDistributionListMembers(groupName, members, true);
            fetched = true;
        }
        for (const std::string& candidate : members) {
            if (LoweredAscii(candidate) != address) continue;
            Log()(OlLog::kInfo, "IsMemberOfGroup: Found match using members of group");
            member = true;
            break;
        }
    }
    if (isMember) *isMember = member ? 1 : 0;
    return S_OK;
}

/*
 * Exercises a Windows-style registry API whose hives are SQLite files, such as HKCU.db, in
 * config/registry under the root that the base fixture supplies. The early tests cover one
 * process: naming, sizes, types, ordering, deletion, the merged classes view, access rights and
 * refused input. The later ones damage, remove or lock the hive files, or fork children, to check
 * that processes see each other's changes and that a held lock delays them only within bounds.
 * Where children are involved, pipes or waitpid fix the order of events, and a child reports
 * through its exit status or a pipe, because a gtest failure inside it would not reach the parent.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/core_testroot_gtest.h"
#include "platform/registry.h"

namespace {

// Success is zero, which lets Get write "if (LSTATUS e = ...)" to mean that the call failed.
constexpr LSTATUS OK = ERROR_SUCCESS;

// Gives the raw UTF-16 bytes of a string, two per code unit, plus two zero bytes when withNul is
// set, so u"abc" becomes 8 bytes. Pass false when the text carries its own terminators or is meant
// to be stored without one.
std::vector<BYTE> Bytes(std::u16string_view s, bool withNul = true)
{
    std::vector<BYTE> b(reinterpret_cast<const BYTE*>(s.data()), reinterpret_cast<const BYTE*>(s.data() + s.size()));
    if (withNul) b.insert(b.end(), {0, 0});
    return b;
}

// The helpers that return a value use EXPECT or a marker result, because gtest's ASSERT macros
// work only in functions returning void.
class Registry : public platform::testing::PlatformRootTest {
protected:
    // Opens the key if it is there and otherwise makes it, along with missing parents on the path.
    // A failure is recorded and yields a null handle while the test goes on. The caller closes the
    // returned handle.
    HKEY Create(HKEY root, const char16_t* path, REGSAM access = KEY_ALL_ACCESS)
    {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &key, nullptr), OK);
        return key;
    }
    // Stores REG_SZ with its terminator counted in the size. A failed ASSERT here leaves this
    // helper but not the calling test, which runs on.
    void SetString(HKEY key, const char16_t* name, std::u16string_view value)
    {
        auto b = Bytes(value);
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, b.data(), static_cast<DWORD>(b.size())), OK);
    }
    void SetDword(HKEY key, const char16_t* name, DWORD value)
    {
        // The four bytes go in as they lie in memory, so on a little-endian machine 7 is stored as
        // 7, 0, 0, 0, the form that later tests compare with.
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), OK);
    }
    // The value as stored, or the error.
    LSTATUS Get(HKEY root, const char16_t* path, const char16_t* name, DWORD* type, std::vector<BYTE>* data)
    {
        HKEY key = nullptr;
        // Errors from opening the key and from querying the value come back the same way, so
        // ERROR_FILE_NOT_FOUND may mean that either one is missing.
        if (LSTATUS e = RegOpenKeyExW(root, path, 0, KEY_READ, &key)) return e;
        DWORD size = 0;
        // With no data buffer this call yields only the type and the size in bytes; the second
        // call then fills a buffer of just that size. If this call fails, data keeps what it held
        // before.
        LSTATUS e = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
        if (e == OK) {
            data->resize(size);
            e = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
        }
        RegCloseKey(key);
        return e;
    }
    std::u16string GetString(HKEY root, const char16_t* path, const char16_t* name)
    {
        DWORD type = 0;
        std::vector<BYTE> data;
        // The check for fewer than 2 bytes protects the subtraction below: for an empty value 0 /
        // 2 - 1 would wrap round to a huge length.
        if (Get(root, path, name, &type, &data) != OK || type != REG_SZ || data.size() < 2) return u"<missing>";
        // The last code unit is dropped as the terminator: 8 stored bytes are 4 units, giving a
        // string of 3.
        return std::u16string(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2 - 1);
    }
    // Lists names in the order in which the API enumerates them, without sorting, so callers can
    // check that order. A key that does not open gives an empty list, just as a key without
    // sub-keys does.
    std::vector<std::u16string> SubKeys(HKEY root, const char16_t* path)
    {
        std::vector<std::u16string> names;
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != OK) return names;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            // The length goes in as the buffer's capacity and comes out as the name's length
            // without the NUL, so it has to be reset on each round. 256 units hold the longest key
            // name, 255, and its NUL.
            DWORD len = 256;
            LSTATUS e = RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (e == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(e, OK);
            names.emplace_back(name, len);
        }
        RegCloseKey(key);
        return names;
    }
    // Works on an open handle, which needs the right to query values and stays open. The data
    // pointers are null because the names alone are wanted, and they come back in enumeration
    // order.
    std::vector<std::u16string> ValueNames(HKEY key)
    {
        std::vector<std::u16string> names;
        for (DWORD i = 0;; ++i) {
            WCHAR name[256];
            DWORD len = 256;
            LSTATUS e = RegEnumValueW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (e == ERROR_NO_MORE_ITEMS) break;
            EXPECT_EQ(e, OK);
            names.emplace_back(name, len);
        }
        return names;
    }
};

// Creates a key in one spelling, then reaches it in others, to show that lookup ignores case while
// the first spelling is the one kept.
TEST_F(Registry, KeysAreCaseInsensitiveAndKeepTheirCase)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrCOM", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              OK);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    SetString(key, u"Name", u"value");
    RegCloseKey(key);

    // Differs from the first path only in case, so the disposition has to say that the existing
    // key was opened. KEY_READ is enough, since nothing is created.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\orvanta\\krcom", 0, nullptr, 0, KEY_READ, nullptr, &key,
                              &disposition),
              OK);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);
    EXPECT_EQ(GetString(HKEY_CURRENT_USER, u"software\\ORVANTA\\KrCom", u"NAME"), u"value");
    // A single entry in its first spelling shows that the second create neither added a twin key
    // nor renamed the first.
    EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"Software"), std::vector<std::u16string>{u"Orvanta"});

    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    // The variable still held the value of a closed handle before the failed open, so null here
    // proves that the call itself clears the output.
    EXPECT_EQ(key, nullptr);
    // The hives are separate.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvanta", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

// Pins how the size argument behaves: capacity on the way in, bytes needed or stored on the way
// out, and when it may be left out.
TEST_F(Registry, QuerySizeRules)
{
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\T");
    SetString(key, u"s", u"abc");  // 8 bytes with the NUL
    DWORD type = 0, size = 0;
    BYTE buf[16];

    EXPECT_EQ(RegQueryValueExW(key, u"s", nullptr, &type, nullptr, &size), OK);  // size query
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

    // A known fill makes a stray write visible: buf[0] must still be 0xEE after the call that
    // fails.
    std::memset(buf, 0xEE, sizeof buf);
    // One byte less than the 8 stored. The call fails, yet it still reports the full size and the
    // type, so a caller can enlarge its buffer and retry.
    size = 7;
    type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"s", nullptr, &type, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(buf[0], 0xEE);  // nothing written on a short buffer

    // The failed call left 8 in size; it is set again to state the buffer's real capacity.
    size = 16;
    EXPECT_EQ(RegQueryValueExW(key, u"s", nullptr, &type, buf, &size), OK);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buf)), u"abc");

    // A buffer without a size gives no capacity to check against, so it is refused. With both
    // pointers null there is nothing to write, and the call merely tells whether the value exists.
    EXPECT_EQ(RegQueryValueExW(key, u"s", nullptr, &type, buf, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(key, u"s", nullptr, &type, nullptr, nullptr), OK);  // existence test
    EXPECT_EQ(RegQueryValueExW(key, u"nope", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

// Stores values of several types side by side under one key and expects type and bytes back
// unchanged, with no terminator added or removed.
TEST_F(Registry, EveryTypeRoundTripsExactly)
{
    HKEY key = Create(HKEY_LOCAL_MACHINE, u"Software\\Types");
    const DWORD dword = 0xDEADBEEF;
    const ULONGLONG qword = 0x0102030405060708ull;
    // The multi-string is built with an explicit length of 6 units (a, NUL, b, c, NUL, NUL), since
    // a plain pointer would end at the first NUL. The empty name addresses the key's default
    // value, "empty" has no bytes at all, and "no-nul" must come back as 4 bytes with no
    // terminator.
    struct Case {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
    } cases[] = {
        {u"sz", REG_SZ, Bytes(u"text \u00e9\u20ac")},
        {u"expand", REG_EXPAND_SZ, Bytes(u"%HOME%\\x")},
        {u"multi", REG_MULTI_SZ, Bytes(std::u16string(u"a\0bc\0\0", 6), false)},
        {u"dword", REG_DWORD,
         std::vector<BYTE>(reinterpret_cast<const BYTE*>(&dword), reinterpret_cast<const BYTE*>(&dword) + 4)},
        {u"qword", REG_QWORD,
         std::vector<BYTE>(reinterpret_cast<const BYTE*>(&qword), reinterpret_cast<const BYTE*>(&qword) + 8)},
        {u"binary", REG_BINARY, {0, 1, 2, 0, 255}},
        {u"empty", REG_BINARY, {}},
        {u"", REG_SZ, Bytes(u"default value")},
        {u"no-nul", REG_SZ, Bytes(u"xy", false)},
    };
    // All values are written before the first is read, so a write that disturbed an earlier value
    // would show up in the second loop.
    for (const auto& c : cases) {
        ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())), OK);
    }
    for (const auto& c : cases) {
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_EQ(Get(HKEY_LOCAL_MACHINE, u"Software\\Types", c.name, &type, &data), OK);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(data, c.data);
    }
    // The default value is reachable by a null name too.
    DWORD size = 0;
    // The type pointer may be null as well. The expected size is 28 bytes: 13 characters and a
    // NUL, two bytes each.
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), OK);
    EXPECT_EQ(size, Bytes(u"default value").size());
    RegCloseKey(key);
}

// Values keep the order in which they were first set, while sub-keys come back sorted without
// regard to case. The test also covers short enumeration buffers and the totals for a key.
TEST_F(Registry, ValuesEnumerateInInsertionOrderAndKeysSorted)
{
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Order");
    SetDword(key, u"zeta", 1);
    SetDword(key, u"Alpha", 2);
    SetDword(key, u"mid", 3);
    SetDword(key, u"ZETA", 4);  // overwrite keeps place and first spelling
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}));
    // Deletion ignores case too, so u"alpha" removes "Alpha"; the repeat then finds nothing.
    ASSERT_EQ(RegDeleteValueW(key, u"alpha"), OK);
    EXPECT_EQ(RegDeleteValueW(key, u"alpha"), ERROR_FILE_NOT_FOUND);
    // A value added after a deletion goes to the end and does not take the freed place.
    SetDword(key, u"new", 5);
    EXPECT_EQ(ValueNames(key), (std::vector<std::u16string>{u"zeta", u"mid", u"new"}));

    // A short name buffer gives ERROR_MORE_DATA; a short data buffer reports the size needed.
    WCHAR name[3];
    // "zeta" needs 5 units with its NUL, so a name buffer of 3 is too short.
    DWORD len = 3, size = 2, type = 0;
    BYTE data[4];
    EXPECT_EQ(RegEnumValueW(key, 0, name, &len, nullptr, &type, data, &size), ERROR_MORE_DATA);
    // Now the name just fits, and the 2 bytes offered for data fall short of the 4 stored. The
    // name is delivered all the same, with its length of 4 excluding the NUL.
    len = 5;
    size = 2;
    WCHAR name5[5];
    EXPECT_EQ(RegEnumValueW(key, 0, name5, &len, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(std::u16string(name5), u"zeta");
    // Three values have the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(RegEnumValueW(key, 3, name5, &len, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // Created out of order and in mixed case. Sorting by raw code units would put "B2" and "C"
    // ahead of "a"; the order expected below ignores case and places "b" before the longer "B2".
    for (const char16_t* sub : {u"b", u"C", u"a", u"B2", u"aa"}) RegCloseKey(Create(key, sub));
    EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"Software\\Order"),
              (std::vector<std::u16string>{u"a", u"aa", u"b", u"B2", u"C"}));

    // The longest name is "zeta", counted as 4 characters without a NUL, and the largest data is a
    // DWORD of 4 bytes. The sub-key count is that of the five keys just made.
    DWORD subKeys = 0, values = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, &maxName, &maxData,
                               nullptr, nullptr),
              OK);
    EXPECT_EQ(subKeys, 5u);
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(maxName, 4u);
    EXPECT_EQ(maxData, 4u);
    RegCloseKey(key);
}

// Separates deleting one key, which is refused while it has sub-keys, from deleting a whole tree,
// and follows what becomes of handles that are still open.
TEST_F(Registry, DeletingKeysAndTrees)
{
    // One call creates the three levels under Software. This handle stays open on the deepest key
    // while the tree above it is deleted.
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Del\\Child\\Grandchild");
    SetDword(key, u"v", 1);
    HKEY parent = Create(HKEY_CURRENT_USER, u"Software\\Del");
    SetDword(parent, u"keep", 1);

    EXPECT_EQ(RegDeleteKeyW(parent, u"Child"), ERROR_ACCESS_DENIED);  // has a sub-key
    // The refused deletion must leave the sub-key where it was.
    EXPECT_EQ(SubKeys(HKEY_CURRENT_USER, u"Software\\Del"), std::vector<std::u16string>{u"Child"});
    EXPECT_EQ(RegDeleteKeyW(parent, u"Missing"), ERROR_FILE_NOT_FOUND);

    EXPECT_EQ(RegDeleteTreeW(parent, u"child"), OK);
    EXPECT_TRUE(SubKeys(HKEY_CURRENT_USER, u"Software\\Del").empty());
    // A handle to a deleted key is dead, also after a key of the same name is made again.
    DWORD v = 2;
    EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_KEY_DELETED);
    // Makes the same path anew. The old handle is bound to the key that was deleted and not to its
    // name, so the query below still fails.
    RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Del\\Child\\Grandchild"));
    EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    RegCloseKey(key);

    // A null sub-key empties the key itself, which stays.
    EXPECT_EQ(RegDeleteTreeW(parent, nullptr), OK);
    EXPECT_TRUE(SubKeys(HKEY_CURRENT_USER, u"Software\\Del").empty());
    EXPECT_TRUE(ValueNames(parent).empty());
    // Passes because the tree deletion above left no sub-keys; this call removes the key that had
    // only been emptied.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Del"), OK);
    // A handle can still be closed after its key is deleted. The first close releases it, so the
    // second is told that the handle is invalid.
    EXPECT_EQ(RegCloseKey(parent), OK);
    EXPECT_EQ(RegCloseKey(parent), ERROR_INVALID_HANDLE);
}

// HKEY_CLASSES_ROOT is a view over Software\Classes in both hives, with the user's entries in
// front. Class {1} is set up in both hives and {2} in the machine's alone, so each lookup shows
// which side answered.
TEST_F(Registry, ClassesRootMergesUserOverMachine)
{
    HKEY m = Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{1}");
    SetString(m, u"", u"machine class");
    RegCloseKey(Create(m, u"InprocServer32"));
    RegCloseKey(m);
    HKEY u = Create(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{1}");
    SetString(u, u"", u"user class");
    RegCloseKey(Create(u, u"LocalServer32"));
    RegCloseKey(u);
    HKEY mOnly = Create(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{2}");
    SetString(mOnly, u"", u"machine only");
    RegCloseKey(mOnly);

    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, u"CLSID\\{1}", u""), u"user class");
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, u"clsid\\{2}", u""), u"machine only");
    // {1} exists in both hives but is listed once.
    EXPECT_EQ(SubKeys(HKEY_CLASSES_ROOT, u"CLSID"), (std::vector<std::u16string>{u"{1}", u"{2}"}));
    // The sub-keys of {1} are joined across the hives: InprocServer32 comes from the machine and
    // LocalServer32 from the user.
    EXPECT_EQ(SubKeys(HKEY_CLASSES_ROOT, u"CLSID\\{1}"),
              (std::vector<std::u16string>{u"InprocServer32", u"LocalServer32"}));

    // Writes go to the user's copy when there is one, else to the machine's; new keys go to the
    // machine's classes unless their parent is the user's.
    HKEY k = Create(HKEY_CLASSES_ROOT, u"CLSID\\{2}");
    SetString(k, u"x", u"written");
    RegCloseKey(k);
    EXPECT_EQ(GetString(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{2}", u"x"), u"written");
    // Neither hive has New.ProgId yet, so both levels are made on the machine's side.
    RegCloseKey(Create(HKEY_CLASSES_ROOT, u"New.ProgId\\CLSID"));
    HKEY probe = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\New.ProgId\\CLSID", 0, KEY_READ, &probe), OK);
    RegCloseKey(probe);
    // The parent {1} exists for the user, so the new key lands in the user's hive although the
    // machine has {1} as well.
    RegCloseKey(Create(HKEY_CLASSES_ROOT, u"CLSID\\{1}\\Extra"));
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{1}\\Extra", 0, KEY_READ, &probe), OK);
    RegCloseKey(probe);

    // Through a handle the same rule holds: below a key the user has, the user's copy grows.
    HKEY viaHandle = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{1}", 0, KEY_ALL_ACCESS, &viaHandle), OK);
    RegCloseKey(Create(viaHandle, u"Sub"));
    RegCloseKey(viaHandle);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{1}\\Sub", 0, KEY_READ, &probe), OK);
    RegCloseKey(probe);
    // The counterpart: {2} is the machine's alone, so a sub-key made through this handle goes to
    // the machine's hive.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{2}", 0, KEY_ALL_ACCESS, &viaHandle), OK);
    RegCloseKey(Create(viaHandle, u"Sub"));
    RegCloseKey(viaHandle);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\CLSID\\{2}\\Sub", 0, KEY_READ, &probe), OK);
    RegCloseKey(probe);

    // Deleting through the view removes the user's copy first, uncovering the machine's.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{1}"), OK);
    EXPECT_EQ(GetString(HKEY_CLASSES_ROOT, u"CLSID\\{1}", u""), u"machine class");
}

// Checks two separate limits: the rights requested when a handle is opened, and a read-only mark
// on the key itself, which applies to later opens.
TEST_F(Registry, AccessRightsAreEnforced)
{
    RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Acl\\Locked"));
    HKEY ro = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Acl", 0, KEY_READ, &ro), OK);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExW(ro, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
    // No value "v" exists, since the write above was refused. The answer is still access denied
    // and not file not found, so rights are checked before the value is looked up.
    EXPECT_EQ(RegDeleteValueW(ro, u"v"), ERROR_ACCESS_DENIED);
    RegCloseKey(ro);
    HKEY wo = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Acl", 0, KEY_SET_VALUE, &wo), OK);
    // Again "v" does not exist, and the missing query right decides the answer. KEY_SET_VALUE
    // alone does not let a handle read.
    EXPECT_EQ(RegQueryValueExW(wo, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    RegCloseKey(wo);

    ASSERT_EQ(platform::registry::SetKeyReadOnly(HKEY_CURRENT_USER, u"Software\\Acl\\Locked", true), OK);
    HKEY key = nullptr;
    // The request is refused as a whole; it is not cut down to the read access that the key would
    // allow.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Acl\\Locked", 0, KEY_READ | KEY_SET_VALUE, &key),
              ERROR_ACCESS_DENIED);
    // Creating a key that exists amounts to opening it, so the read-only mark applies here too.
    EXPECT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Acl\\Locked", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_ACCESS_DENIED);
    // Deleting the unmarked parent's tree would remove the locked key, so one read-only descendant
    // is enough to refuse it. The open below confirms that the key survived and can still be read.
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Acl"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Acl\\Locked", 0, KEY_READ, &key), OK);
    RegCloseKey(key);
}

// Feeds malformed paths, names, sizes and text to a key that holds one known value, then checks
// that this value is untouched and that nothing was added.
TEST_F(Registry, BadInputIsRefusedAndChangesNothing)
{
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Bad");
    SetDword(key, u"d", 7);
    // 0xD800 is the first half of a surrogate pair with no second half, so the text has no valid
    // UTF-8 form.
    const char16_t lone[] = {u'a', 0xD800, 0};
    // One character over the 255 allowed for a single key name. The value name below is likewise
    // one over its limit of 16383, and the data buffer is one byte over 1 MiB.
    std::u16string longPart(256, u'k');
    std::u16string longName(16384, u'n');
    std::vector<BYTE> huge((1u << 20) + 1, 1);
    DWORD four = 4;
    BYTE eight[8] = {};

    struct KeyCase {
        std::u16string path;
        LSTATUS error;
    } keyCases[] = {
        {u"\\Leading", ERROR_BAD_PATHNAME},
        {u"a\\\\b", ERROR_BAD_PATHNAME},
        {lone, ERROR_NO_UNICODE_TRANSLATION},
        {longPart, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : keyCases) {
        // Starts as a non-null marker so that the null check after the create proves the output
        // was cleared on failure.
        HKEY out = reinterpret_cast<HKEY>(1);
        EXPECT_EQ(RegCreateKeyExW(key, c.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr), c.error);
        EXPECT_EQ(out, nullptr);
        // Opening applies the same path checks: a malformed path yields its own error and not
        // ERROR_FILE_NOT_FOUND.
        EXPECT_EQ(RegOpenKeyExW(key, c.path.c_str(), 0, KEY_READ, &out), c.error);
    }

    // Cases aimed at the existing "d" would overwrite its 7 if the check came after the write. A
    // QWORD given 4 bytes is as wrong as a DWORD given 8, and a null pointer with a size of 4 is
    // an error, while null with size 0 would be an empty value.
    struct ValueCase {
        const char16_t* name;
        DWORD type;
        const BYTE* data;
        DWORD size;
        LSTATUS error;
    } valueCases[] = {
        {u"d", REG_DWORD, eight, 8, ERROR_INVALID_PARAMETER},  // a DWORD is 4 bytes
        {u"d", REG_QWORD, reinterpret_cast<BYTE*>(&four), 4, ERROR_INVALID_PARAMETER},
        {u"d", REG_BINARY, huge.data(), static_cast<DWORD>(huge.size()), ERROR_INVALID_PARAMETER},
        {u"d", REG_BINARY, nullptr, 4, ERROR_NOACCESS},
        {lone, REG_DWORD, reinterpret_cast<BYTE*>(&four), 4, ERROR_NO_UNICODE_TRANSLATION},
        {longName.c_str(), REG_DWORD, reinterpret_cast<BYTE*>(&four), 4, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : valueCases) EXPECT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data, c.size), c.error);
    // 0xC3 opens a two-byte UTF-8 sequence, but the string ends there, so the name cannot be
    // converted.
    EXPECT_EQ(RegSetValueExA(key, "\xC3", 0, REG_DWORD, reinterpret_cast<BYTE*>(&four), 4),
              ERROR_NO_UNICODE_TRANSLATION);
    // Here the data is at fault: these are two bytes of a three-byte sequence. The narrow
    // functions convert REG_SZ data as well as names, so they can refuse it.
    EXPECT_EQ(RegSetValueExA(key, "s", 0, REG_SZ, reinterpret_cast<const BYTE*>("\xE2\x82"), 2),
              ERROR_NO_UNICODE_TRANSLATION);

    // Just "d" is left, so none of the refused names was created; its type and bytes are checked
    // next.
    EXPECT_EQ(ValueNames(key), std::vector<std::u16string>{u"d"});
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Software\\Bad", u"d", &type, &data), OK);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(data, (std::vector<BYTE>{7, 0, 0, 0}));
    EXPECT_TRUE(SubKeys(HKEY_CURRENT_USER, u"Software\\Bad").empty());
    // A number that is not an open handle is turned away with an error.
    EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(0x1234), u"d", nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    RegCloseKey(key);
}

// The functions ending in A take and return UTF-8 while the store holds UTF-16, so names, data and
// reported sizes are converted in both directions.
TEST_F(Registry, NarrowFunctionsSpeakUtf8)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Orvanta\\KrCOM\\parameters", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              OK);
    const char text[] = "district.example caf\xC3\xA9";
    // sizeof counts the terminator: 23 bytes in UTF-8, with two of them for the accented letter.
    ASSERT_EQ(RegSetValueExA(key, "district.example", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), OK);
    // Stored as UTF-16 with its NUL, read back as UTF-8.
    EXPECT_EQ(GetString(HKEY_CURRENT_USER, u"Software\\Orvanta\\KrCOM\\parameters", u"district.example"),
              u"district.example caf\u00e9");
    DWORD size = 0, type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "district.example", nullptr, &type, nullptr, &size), OK);
    // The size is given in the caller's encoding: 23 bytes, although the stored form is 22 code
    // units, or 44 bytes.
    EXPECT_EQ(size, sizeof text);
    std::string back(size, '\0');
    ASSERT_EQ(RegQueryValueExA(key, "district.example", nullptr, &type, reinterpret_cast<BYTE*>(back.data()), &size),
              OK);
    EXPECT_STREQ(back.c_str(), text);

    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              OK);
    EXPECT_EQ(values, 1u);
    char name[65];
    // The name's capacity counts its NUL. A null data pointer with a size makes the call below a
    // size query for the data, while the name is still delivered.
    DWORD nameLen = sizeof name, dataSize = 0;
    EXPECT_EQ(RegEnumValueA(key, 0, name, &nameLen, nullptr, &type, nullptr, &dataSize), OK);
    EXPECT_STREQ(name, "district.example");
    EXPECT_EQ(dataSize, sizeof text);
    RegCloseKey(key);
}

// A hive file that is not a database is reported and left as it is.
TEST_F(Registry, DamagedHiveIsReportedAndLeftAlone)
{
    // The folder and the bad file are put in place before the first registry call of the test, so
    // the hive is already damaged when it is first opened.
    std::filesystem::path folder = root().path() / "config" / "registry";
    std::filesystem::create_directories(folder);
    const std::string junk(4096, 'x');
    {
        // Closing the file inside this block flushes the bytes to disk before the registry looks
        // at them.
        FILE* f = fopen((folder / "HKCU.db").c_str(), "wb");
        fwrite(junk.data(), 1, junk.size(), f);
        fclose(f);
    }
    HKEY key = nullptr;
    LSTATUS e =
        RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    // Either code is accepted, and the one received is printed on failure. What matters is an
    // error and a null handle, not a fresh hive in place of the old file.
    EXPECT_TRUE(e == ERROR_REGISTRY_CORRUPT || e == ERROR_REGISTRY_IO_FAILED) << e;
    EXPECT_EQ(key, nullptr);
    std::string after(4096, '\0');
    {
        FILE* f = fopen((folder / "HKCU.db").c_str(), "rb");
        // Shrinks the string to the bytes really read, so a truncated file compares as different.
        after.resize(fread(after.data(), 1, after.size(), f));
        fclose(f);
    }
    EXPECT_EQ(after, junk);
    // The other hive is unaffected.
    RegCloseKey(Create(HKEY_LOCAL_MACHINE, u"Software\\Fine"));
}

// One process writes while another, already running and holding the hive open, reads.
TEST_F(Registry, ValueWrittenByAnotherProcessIsSeen)
{
    // This handle is opened before the fork and used again at the end, so the final query checks
    // what an already open handle sees.
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Shared");
    SetDword(key, u"parent", 1);
    // One pipe tells the child to start, the other brings back its verdict, so each side knows how
    // far the other has got.
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        int ok = 1;
        // Blocks until the parent sends its byte; exit status 2 marks a failure before any
        // registry work began.
        if (read(toChild[0], &c, 1) != 1) _exit(2);
        HKEY k = nullptr;
        // The child opens the key for itself instead of using the parent's handle. Results are
        // combined with &=, so one failure keeps ok at 0 to the end.
        ok &= RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                              nullptr) == OK;
        DWORD seen = 0, size = 4;
        ok &=
            RegQueryValueExW(k, u"parent", nullptr, nullptr, reinterpret_cast<BYTE*>(&seen), &size) == OK && seen == 1;
        DWORD v = 42;
        ok &= RegSetValueExW(k, u"child", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) == OK;
        RegCloseKey(k);
        c = ok ? 'y' : 'n';
        (void)!write(toParent[1], &c, 1);
        // _exit leaves at once, without running the parent's inherited exit handlers or going on
        // with the rest of the test program in the child.
        _exit(ok ? 0 : 1);
    }
    char c = 'g';
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    // The answer is sent after the child has written and closed its key, so once it arrives the
    // value 42 has to be visible here.
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    // The child is still running or just finishing; the parent's open handle sees its write.
    DWORD seen = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(key, u"child", nullptr, nullptr, reinterpret_cast<BYTE*>(&seen), &size), OK);
    EXPECT_EQ(seen, 42u);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
    RegCloseKey(key);
}

// What a process has read stays right when another process changes it: a changed value, a value
// and a key that were missing, and a deleted key are all seen as they are now, through handles
// opened before and after the change.
TEST_F(Registry, ReadsFollowAnotherProcessesChanges)
{
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Shared");
    SetDword(key, u"v", 1);
    // Stays open while the child deletes the key, to check a handle opened before the change.
    HKEY gone = Create(HKEY_CURRENT_USER, u"Software\\Shared\\Gone");
    DWORD type = 0;
    std::vector<BYTE> data;
    // Read everything once so that it is known to this process.
    ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Software\\Shared", u"v", &type, &data), OK);
    // Misses are looked up as well: if absence is remembered, it has to be dropped once the child
    // creates "later" and Made.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Software\\Shared", u"later", &type, &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Software\\Shared\\Made", u"", &type, &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Software\\Shared\\Gone", u"x", &type, &data), ERROR_FILE_NOT_FOUND);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HKEY k = nullptr, made = nullptr;
        DWORD two = 2, three = 3;
        // The chain stops at the first failing step, so exit status 0 means that both writes, the
        // deletion and the creation succeeded.
        bool ok = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_ALL_ACCESS, &k) == OK &&
                  RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4) == OK &&
                  RegSetValueExW(k, u"later", 0, REG_DWORD, reinterpret_cast<BYTE*>(&three), 4) == OK &&
                  RegDeleteKeyW(k, u"Gone") == OK &&
                  RegCreateKeyExW(k, u"Made", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &made, nullptr) == OK;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting for the child to exit makes sure that its changes are complete before the parent
    // reads again.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Returns the value plus 1000, or the error code. Without the offset, a value of 2 would look
    // the same as ERROR_FILE_NOT_FOUND, which is also 2; read correctly it gives 1002.
    auto dword = [&](HKEY k, const char16_t* name) -> LSTATUS {
        DWORD value = 0, size = 4;
        LSTATUS e = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
        return e == OK ? static_cast<LSTATUS>(value) + 1000 : e;
    };
    EXPECT_EQ(dword(key, u"v"), 1002);
    EXPECT_EQ(dword(key, u"later"), 1003);
    // The old handle reports that its key was deleted, whereas opening the path anew below simply
    // finds no key.
    EXPECT_EQ(dword(gone, u"x"), ERROR_KEY_DELETED);
    HKEY reopened = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared\\Gone", 0, KEY_READ, &reopened),
              ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared\\Made", 0, KEY_READ, &reopened), OK);
    RegCloseKey(reopened);
    ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Software\\Shared", u"v", &type, &data), OK);
    EXPECT_EQ(data, (std::vector<BYTE>{2, 0, 0, 0}));
    RegCloseKey(gone);
    RegCloseKey(key);
}

// A hive removed and made again by another process is the one this process reads and writes
// from then on, not the removed file its connection still holds.
TEST_F(Registry, AHiveRemovedAndMadeAgainElsewhereIsFollowed)
{
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Shared");
    SetDword(key, u"old", 1);
    RegCloseKey(key);
    // On a POSIX system a removed file lives on for whoever has it open, so this process could
    // still read the old hive through its connection.
    std::filesystem::remove_all(root().path() / "config" / "registry");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        HKEY k = nullptr;
        DWORD two = 2;
        bool ok = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                  nullptr) == OK &&
                  RegSetValueExW(k, u"new", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4) == OK;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    DWORD type = 0;
    std::vector<BYTE> data;
    // "old" was stored only in the removed file, so finding it would mean that this process still
    // reads that one.
    EXPECT_EQ(Get(HKEY_CURRENT_USER, u"Software\\Shared", u"old", &type, &data), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(Get(HKEY_CURRENT_USER, u"Software\\Shared", u"new", &type, &data), OK);
    EXPECT_EQ(data, (std::vector<BYTE>{2, 0, 0, 0}));
    // Goes through the same process that saw the old hive; its writes have to reach the new file
    // too, which the second child checks from outside.
    key = Create(HKEY_CURRENT_USER, u"Software\\Shared");
    SetDword(key, u"after", 3);
    RegCloseKey(key);
    // What this process wrote now is in the hive other processes open.
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        DWORD value = 0, size = 4;
        HKEY k = nullptr;
        bool ok = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_READ, &k) == OK &&
                  RegQueryValueExW(k, u"after", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) == OK &&
                  value == 3;
        _exit(ok ? 0 : 1);
    }
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A process stopped (Ctrl-Z, a debugger) while it writes the hive holds up no other for long,
// however often that one writes: a process that never opened the hive opens it and reads it, and
// each of twenty writes fails saying the hive is held (ERROR_TIMEOUT), in a child that a watchdog
// ends after 40 s, where twenty bounded waits would take minutes; once the writer has gone, the
// same process writes again.
TEST_F(Registry, AStoppedWriterHoldsUpNoOtherProcessForLong)
{
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Held");
    SetDword(key, u"v", 1);
    RegCloseKey(key);
    const std::string hive = (root().path() / "config" / "registry" / "HKCU.db").string();
    // "ready" runs from the writer to the parent, "results" from the second child to the parent,
    // and "gone" from the parent to the second child.
    int ready[2], results[2], gone[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(gone), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // A connection of its own (the parent's are not the child's to use) in the middle of a write.
        sqlite3* db = nullptr;
        // BEGIN IMMEDIATE takes SQLite's write lock straight away instead of at the first change,
        // so the lock is held when "w" is sent.
        const bool writing = sqlite3_open(hive.c_str(), &db) == SQLITE_OK &&
                             sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
        (void)!write(ready[1], writing ? "w" : "x", 1);
        for (;;) pause();
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'w');
    // Sent after "w" has arrived; stopping the writer earlier could freeze it before it holds the
    // lock. A stopped process keeps its locks.
    ASSERT_EQ(kill(writer, SIGSTOP), 0);
    // The child tells: whether it read the value, how many of the writes failed as they must, and
    // (once the writer has gone) whether a write went on.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        DWORD value = 0, size = 4;
        HKEY k = nullptr;
        // The local name hides the function read, which is why the call further down is written
        // ::read.
        const bool read = RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Held", 0, KEY_ALL_ACCESS, &k) == OK &&
                          RegQueryValueExW(k, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) == OK &&
                          value == 1;
        char failed = 0;
        // Twenty refusals have to fit into the parent's 40 s, which leaves 2 s each on average, so
        // the full wait cannot be paid on every write.
        for (DWORD i = 0; i < 20; ++i) {
            if (RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4) == ERROR_TIMEOUT) ++failed;
        }
        const char told[2] = {read ? '1' : '0', failed};
        (void)!write(results[1], told, 2);
        char g;
        // Holds the last write back until the parent has confirmed that the writer is gone.
        if (::read(gone[0], &g, 1) != 1) _exit(1);
        DWORD two = 2;
        const char after = RegSetValueExW(k, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&two), 4) == OK ? '1' : '0';
        (void)!write(results[1], &after, 1);
        _exit(0);
    }
    // Waits up to 40 s for an answer and then wants exactly size bytes. The two-byte report is
    // sent in one small pipe write, which arrives whole.
    auto told = [&](char* out, size_t size) {
        pollfd p{results[0], POLLIN, 0};
        return poll(&p, 1, 40000) == 1 && read(results[0], out, size) == static_cast<ssize_t>(size);
    };
    char first[2] = {};
    // EXPECT and not ASSERT, so that a failure does not skip the kills below and leave a stopped
    // writer behind.
    EXPECT_TRUE(told(first, 2)) << "the writes did not end";
    EXPECT_EQ(first[0], '1') << "the value was not read";
    EXPECT_EQ(first[1], 20) << "writes that failed with ERROR_TIMEOUT";
    // SIGKILL also ends a stopped process. Reaping it with waitpid before "g" is sent ensures that
    // its lock is released when the other child tries again.
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    (void)!write(gone[1], "g", 1);
    char after = 0;
    EXPECT_TRUE(told(&after, 1));
    EXPECT_EQ(after, '1') << "no write once the writer had gone";
    // Ends the child if it hangs. If it has already exited, it has not been reaped yet, so its
    // process id still belongs to it.
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    for (int fd : {ready[0], ready[1], results[0], results[1], gone[0], gone[1]}) close(fd);
}

// A process that writes the hive for long (busy, not stopped) is waited for the whole bound, longer
// than any one write takes: a write held up 6 s goes through, and so does every write and read
// held up later for 60 to 300 ms. The writer takes and lets go of the hive's write lock when told.
TEST_F(Registry, ALiveWriterIsWaitedForItsWholeBoundEveryTime)
{
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Busy");
    SetDword(key, u"v", 1);
    const std::string hive = (root().path() / "config" / "registry" / "HKCU.db").string();
    // The writer, told by a byte: 1 to 255 holds the write lock for that many times 60 ms past its
    // answer 'h', 0 ends it.
    int orders[2], answers[2];
    ASSERT_EQ(pipe(orders), 0);
    ASSERT_EQ(pipe(answers), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // A connection of its own (the parent's are not the child's to use).
        sqlite3* db = nullptr;
        if (sqlite3_open(hive.c_str(), &db) != SQLITE_OK) _exit(1);
        // The loop ends on a zero byte or when no byte can be read. The count is unsigned so that
        // values up to 255 stay positive.
        for (unsigned char times; read(orders[0], &times, 1) == 1 && times != 0;) {
            // The lock is taken before "h" is sent, so the parent's next call is sure to meet a
            // held lock unless it starts after the hold has run out.
            if (sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(1);
            (void)!write(answers[1], "h", 1);
            // With no descriptors to watch, poll is a plain sleep in milliseconds: 100 times 60 is
            // the 6 s hold. The COMMIT then lets the lock go.
            poll(nullptr, 0, times * 60);
            sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        }
        _exit(0);
    }
    // Orders one hold and returns true once the lock is confirmed; the 30 s limit keeps a dead
    // writer from blocking the test.
    auto hold = [&](int times) {
        const unsigned char order = static_cast<unsigned char>(times);
        if (write(orders[1], &order, 1) != 1) return false;
        pollfd p{answers[0], POLLIN, 0};
        char answer = 0;
        return poll(&p, 1, 30000) == 1 && read(answers[0], &answer, 1) == 1 && answer == 'h';
    };
    DWORD n = 2;
    ASSERT_TRUE(hold(100));  // 6 s
    EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4), OK) << "held 6 s";
    // Holds of 60, 180 and 300 ms. Each round writes a new number under one hold and reads it back
    // under another, so a stale value from the round before would be noticed.
    for (int times : {1, 3, 5}) {
        ++n;
        ASSERT_TRUE(hold(times));
        EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&n), 4), OK)
            << "held " << times * 60 << " ms";
        ASSERT_TRUE(hold(times));
        DWORD value = 0, size = 4;
        EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), OK);
        EXPECT_EQ(value, n);
    }
    (void)!write(orders[1], "", 1);
    // The byte just sent is the empty literal's own terminator, a zero, which ends the writer's
    // loop and lets it exit with status 0.
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {orders[0], orders[1], answers[0], answers[1]}) close(fd);
    RegCloseKey(key);
}

// A process that cannot share the hive's change counter reads but does not write: the other
// processes would never learn of its writes and keep reading what they held.
TEST_F(Registry, WithoutTheChangeCounterNothingIsWritten)
{
    const std::filesystem::path folder = root().path() / "config" / "registry";
    // A directory stands where the counter file belongs, so it cannot be opened as a file. The
    // call also creates the parent folders.
    std::filesystem::create_directories(folder / "HKCU.db-gen");
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_REGISTRY_IO_FAILED);
    // Reading still works: the answer is that the key does not exist, not an I/O failure. It also
    // shows that the refused create left no key behind.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\X", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
}

// Several processes writing the same key at once: every write lands (the hive waits while
// another process holds it instead of failing).
TEST_F(Registry, ConcurrentProcessesLoseNothing)
{
    // Made before the forks, so the children compete over one existing key.
    RegCloseKey(Create(HKEY_CURRENT_USER, u"Software\\Contended"));
    std::vector<pid_t> children;
    for (int p = 0; p < 4; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            // The key is opened again on each round, so opening has to cope with the contention as
            // well as writing. Failures are counted and the loop carries on.
            for (DWORD i = 0; i < 40; ++i) {
                HKEY k = nullptr;
                if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Contended", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &k, nullptr) != OK) {
                    ++failures;
                    continue;
                }
                // Process number and round make each name unique, from p0-0 to p3-39, so a lost
                // write shows up as a missing name and cannot be hidden by an overwrite.
                std::u16string name = platform::FormatW(u"p%d-%u", p, i);
                if (RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4) != OK) ++failures;
                RegCloseKey(k);
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Contended");
    // 4 processes times 40 values.
    EXPECT_EQ(ValueNames(key).size(), 160u);
    RegCloseKey(key);
}

// Writers in several threads at once keep every value.
TEST_F(Registry, ConcurrentWritersLoseNothing)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes while the threads run. Each
        // thread opens a handle of its own, and a failed ASSERT ends just that thread's function.
        threads.emplace_back([t] {
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Busy", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &key, nullptr),
                      OK);
            for (DWORD i = 0; i < 25; ++i) {
                std::u16string name = platform::FormatW(u"t%d-%u", t, i);
                ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4), OK);
            }
            RegCloseKey(key);
        });
    }
    // The count below is valid only after the threads have finished: 4 threads times 25 distinct
    // names make 100.
    for (auto& th : threads) th.join();
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Busy");
    EXPECT_EQ(ValueNames(key).size(), 100u);
    RegCloseKey(key);
}

}  // namespace

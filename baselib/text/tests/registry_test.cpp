/*
 * Exercises the registry helpers of KrBase for the user and machine roots: typed reads with
 * defaults, size limits, deletions, tree copies and enumerations. Values normally go in through
 * the KrBase setters and come back through its getters. SetRaw bypasses the setters to store types
 * and sizes that the readers have to reject or tolerate, and KeyExists looks at the result without
 * KrBase. Several tests write below the same key path, so each one creates the values it depends
 * on before reading them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "../../testing/base_fixture.h"
#include "baselib/KrBase.h"

namespace {

constexpr char16_t kKey[] = u"Software\\Orvanta\\Test";

// Stores exactly the given bytes under the given type, creating the key if needed. The size is in
// bytes, so a UTF-16 text needs two for each character and two more for a terminator. ASSERT_EQ
// returns from this function alone, so after a failure the calling test still continues.
void SetRaw(HKEY root, const std::u16string& key, const char16_t* name, DWORD type, const void* data, DWORD size)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(k);
}

// A failed open for whatever reason counts as absent, so this is meant for keys that the test may
// read.
bool KeyExists(HKEY root, const std::u16string& key)
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

class RegistryHelpersTest : public krbase::testing::BaseTest {};

TEST_F(RegistryHelpersTest, DwordTypeAndSizeRules)
{
    KrBase::SetUserRegistryDword(kKey, u"n", 42);
    EXPECT_EQ(KrBase::GetUserRegistryDword(kKey, u"n", 7), 42u);
    EXPECT_TRUE(KrBase::HasRegistryDword(HKEY_CURRENT_USER, kKey, u"n"));
    // "1" and its terminator take 4 bytes, the same as a DWORD, so the type alone can tell this
    // value apart and bring back the default 7.
    SetRaw(HKEY_CURRENT_USER, kKey, u"text", REG_SZ, u"1", 4);
    EXPECT_EQ(KrBase::GetUserRegistryDword(kKey, u"text", 7), 7u);
    EXPECT_FALSE(KrBase::HasRegistryDword(HKEY_CURRENT_USER, kKey, u"text"));
    std::uint64_t wide = 5;
    // Holds 5, which would fit a DWORD, yet the 8-byte type is refused instead of being narrowed.
    SetRaw(HKEY_CURRENT_USER, kKey, u"big", REG_QWORD, &wide, 8);
    EXPECT_EQ(KrBase::GetUserRegistryDword(kKey, u"big", 7), 7u);
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Missing", u"n", 7), 7u);
    KrBase::SetMachineRegistryDword(kKey, u"m", 1);
    EXPECT_EQ(KrBase::GetMachineRegistryDword(kKey, u"m", 0), 1u);
    // The value "m" was written under the machine root, and the user getter must not find it
    // there.
    EXPECT_EQ(KrBase::GetUserRegistryDword(kKey, u"m", 0), 0u);
}

TEST_F(RegistryHelpersTest, StringSizeAndTypeRules)
{
    KrBase::SetMachineRegistryString(kKey, u"ten", u"0123456789");
    // The limit counts the terminator: ten digits need 11 characters. With 8 the result is empty,
    // not a text cut to fit.
    EXPECT_EQ(KrBase::GetMachineRegistryString(kKey, u"ten", 8), u"");
    EXPECT_EQ(KrBase::GetMachineRegistryString(kKey, u"ten", 11), u"0123456789");
    KrBase::SetMachineRegistryString(kKey, u"empty", u"");
    EXPECT_EQ(KrBase::GetMachineRegistryString(kKey, u"empty", 8), u"");
    // A value of zero bytes has no terminator either, but it still reads successfully as an empty
    // string.
    SetRaw(HKEY_LOCAL_MACHINE, kKey, u"zero", REG_SZ, u"", 0);
    std::u16string out = u"kept";
    EXPECT_TRUE(KrBase::ReadRegistryString(out, HKEY_LOCAL_MACHINE, kKey, u"zero", 8));
    EXPECT_EQ(out, u"");
    // Three malformed values: "ab" in 4 bytes leaves no room for a terminator, 3 bytes are not a
    // whole number of UTF-16 units, and the last is correctly terminated but has the wrong type.
    SetRaw(HKEY_LOCAL_MACHINE, kKey, u"unterminated", REG_SZ, u"ab", 4);
    SetRaw(HKEY_LOCAL_MACHINE, kKey, u"odd", REG_SZ, "abc", 3);
    SetRaw(HKEY_LOCAL_MACHINE, kKey, u"binary", REG_BINARY, u"ab", 6);
    for (const char16_t* name : {u"unterminated", u"odd", u"binary", u"missing"}) {
        // Reset for every name, because a failed read has to leave the caller's string untouched.
        out = u"kept";
        EXPECT_FALSE(KrBase::ReadRegistryString(out, HKEY_LOCAL_MACHINE, kKey, name, 16));
        EXPECT_EQ(out, u"kept");
    }
    // Six characters and the terminator make 7 units, or 14 bytes. The variable name comes back as
    // stored, without being expanded.
    SetRaw(HKEY_LOCAL_MACHINE, kKey, u"expand", REG_EXPAND_SZ, u"%TEMP%", 14);
    EXPECT_EQ(KrBase::GetMachineRegistryString(kKey, u"expand", 16), u"%TEMP%");

    // The explicit length 5 carries the embedded NUL into the setter; reading ends at it and gives
    // "ab".
    KrBase::SetUserRegistryString(kKey, u"nul", std::u16string(u"ab\0cd", 5));
    EXPECT_EQ(KrBase::GetUserRegistryString(kKey, u"nul", 16), u"ab");
    ASSERT_EQ(platform::registry::SetKeyReadOnly(HKEY_CURRENT_USER, kKey, true), ERROR_SUCCESS);
    // While the key is read-only, this getter returns an empty string although ReadRegistryString
    // succeeds on the same value, so the two are not interchangeable.
    EXPECT_EQ(KrBase::GetUserRegistryString(kKey, u"nul", 16), u"");
    EXPECT_TRUE(KrBase::ReadRegistryString(out, HKEY_CURRENT_USER, kKey, u"nul", 16));
    platform::registry::SetKeyReadOnly(HKEY_CURRENT_USER, kKey, false);
}

TEST_F(RegistryHelpersTest, Deletions)
{
    KrBase::SetUserRegistryDword(kKey, u"v", 1);
    KrBase::DeleteUserRegistryValue(kKey, u"v");
    EXPECT_FALSE(KrBase::HasRegistryDword(HKEY_CURRENT_USER, kKey, u"v"));

    // Writing a value creates the missing keys on the way, which gives "Tree" two branches of
    // different depth.
    KrBase::SetUserRegistryDword(std::u16string(kKey) + u"\\Tree\\Deep\\Deeper", u"v", 1);
    KrBase::SetUserRegistryDword(std::u16string(kKey) + u"\\Tree\\Other", u"v", 1);
    // The plain key deletion does not remove a key that still has subkeys; the tree variant below
    // does, and must leave the parent in place.
    KrBase::DeleteUserRegistryKey(kKey, u"Tree");
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, std::u16string(kKey) + u"\\Tree"));
    KrBase::DeleteUserRegistryKeyTree(kKey, u"Tree");
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, std::u16string(kKey) + u"\\Tree"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kKey));

    KrBase::SetMachineRegistryDword(std::u16string(kKey) + u"\\M\\N", u"v", 1);
    KrBase::DeleteMachineRegistryKeyTree(kKey, u"M");
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, std::u16string(kKey) + u"\\M"));
    KrBase::DeleteUserRegistryKeyTree(kKey, u"");  // never the key itself
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kKey));
}

// Writes, deletions and copies say whether they were made: refused under a key that may only be
// read, and made (already) when what is to be deleted is not there.
TEST_F(RegistryHelpersTest, WritesTellWhetherTheyWereMade)
{
    const std::u16string locked = std::u16string(kKey) + u"\\Locked";
    const std::u16string source = u"Software\\Orvanta\\Source";
    // Creates the locked key under both roots before the loop, since marking it read-only must
    // succeed in each. "Inner" is what the tree deletions remove.
    KrBase::SetUserRegistryDword(locked + u"\\Inner", u"d", 1);
    KrBase::SetMachineRegistryDword(locked + u"\\Inner", u"d", 1);
    KrBase::SetMachineRegistryDword(source, u"d", 1);
    // A call that finds nothing to do reports true even while locked, as with an absent key or
    // source. An absent value in the locked key still reports false, so the key's state decides
    // there and not the value's.
    const struct {
        const char* what;
        std::function<bool()> call;
        bool whenLocked, whenOpen;
    } cases[] = {
        {"user dword", [&] { return KrBase::SetUserRegistryDword(locked, u"d", 2); }, false, true},
        {"machine dword", [&] { return KrBase::SetMachineRegistryDword(locked, u"d", 2); }, false, true},
        {"user string", [&] { return KrBase::SetUserRegistryString(locked, u"s", u"x"); }, false, true},
        {"machine string", [&] { return KrBase::SetMachineRegistryString(locked, u"s", u"x"); }, false, true},
        {"new user key below", [&] { return KrBase::SetUserRegistryString(locked + u"\\New", u"s", u"x"); }, false,
         true},
        {"user value", [&] { return KrBase::DeleteUserRegistryValue(locked, u"d"); }, false, true},
        {"absent user value", [&] { return KrBase::DeleteUserRegistryValue(locked, u"none"); }, false, true},
        {"value of an absent key", [&] { return KrBase::DeleteUserRegistryValue(locked + u"\\None", u"d"); }, true,
         true},
        {"user tree", [&] { return KrBase::DeleteUserRegistryKeyTree(locked, u"Inner"); }, false, true},
        {"machine tree", [&] { return KrBase::DeleteMachineRegistryKeyTree(locked, u"Inner"); }, false, true},
        {"absent tree", [&] { return KrBase::DeleteMachineRegistryKeyTree(locked + u"\\None", u"Inner"); }, true, true},
        {"copy to the machine", [&] { return KrBase::CopyMachineRegistryTree(locked + u"\\Copy", source); }, false,
         true},
        {"copy to the user", [&] { return KrBase::CopyMachineRegistryTreeToUser(locked + u"\\Copy", source); }, false,
         true},
        {"copy of an absent source",
         [&] { return KrBase::CopyMachineRegistryTree(locked + u"\\Copy", u"Software\\None"); }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each call touches one root, but locking both spares the table a column for it. The lock
        // has to be set again for each case because the previous round removed it.
        for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
            ASSERT_EQ(platform::registry::SetKeyReadOnly(root, locked.c_str(), true), ERROR_SUCCESS);
        EXPECT_EQ(c.call(), c.whenLocked);
        for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
            platform::registry::SetKeyReadOnly(root, locked.c_str(), false);
        // Repeating the call on the open key shows that the lock caused the refusal. The locked
        // attempt has to come first, as this one really changes the registry: once "Inner" is
        // deleted, there would be nothing left to refuse.
        EXPECT_EQ(c.call(), c.whenOpen);
    }
}

TEST_F(RegistryHelpersTest, CopyTreeGrowsItsBuffer)
{
    const std::u16string src = u"Software\\Orvanta\\Defaults";
    std::vector<BYTE> blob(5000);
    // The cast keeps the low byte, so the pattern repeats after 256 bytes and lost or shifted data
    // shows in the comparison.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<BYTE>(i);
    SetRaw(HKEY_LOCAL_MACHINE, src, u"blob", REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    KrBase::SetMachineRegistryDword(src + u"\\Sub\\Leaf", u"d", 9);
    KrBase::SetMachineRegistryString(src + u"\\Sub", u"s", u"text");
    // Fills the target beforehand to show that the copy merges. The source has no "s" at its top
    // level, so this one survives, while the "s" under "Sub" exists in the source and is replaced.
    KrBase::SetUserRegistryString(u"Software\\Orvanta\\Copy", u"s", u"kept");
    KrBase::SetUserRegistryString(u"Software\\Orvanta\\Copy\\Sub", u"s", u"overwritten");

    KrBase::CopyMachineRegistryTreeToUser(u"Software\\Orvanta\\Copy", src);
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Orvanta\\Copy", 0, KEY_READ, &k), ERROR_SUCCESS);
    // Has 1000 bytes more than the blob, so a copy that came out too long would still be read and
    // then fail the comparison.
    std::vector<BYTE> read(6000);
    DWORD type = 0, size = static_cast<DWORD>(read.size());
    ASSERT_EQ(RegQueryValueExW(k, u"blob", nullptr, &type, read.data(), &size), ERROR_SUCCESS);
    RegCloseKey(k);
    // Cuts the buffer to the size the query reported, so that the comparison checks the length as
    // well as the bytes.
    read.resize(size);
    EXPECT_EQ(read, blob);
    EXPECT_EQ(KrBase::GetUserRegistryString(u"Software\\Orvanta\\Copy", u"s", 16), u"kept");
    EXPECT_EQ(KrBase::GetUserRegistryString(u"Software\\Orvanta\\Copy\\Sub", u"s", 16), u"text");
    EXPECT_EQ(KrBase::GetUserRegistryDword(u"Software\\Orvanta\\Copy\\Sub\\Leaf", u"d", 0), 9u);

    // Into its own source: one copy, no endless descent.
    KrBase::CopyMachineRegistryTree(src + u"\\Sub\\Copy", src);
    // The source's "Sub" arrives inside the new key, but the new key must not turn up again within
    // its own copy.
    EXPECT_EQ(KrBase::GetMachineRegistryDword(src + u"\\Sub\\Copy\\Sub\\Leaf", u"d", 0), 9u);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, src + u"\\Sub\\Copy\\Sub\\Copy"));
}

TEST_F(RegistryHelpersTest, Enumerations)
{
    const std::u16string key = u"Software\\Orvanta\\Enum";
    KrBase::SetMachineRegistryDword(key, u"first", 1);
    KrBase::SetMachineRegistryDword(key, u"second", 2);
    EXPECT_TRUE(KrBase::EnumRegistrySubkeys(key, 512).empty());  // values only
    EXPECT_TRUE(KrBase::EnumRegistrySubkeys(u"Software\\Orvanta\\Missing", 512).empty());

    // Enumerated in name order: the name of 8 characters needs a buffer of 9.
    for (const char16_t* sub : {u"Apple", u"Banana12", u"Cherry"})
        KrBase::SetMachineRegistryDword(key + u"\\" + sub, u"d", 0);
    EXPECT_EQ(KrBase::EnumRegistrySubkeys(key, 512), (std::list<std::u16string>{u"Apple", u"Banana12", u"Cherry"}));
    EXPECT_EQ(KrBase::EnumRegistrySubkeys(key, 9), (std::list<std::u16string>{u"Apple", u"Banana12", u"Cherry"}));
    // With 8 the listing ends at "Banana12" and returns what came before it. "Cherry" would fit,
    // yet it is not reached, so a small buffer shortens the list rather than skipping single
    // names.
    EXPECT_EQ(KrBase::EnumRegistrySubkeys(key, 8), std::list<std::u16string>{u"Apple"});
    EXPECT_TRUE(KrBase::EnumRegistrySubkeys(key, 0).empty());
    EXPECT_TRUE(KrBase::EnumRegistrySubkeys(u"Software\\Orvanta\\Enum\\Apple", 512).empty());

    EXPECT_EQ(KrBase::GetMachineRegistryValueName(0, key, 512), u"first");
    EXPECT_EQ(KrBase::GetMachineRegistryValueName(1, key, 512), u"second");
    // "second" has 6 characters, so 7 is the smallest size that works and 6 gives an empty name.
    EXPECT_EQ(KrBase::GetMachineRegistryValueName(1, key, 7), u"second");
    EXPECT_EQ(KrBase::GetMachineRegistryValueName(1, key, 6), u"");
    // An index past the last value also gives an empty name, the same result as a buffer that is
    // too small or a missing key.
    EXPECT_EQ(KrBase::GetMachineRegistryValueName(2, key, 512), u"");
    EXPECT_EQ(KrBase::GetMachineRegistryValueName(0, u"Software\\Orvanta\\Missing", 512), u"");
    // Machine keys only.
    KrBase::SetUserRegistryDword(u"Software\\Orvanta\\UserOnly\\Sub", u"d", 0);
    EXPECT_TRUE(KrBase::EnumRegistrySubkeys(u"Software\\Orvanta\\UserOnly", 512).empty());
}

}  // namespace

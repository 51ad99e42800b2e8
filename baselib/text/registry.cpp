// Registry helpers: reads fall back to defaults; writes, deletions and copies say whether they were
// made (something already absent counts as deleted), so that a caller can tell what it did not do.
#include <deque>

#include "baselib/KrBase.h"

namespace {

// Read access is part of the mask because DeleteTree lists subkeys through a handle opened with
// it.
constexpr REGSAM kWriteAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// Owns one registry handle and closes it at the end of the scope. Copying is off because two
// owners would close the same handle. Use an object for one Open or Create only: a second would
// overwrite the first handle without closing it.
class Key {
public:
    Key() = default;
    ~Key()
    {
        // Still null if nothing was opened, as when Open failed.
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    bool Open(HKEY root, const std::u16string& path, REGSAM access)
    {
        return OpenStatus(root, path, access) == ERROR_SUCCESS;
    }
    // Hands out the raw status, so that a deletion can tell an absent key, which is fine, from one
    // it may not open.
    LSTATUS OpenStatus(HKEY root, const std::u16string& path, REGSAM access)
    {
        return RegOpenKeyExW(root, path.c_str(), 0, access, &key_);
    }
    bool Create(HKEY root, const std::u16string& path)
    {
        // Opens the key if it exists and otherwise makes it, along with missing keys on the way to
        // it.
        return RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, kWriteAccess, nullptr, &key_,
                               nullptr) == ERROR_SUCCESS;
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

DWORD GetDword(HKEY root, const std::u16string& key, const std::u16string& name, DWORD defaultValue)
{
    Key k;
    if (!k.Open(root, key, KEY_READ)) return defaultValue;
    DWORD value = 0, type = 0, size = sizeof value;
    // Each doubt ends in the default: a missing value, another type or another size. Data longer
    // than four bytes makes the call itself fail.
    if (RegQueryValueExW(k.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
        return defaultValue;
    }
    return value;
}

bool SetDword(HKEY root, const std::u16string& key, const std::u16string& name, DWORD value)
{
    Key k;
    // Writing creates the key when it is missing, so no separate step is needed before the first
    // write.
    return k.Create(root, key) && RegSetValueExW(k.get(), name.c_str(), 0, REG_DWORD,
                                                 reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
}

bool ReadString(std::u16string& result, HKEY root, const std::u16string& key, const std::u16string& name, int maxLength,
                REGSAM access)
{
    // maxLength counts UTF-16 units with the terminating zero, so "abc" needs 4. A longer value
    // fails instead of being cut.
    if (maxLength <= 0) return false;
    Key k;
    if (!k.Open(root, key, access)) return false;
    std::u16string buffer(static_cast<std::size_t>(maxLength), u'\0');
    // `size` is in bytes: the room available going in, the stored length coming out.
    DWORD type = 0, size = static_cast<DWORD>(buffer.size() * 2);
    if (RegQueryValueExW(k.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    // A REG_EXPAND_SZ is returned as stored, with names such as %PATH% not expanded.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    if (size == 0) {
        result.clear();
        return true;
    }
    // The registry does not guarantee a terminated string. The data has to be whole units with a
    // zero in the last one: for 8 bytes that is buffer[3].
    if (size % 2 != 0 || buffer[size / 2 - 1] != u'\0') return false;
    // Copies up to the first zero, so anything stored behind an earlier zero is dropped.
    result.assign(buffer.c_str());
    return true;
}

bool SetString(HKEY root, const std::u16string& key, const std::u16string& name, const std::u16string& value)
{
    Key k;
    if (!k.Create(root, key)) return false;
    std::size_t length = platform::WideLength(value.c_str());
    // The size is in bytes and includes the terminating zero that ReadString insists on: "abc" is
    // stored as (3 + 1) * 2 = 8 bytes.
    return RegSetValueExW(k.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((length + 1) * 2)) == ERROR_SUCCESS;
}

// Deletes `name` below `parent` with everything under it; stops at the first failure. A key that
// is not there is deleted already.
bool DeleteTree(HKEY parent, const std::u16string& name)
{
    if (name.empty()) return false;  // never the parent itself
    {
        // The inner block exists to close this handle before the key itself is deleted through its
        // parent.
        Key k;
        const LSTATUS opened = k.OpenStatus(parent, name, kWriteAccess | DELETE);
        if (opened == ERROR_FILE_NOT_FOUND) return true;
        if (opened != ERROR_SUCCESS) return false;
        for (;;) {
            // Key names have at most 255 characters, so a name and its zero always fit.
            char16_t child[257];
            DWORD length = 257;
            // The index stays 0 because each round removes the first subkey and the next one takes
            // its place; counting up would skip every second key. Returning on a failed deletion
            // is what keeps the loop from meeting the same key forever.
            LSTATUS status = RegEnumKeyExW(k.get(), 0, child, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status != ERROR_SUCCESS || !DeleteTree(k.get(), child)) return false;
        }
    }
    // RegDeleteKeyW refuses a key that still has subkeys, so this can come only after the loop has
    // emptied it.
    return RegDeleteKeyW(parent, name.c_str()) == ERROR_SUCCESS;
}

// A missing `key` means there is nothing below it, which counts as deleted. An empty `subKey`
// under an existing key is refused by DeleteTree, so `key` itself is not removed.
bool DeleteTreeBelow(HKEY root, const std::u16string& key, const std::u16string& subKey)
{
    Key k;
    const LSTATUS opened = k.OpenStatus(root, key, kWriteAccess | DELETE);
    if (opened == ERROR_FILE_NOT_FOUND) return true;
    return opened == ERROR_SUCCESS && DeleteTree(k.get(), subKey);
}

// A source key that cannot be read is passed over with what is below it; the copy fails when a
// destination key cannot be made or a value cannot be written there.
bool CopyTree(HKEY destinationRoot, const std::u16string& destination, const std::u16string& source)
{
    bool written = true;
    // Pairs of destination and source paths, worked off from the front. A queue in place of
    // recursion means that a pair's handles are closed before the next pair is opened, however
    // deep the tree is.
    std::deque<std::pair<std::u16string, std::u16string>> queue{{destination, source}};
    // Grows to the largest value met and is reused for the rest, which is why `size`, not
    // data.size(), gives the length to write.
    std::vector<BYTE> data(4);
    // Value names have at most 16,383 characters, so this holds any of them with its zero.
    std::u16string name(16384, u'\0');
    while (!queue.empty()) {
        auto [to, from] = std::move(queue.front());
        queue.pop_front();
        Key src, dst;
        // The source is always read from the machine's registry; only the destination root varies.
        if (!src.Open(HKEY_LOCAL_MACHINE, from, KEY_READ)) continue;
        if (!dst.Create(destinationRoot, to)) {
            written = false;
            // The subkeys of this pair are not queued, so nothing below it is copied, but pairs
            // already waiting still are.
            continue;
        }
        for (DWORD index = 0;; ++index) {
            // Both lengths are overwritten by each call, so they have to be set again for each
            // value.
            DWORD nameLength = static_cast<DWORD>(name.size()), type = 0, size = static_cast<DWORD>(data.size());
            LSTATUS status =
                RegEnumValueW(src.get(), index, name.data(), &nameLength, nullptr, &type, data.data(), &size);
            // `size` now holds the bytes needed, so the same index is read again with a larger
            // buffer and the name length restored.
            if (status == ERROR_MORE_DATA) {
                data.resize(size);
                nameLength = static_cast<DWORD>(name.size());
                size = static_cast<DWORD>(data.size());
                status = RegEnumValueW(src.get(), index, name.data(), &nameLength, nullptr, &type, data.data(), &size);
            }
            if (status == ERROR_NO_MORE_ITEMS) break;
            // The name is cut to nameLength because the buffer may hold the remains of a longer
            // one. The type is passed on unchanged. A value that cannot be read is passed over and
            // does not count as a failure.
            if (status == ERROR_SUCCESS && RegSetValueExW(dst.get(), std::u16string(name.data(), nameLength).c_str(), 0,
                                                          type, data.data(), size) != ERROR_SUCCESS) {
                written = false;
            }
        }
        // Here the index does count up, unlike in DeleteTree, because the source keys stay where
        // they are.
        for (DWORD index = 0;; ++index) {
            char16_t child[257];
            DWORD length = 257;
            LSTATUS status = RegEnumKeyExW(src.get(), index, child, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status != ERROR_SUCCESS) continue;
            std::u16string childSource = from + u"\\" + child;
            // A copy made inside its own source must not copy itself again, without end.
            if (destinationRoot == HKEY_LOCAL_MACHINE && platform::EqualsNoCase(childSource, destination)) continue;
            // childSource is moved only now, after its last use in the comparison above.
            queue.emplace_back(to + u"\\" + child, std::move(childSource));
        }
    }
    // False means that at least one write failed, not that nothing was copied: what was written
    // stays.
    return written;
}

}  // namespace

DWORD KrBase::GetUserRegistryDword(const std::u16string& key, const std::u16string& name, DWORD defaultValue)
{
    // The result does not tell a stored value from the default; HasRegistryDword answers that.
    return GetDword(HKEY_CURRENT_USER, key, name, defaultValue);
}

DWORD KrBase::GetMachineRegistryDword(const std::u16string& key, const std::u16string& name, DWORD defaultValue)
{
    return GetDword(HKEY_LOCAL_MACHINE, key, name, defaultValue);
}

bool KrBase::SetUserRegistryDword(const std::u16string& key, const std::u16string& name, DWORD value)
{
    return SetDword(HKEY_CURRENT_USER, key, name, value);
}

bool KrBase::SetMachineRegistryDword(const std::u16string& key, const std::u16string& name, DWORD value)
{
    return SetDword(HKEY_LOCAL_MACHINE, key, name, value);
}

std::u16string KrBase::GetUserRegistryString(const std::u16string& key, const std::u16string& name, int maxLength)
{
    std::u16string result;
    // Opened for writing too, so a key the user may only read gives nothing.
    if (!ReadString(result, HKEY_CURRENT_USER, key, name, maxLength, kWriteAccess)) return {};
    return result;
}

// Unlike GetUserRegistryString it asks for read access only. A missing value and an empty one both
// give an empty string; ReadRegistryString tells them apart.
std::u16string KrBase::GetMachineRegistryString(const std::u16string& key, const std::u16string& name, int maxLength)
{
    std::u16string result;
    if (!ReadString(result, HKEY_LOCAL_MACHINE, key, name, maxLength, KEY_READ)) return {};
    return result;
}

bool KrBase::ReadRegistryString(std::u16string& result, HKEY root, const std::u16string& key,
                                const std::u16string& name, int maxLength)
{
    // `result` is written only when this returns true, so a caller may put its default there
    // beforehand.
    return ReadString(result, root, key, name, maxLength, KEY_READ);
}

bool KrBase::SetUserRegistryString(const std::u16string& key, const std::u16string& name, const std::u16string& value)
{
    return SetString(HKEY_CURRENT_USER, key, name, value);
}

bool KrBase::SetMachineRegistryString(const std::u16string& key, const std::u16string& name,
                                      const std::u16string& value)
{
    return SetString(HKEY_LOCAL_MACHINE, key, name, value);
}

bool KrBase::HasRegistryDword(HKEY root, const std::u16string& key, const std::u16string& name)
{
    Key k;
    if (!k.Open(root, key, KEY_READ)) return false;
    DWORD type = 0, size = 4;
    // With no data buffer the call reports only the type and size, so a value of another type
    // under this name gives false.
    return RegQueryValueExW(k.get(), name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
}

bool KrBase::DeleteUserRegistryValue(const std::u16string& key, const std::u16string& name)
{
    Key k;
    const LSTATUS opened = k.OpenStatus(HKEY_CURRENT_USER, key, kWriteAccess);
    // A missing key and, below, a missing value both count as deleted, so a repeated call still
    // returns true.
    if (opened == ERROR_FILE_NOT_FOUND) return true;
    if (opened != ERROR_SUCCESS) return false;
    const LSTATUS deleted = RegDeleteValueW(k.get(), name.c_str());
    return deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND;
}

void KrBase::DeleteUserRegistryKey(const std::u16string& key, const std::u16string& subKey)
{
    Key k;
    // Removes a single key, not a tree: one that has subkeys stays, and the caller is not told.
    // DeleteUserRegistryKeyTree empties the key first and reports the outcome.
    if (k.Open(HKEY_CURRENT_USER, key, kWriteAccess)) RegDeleteKeyW(k.get(), subKey.c_str());
}

bool KrBase::DeleteUserRegistryKeyTree(const std::u16string& key, const std::u16string& subKey)
{
    return DeleteTreeBelow(HKEY_CURRENT_USER, key, subKey);
}

bool KrBase::DeleteMachineRegistryKeyTree(const std::u16string& key, const std::u16string& subKey)
{
    return DeleteTreeBelow(HKEY_LOCAL_MACHINE, key, subKey);
}

bool KrBase::CopyMachineRegistryTreeToUser(const std::u16string& destination, const std::u16string& source)
{
    // Only the destination is in the user's registry; the source path is read from the machine's.
    return CopyTree(HKEY_CURRENT_USER, destination, source);
}

bool KrBase::CopyMachineRegistryTree(const std::u16string& destination, const std::u16string& source)
{
    // With both sides under the same root, the destination may lie inside the source; CopyTree
    // then leaves the destination out when it lists subkeys.
    return CopyTree(HKEY_LOCAL_MACHINE, destination, source);
}

std::u16string KrBase::GetMachineRegistryValueName(DWORD index, const std::u16string& key, DWORD maxLength)
{
    Key k;
    // maxLength includes the terminating zero, so 8 holds a name of 7 characters.
    if (maxLength == 0 || !k.Open(HKEY_LOCAL_MACHINE, key, KEY_READ)) return {};
    std::u16string name(maxLength, u'\0');
    DWORD length = maxLength;
    // Fails for an index past the last value and for a name that does not fit. An empty result can
    // also be the key's default value, whose name is empty.
    if (RegEnumValueW(k.get(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        return {};
    }
    // On success `length` no longer counts the zero, so this leaves just the name.
    name.resize(length);
    return name;
}

std::list<std::u16string> KrBase::EnumRegistrySubkeys(const std::u16string& key, DWORD maxLength)
{
    std::list<std::u16string> names;
    Key k;
    if (maxLength == 0 || !k.Open(HKEY_LOCAL_MACHINE, key, KEY_READ)) return names;
    std::u16string name(maxLength, u'\0');
    for (DWORD index = 0;; ++index) {
        // Set again each round because the call replaces it with the length of the name it found.
        DWORD length = maxLength;
        // Stops at the first failure of any kind, normally the end of the subkeys. A name longer
        // than maxLength - 1 also ends the list there.
        if (RegEnumKeyExW(k.get(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        // Built from the length, as the buffer may still hold the end of a longer name.
        names.emplace_back(name.data(), length);
    }
    return names;
}

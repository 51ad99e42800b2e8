// The registry: HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and the merged HKEY_CLASSES_ROOT.
//
// Each hive is an SQLite database below the platform root (<root>/config/registry/HKCU.db and
// HKLM.db), shared safely by every process that uses the same root: writes are transactions and
// a busy database is waited for. What a process has read is kept in memory until some process
// writes that hive again (each hive has a small shared change counter beside it, "HKCU.db-gen"),
// so repeated reads are cheap and still see every other process's writes. Key and value names
// are compared without regard to case and keep the case they were created with. Values
// enumerate in the order they were first set; sub-keys enumerate sorted by name.
//
// HKEY_CLASSES_ROOT is a view of HKCU\Software\Classes over HKLM\Software\Classes: a key is found
// in either; its values come from the user's copy when the user has one, otherwise from the
// machine's; its sub-keys are the union of both. Writes and deletions go to the user's copy when
// it exists, otherwise to the machine's.
//
// Functions return a Win32 error code (LSTATUS) and do not set the last error. Every failure
// leaves the registry unchanged. Names of keys are at most 255 characters per part, value names
// at most 16383, value data at most 1 MiB (ERROR_INVALID_PARAMETER beyond). Key paths are parts
// joined by '\'; a path that begins with '\' or holds an empty part gives ERROR_BAD_PATHNAME.
// Text that is not well-formed UTF-16 (UTF-8 for the A functions) gives
// ERROR_NO_UNICODE_TRANSLATION. The A functions take and give UTF-8 names and, for the string
// types, UTF-8 data (stored as UTF-16 like the W functions store it).
#pragma once

#include "platform/core.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))

// Access rights. A handle is limited to what it was opened with: setting values needs
// KEY_SET_VALUE (ERROR_ACCESS_DENIED otherwise), creating sub-keys KEY_CREATE_SUB_KEY, reading
// values KEY_QUERY_VALUE, enumerating sub-keys KEY_ENUMERATE_SUB_KEYS.
#ifndef DELETE
#define DELETE 0x00010000L
#endif
#define READ_CONTROL 0x00020000L
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_EXECUTE 0x20019
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_RESERVED 0x00000000
#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001  // accepted; keys persist like the others
#define REG_OPTION_CREATE_LINK 0x00000002
#define REG_OPTION_BACKUP_RESTORE 0x00000004
#define REG_OPTION_OPEN_LINK 0x00000008

#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11

// Opens or creates `subKey` (and every missing key on its path) below `key`. `disposition` tells
// whether the key was new. An empty or null `subKey` opens `key` itself again.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                        LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
// ERROR_FILE_NOT_FOUND when the key does not exist.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
// Closing a predefined key is a no-op; an unknown handle gives ERROR_INVALID_HANDLE.
LSTATUS RegCloseKey(HKEY key);

// A null or empty name is the key's default value. Size rules:
//   data null, size given: *size = the value's size, ERROR_SUCCESS;
//   data given, *size too small: *size = the value's size, ERROR_MORE_DATA (data untouched);
//   data given, size null: ERROR_INVALID_PARAMETER.
// The type is reported (when asked) in every case where the value exists. ERROR_FILE_NOT_FOUND for
// a missing value; ERROR_KEY_DELETED when the key was deleted after it was opened.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// Stores the bytes as given (strings are not checked or terminated). REG_DWORD needs exactly 4
// bytes and REG_QWORD 8 (ERROR_INVALID_PARAMETER otherwise). Overwriting keeps the value's place
// in the enumeration order.
LSTATUS RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);
LSTATUS RegDeleteValueA(HKEY key, LPCSTR name);
// Deletes `subKey`, which must have no sub-keys (ERROR_ACCESS_DENIED otherwise).
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR subKey);
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved);
// Deletes `subKey` with everything below it; with a null `subKey`, the values and sub-keys of
// `key` (which stays).
LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);

// Values in the order they were first set. `nameLength` is in characters: on entry the buffer's
// size including the NUL, on success the name's length without it; a short name buffer gives
// ERROR_MORE_DATA. Data size rules as RegQueryValueExW. ERROR_NO_MORE_ITEMS past the end.
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD size);
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD size);
// Sub-keys sorted by name without regard to case. Name buffer rules as RegEnumValueW.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR keyClass,
                      LPDWORD classLength, LPFILETIME lastWrite);
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved, LPSTR keyClass,
                      LPDWORD classLength, LPFILETIME lastWrite);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                         LPDWORD maxValueLength, LPDWORD securityDescriptor, LPFILETIME lastWrite);
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR keyClass, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                         LPDWORD maxValueLength, LPDWORD securityDescriptor, LPFILETIME lastWrite);

namespace platform::registry {

// Test hook: marks a key read-only for this user (as a key whose access list grants only reading
// would be): opening or creating it with KEY_SET_VALUE or KEY_CREATE_SUB_KEY, or deleting it, gives
// ERROR_ACCESS_DENIED. ERROR_FILE_NOT_FOUND when the key does not exist.
LSTATUS SetKeyReadOnly(HKEY root, LPCWSTR subKey, bool readOnly);

}  // namespace platform::registry

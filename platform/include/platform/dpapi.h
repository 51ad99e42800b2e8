// Data protection: user-bound encryption of small records, in the shape of the system's
// CryptProtectData / CryptUnprotectData.
//
// A protected blob is AES-256-GCM under a key derived (HKDF-SHA256) from a per-user master key and
// the optional entropy. The master key is 32 random bytes in the file protect/masterkey of the
// platform's Data folder (platform::PlatformArea::Data), created 0600 in a 0700 folder on first
// use. So a blob opens only under the same platform root (the same "user") and with the same
// entropy; anything else fails with ERROR_INVALID_DATA and no output.
//
// Blob layout (all of it authenticated; sizes in bytes):
//   "KRDP" (4) | version 1 (1) | flags 0 (1) | reserved 0 (2) | master-key id (8) | salt (16) |
//   nonce (12) | description length L, little-endian (4) | description, UTF-16LE, no NUL (L) |
//   ciphertext (same length as the plaintext) | GCM tag (16)
// The blob is therefore exactly 64 + L + plaintext bytes long. Its length never depends on the
// entropy, so a stored record re-protected under another entropy keeps its size and can be
// rewritten in place.
#pragma once

#include "platform/core.h"
#include "platform/kernel.h"  // LocalFree for the outputs

struct DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = DATA_BLOB;
using CRYPTOAPI_BLOB = DATA_BLOB;
using PDATA_BLOB = DATA_BLOB*;

// Accepted for the shape of the calls; nothing is ever shown (no prompt is offered here).
struct CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    void* hwndApp;
    LPCWSTR szPrompt;
};
using PCRYPTPROTECT_PROMPTSTRUCT = CRYPTPROTECT_PROMPTSTRUCT*;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4
#define CRYPTPROTECT_AUDIT 0x10
#define CRYPTPROTECT_VERIFY_PROTECTION 0x40

#define CRYPTPROTECT_PROMPT_ON_UNPROTECT 0x1
#define CRYPTPROTECT_PROMPT_ON_PROTECT 0x2

// Protects `pDataIn` for the current user.
//   szDataDescr: description kept (in the clear, but authenticated) in the blob; null = none.
//   pOptionalEntropy: null or cbData 0 = no entropy; otherwise the same bytes are needed to open.
//   pvReserved, pPromptStruct: not used (no prompt is ever shown).
//   dwFlags: 0, CRYPTPROTECT_UI_FORBIDDEN and CRYPTPROTECT_AUDIT are accepted;
//     CRYPTPROTECT_LOCAL_MACHINE gives ERROR_NOT_SUPPORTED (there is only a per-user key);
//     any other bit ERROR_INVALID_FLAGS.
//   pDataOut: receives the blob, allocated with LocalAlloc; free it with LocalFree.
// Returns TRUE, or FALSE with the last error: ERROR_INVALID_PARAMETER (null in/out, or data
// pointer null with a length), ERROR_NOT_ENOUGH_MEMORY, the master key's file error
// (ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ERROR_BAD_PATHNAME...), ERROR_INVALID_DATA for a
// damaged master-key file.
BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                      CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);

// Opens a blob of CryptProtectData.
//   ppszDataDescr: null, or receives the description as a NUL-terminated text from LocalAlloc
//     (empty when none was given); free it with LocalFree.
//   pOptionalEntropy: must hold the entropy the blob was protected with (none = null or cbData 0).
//   dwFlags: as for CryptProtectData; CRYPTPROTECT_VERIFY_PROTECTION is accepted as well.
//   pDataOut: receives the plaintext from LocalAlloc (a 1-byte allocation for an empty plaintext,
//     so pbData is never null on success); free it with LocalFree.
// Returns TRUE, or FALSE with the last error ERROR_INVALID_DATA (not a blob, damaged, another
// user's blob, wrong or missing entropy), ERROR_INVALID_PARAMETER, ERROR_NOT_ENOUGH_MEMORY, or the
// master key's file error. Nothing is written to the outputs on failure.
BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                        CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags, DATA_BLOB* pDataOut);

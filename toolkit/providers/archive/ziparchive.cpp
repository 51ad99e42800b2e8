// Archive objects and the zip provider: ZIP containers written and read by minizip over a buffer
// stream, which minizip reaches through a table of file functions.
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "providers/file/filectx.h"
#include "tn/archive.h"

// The module name that goes with the log entries made here and into the kind record.
static constexpr const char* kTarnModule = "providers/archive/ziparchive";

namespace {

// These numbers only travel from the public parameter functions to the SetParam callback. Each zip
// callback must know both and answers any other with TN_ERROR_INVALID_TYPE.
constexpr int kParamBufferType = 1;
// minizip refuses to look up names of this length or longer.
constexpr size_t kMaxEntryName = 256;
constexpr int kParamEntryPath = 2;

}  // namespace

// An archive is a table of operations and a private context, both installed by an implementation
// function such as TnArchiveImplZipWrite. An operation left null is reported as unsupported, so a
// writer simply leaves the read entries unset.
struct TnArchiveObject {
    TarnObjectHeader header;
    int (*SetParam)(TnArchiveObject* archive, int parameter, void* value);
    int (*GetParam)(TnArchiveObject* archive, int parameter, void* out);
    int (*WriteInit)(TnArchiveObject* archive);
    int (*WriteUpdate)(TnArchiveObject* archive, const unsigned char* data, uint32_t dataLength, unsigned char* output,
                       uint32_t outputSize, uint32_t* outputLength);
    int (*WriteFinal)(TnArchiveObject* archive, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
    int (*ReadInit)(TnArchiveObject* archive);
    int (*ReadUpdate)(TnArchiveObject* archive, const unsigned char* input, uint32_t inputLength, unsigned char* output,
                      uint32_t outputSize, uint32_t* outputLength);
    int (*ReadFinal)(TnArchiveObject* archive, unsigned char* output, uint32_t outputSize, uint32_t* outputLength);
    void (*localDestroy)(TnArchiveObject* archive);
    // Its real type depends on the implementation that filled the table. The callbacks cast it
    // without a check, so callbacks of the writer and the reader must never be mixed in one
    // object.
    void* localData;
};

namespace {

// The bridge between minizip and the buffer stream; minizip's opaque pointer is this record.
struct ZipIOInfo {
    // The opaque member of this table points back to the record that holds it, so the record must
    // keep its address while minizip uses it. It is therefore a member of the heap context and is
    // never copied.
    zlib_filefunc_def funcs;
    TnLibCtx* libCtx;
    TnStreamObject* stream;
    bool opened;  // the archive opened the stream and closes it again
    // This also decides ownership: with TN_ARCHIVE_BUFFER_STREAM the stream belongs to the caller
    // and is only forgotten at the end, while other streams are destroyed.
    uint32_t bufferType;
    // The file functions can only tell minizip that something failed, so the stream's own status
    // is kept here. It stays set until ZipDestroyIOInfo clears it.
    int lastError;
};

// The state is read from zip and readOut: zip set means writing, readOut set means the finished
// archive is being handed out, and neither means not started. The context is used as zeroed memory
// and freed without a destructor, so its members must be plain data.
struct ZipArchiveWriteLocalCtx {
    zipFile zip;
    ZipIOInfo io;
    // Decides what WriteUpdate does: with an entry open it takes content, otherwise it finishes
    // the archive and returns its bytes.
    bool entryOpen;
    bool readOut;
};

// Unlike the writer's context this one holds a map, so it is built with placement new and its
// destructor must run before the memory is freed.
struct ZipArchiveReadLocalCtx {
    unzFile unz;
    ZipIOInfo io;
    bool entryOpen;
    // Selected means that minizip stands on the entry, and open means that its data is being read.
    // Opening waits until the first ReadUpdate.
    bool entrySelected;
    // What the open entry has delivered so far: minizip compares the CRC only once the recorded
    // size is reached, so an entry whose data stops short would otherwise end as if whole.
    uint64_t delivered;
    // Computed here over the bytes handed out and compared with the recorded CRC at the end of the
    // entry.
    uLong crc;
    // Entry positions by lower-cased name, built once at ReadInit: minizip's own lookup reads
    // the whole central directory again for every name, which is quadratic in the entry count.
    std::unordered_map<std::string, unz64_file_pos> index;
};

// Letter case folded as minizip's case-insensitive comparison folds it (ASCII letters only).
std::string FoldCase(const char* name)
{
    // Copying stops at the first zero byte. Dir/B.TXT becomes dir/b.txt, and bytes outside A to Z,
    // such as those of UTF-8 letters, stay as they are, so only names that match there are found.
    std::string folded(name);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

// ---------------------------------------------------------------------------------------------
// minizip's file functions over the buffer stream
// ---------------------------------------------------------------------------------------------

voidpf ZCALLBACK TarnZipOpenFile(voidpf opaque, const char*, int)
{
    // The stream is already open by now, so path and mode are ignored and the stream itself serves
    // as minizip's file handle.
    return static_cast<ZipIOInfo*>(opaque)->stream;
}

// Returns the number of bytes read, which may be less than was asked. A zero can mean the end or a
// failure, and minizip tells them apart by asking TarnZipTestError.
uLong ZCALLBACK TarnZipReadFile(voidpf opaque, voidpf stream, void* buffer, uLong size)
{
    auto* io = static_cast<ZipIOInfo*>(opaque);
    TnStreamSize got = 0;
    int status = TnStreamRead(static_cast<TnStreamObject*>(stream), buffer,
                              static_cast<TnStreamSize>(size > UINT32_MAX ? UINT32_MAX : size), &got);
    // The end of the buffer is no error, so lastError must stay untouched. minizip would otherwise
    // take a normal end for a failed stream.
    if (status == TN_ERROR_END_OF_STREAM) return 0;
    if (status != TN_SUCCESS) {
        io->lastError = status;
        return 0;
    }
    return got;
}

uLong ZCALLBACK TarnZipWriteFile(voidpf opaque, voidpf stream, const void* buffer, uLong size)
{
    auto* io = static_cast<ZipIOInfo*>(opaque);
    // A read may be clipped to 32 bits since a short count is a valid answer, but a clipped write
    // would drop data, so an oversized one is refused as a whole.
    if (size > UINT32_MAX) {
        io->lastError = TN_ERROR_STREAM_WRITE;
        return 0;
    }
    int status = TnStreamWrite(static_cast<TnStreamObject*>(stream), buffer, static_cast<TnStreamSize>(size));
    if (status != TN_SUCCESS) {
        io->lastError = status;
        return 0;
    }
    return size;
}

// Returns the position, or -1 with the reason in lastError.
long ZCALLBACK TarnZipTellFile(voidpf opaque, voidpf stream)
{
    TnStreamSize position = 0;
    int status = TnStreamGetPosition(static_cast<TnStreamObject*>(stream), &position);
    if (status != TN_SUCCESS) {
        static_cast<ZipIOInfo*>(opaque)->lastError = status;
        return -1;
    }
    return static_cast<long>(position);
}

// Returns 0 when the position was set and -1 otherwise. The three origins of minizip are
// translated one by one to the stream's own modes.
long ZCALLBACK TarnZipSeekFile(voidpf opaque, voidpf stream, uLong offset, int origin)
{
    auto* io = static_cast<ZipIOInfo*>(opaque);
    int mode;
    switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            mode = TN_STREAM_FROM_START;
            break;
        case ZLIB_FILEFUNC_SEEK_CUR:
            mode = TN_STREAM_FROM_POSITION;
            break;
        case ZLIB_FILEFUNC_SEEK_END:
            mode = TN_STREAM_FROM_END;
            break;
        default:
            io->lastError = TN_ERROR_INVALID_STREAM_SEEK_MODE;
            return -1;
    }
    // The offset comes in unsigned, but one relative to the position or the end may be negative,
    // and the cast brings its sign back.
    auto signedOffset = static_cast<long>(offset);
    // The stream takes a signed 32-bit offset. One of 2147483648, where long can hold it, is
    // refused here instead of wrapping to a negative position.
    if (signedOffset > INT32_MAX || signedOffset < INT32_MIN) {
        io->lastError = TN_ERROR_INVALID_STREAM_SEEK_MODE;
        return -1;
    }
    int status = TnStreamSetPosition(static_cast<TnStreamObject*>(stream), static_cast<int32_t>(signedOffset), mode);
    if (status != TN_SUCCESS) {
        io->lastError = status;
        return -1;
    }
    return 0;
}

// zipClose and unzClose both end up here. The writer rewinds the stream and reads the archive from
// it after zipClose, which closing it here would prevent.
int ZCALLBACK TarnZipCloseFile(voidpf, voidpf)
{
    return 0;  // the stream stays open: it belongs to the archive object
}

// Zero tells minizip that the stream is sound, so a short read then counts as the end of the data.
int ZCALLBACK TarnZipTestError(voidpf opaque, voidpf)
{
    return static_cast<ZipIOInfo*>(opaque)->lastError;
}

// ---------------------------------------------------------------------------------------------
// The buffer
// ---------------------------------------------------------------------------------------------

int ZipDestroyIOInfo(ZipIOInfo* io)
{
    int status = TN_SUCCESS;
    // A caller's stream is neither closed nor destroyed, and its position stays where the archive
    // left it.
    if (io->stream && io->bufferType != TN_ARCHIVE_BUFFER_STREAM) {
        if (io->opened) status = TnStreamClose(io->stream);
        int destroyed = TnDestroyStreamObject(&io->stream);
        // A failed close does not keep the stream from being destroyed, and the first error is the
        // one reported.
        if (status == TN_SUCCESS) status = destroyed;
    }
    // Clearing the fields makes a second call harmless, and a freshly zeroed record passes through
    // the same way. The libCtx is kept because the log call below needs it.
    io->stream = nullptr;
    io->opened = false;
    io->bufferType = 0;
    io->lastError = 0;
    if (status != TN_SUCCESS) TARN_LOG_APPEND(io->libCtx, nullptr, status);
    return status;
}

// Replaces the buffer of an archive. The old one is released before the new description is
// examined, so after a failure the record holds no stream, and a later WriteInit or ReadInit falls
// back to a memory buffer.
int ZipInitIOInfo(ZipIOInfo* io, TnLibCtx* libCtx, const TnBufferTypeInfo* info)
{
    int status = ZipDestroyIOInfo(io);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(libCtx, nullptr, status);
        return status;
    }
    io->libCtx = libCtx;
    // Without a description the buffer is in memory. The other cases can use info freely, because
    // their type can only have come from it.
    uint32_t type = info ? info->bufferType : TN_ARCHIVE_BUFFER_MEMORY;
    TnStreamObject* stream = nullptr;
    switch (type) {
        case TN_ARCHIVE_BUFFER_MEMORY: {
            TnStreamImplMemoryInfo memory{nullptr, 0, TN_STREAM_OPEN_READ_WRITE,
                                          TN_STREAM_FREE_BUFFER | TN_STREAM_OPEN_ON_USE};
            status = TnCreateStreamObject(libCtx, TnStreamImplMemory, &memory, &stream);
            break;
        }
        case TN_ARCHIVE_BUFFER_TEMP_FILE: {
            TnFileCtx* files = nullptr;
            // The file context may be given in the description, and the resolving call settles
            // which one the temporary file uses.
            status = TarnResolveFileCtx(libCtx, info->fileCtx, &files);
            if (status == TN_SUCCESS) {
                TnStreamImplFileInfo file{files, "tn_", TN_STREAM_OPEN_TEMPORARY, TN_STREAM_OPEN_ON_USE};
                status = TnCreateStreamObject(libCtx, TnStreamImplFile, &file, &stream);
            }
            break;
        }
        case TN_ARCHIVE_BUFFER_STREAM:
            if (!info->stream) {
                status = TN_ERROR_NULL_ARG;
            } else if (!TarnIsKind(info->stream, TN_KIND_STREAM)) {
                status = TN_ERROR_INVALID_STREAM;
            } else {
                // The stream is borrowed: it must outlive its use by the archive.
                stream = info->stream;
            }
            break;
        default:
            status = TN_ERROR_ARCHIVE_BUFFER_TYPE;
    }
    if (status != TN_SUCCESS) {
        // Nothing of the new buffer has been stored in the record yet, so a refused description
        // leaves it empty.
        TARN_LOG_ORIGIN(libCtx, nullptr, status);
        return status;
    }
    io->stream = stream;
    io->bufferType = type;
    // minizip calls through all of these without looking, so each entry must be set before the
    // table reaches zipOpen2 or unzOpen2.
    io->funcs.zopen_file = TarnZipOpenFile;
    io->funcs.zread_file = TarnZipReadFile;
    io->funcs.zwrite_file = TarnZipWriteFile;
    io->funcs.ztell_file = TarnZipTellFile;
    io->funcs.zseek_file = TarnZipSeekFile;
    io->funcs.zclose_file = TarnZipCloseFile;
    io->funcs.zerror_file = TarnZipTestError;
    // This is how the file functions find lastError and the stream again.
    io->funcs.opaque = io;
    return TN_SUCCESS;
}

// Logs the toolkit's status together with minizip's own code. The line number is that of this
// helper for every caller, so the function name is what tells the failures apart. When opening
// fails there is no minizip code, and callers pass the stream's last error instead.
void LogMinizip(TnArchiveObject* archive, int status, int minizipStatus, const char* function)
{
    TarnLogErrorFromContext(nullptr, archive, status, minizipStatus, TN_LOG_ORIGIN, kTarnModule, function, __LINE__,
                            function);
}

// ---------------------------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------------------------

ZipArchiveWriteLocalCtx* WriteLocal(TnArchiveObject* archive)
{
    return static_cast<ZipArchiveWriteLocalCtx*>(archive->localData);
}

// Sets the buffer before writing starts, or moves on to another entry while it is under way. The
// two parameters are valid in opposite states: the buffer needs zip to be null, the path needs it
// to be set.
int ZipArchiveWriteSetParam(TnArchiveObject* archive, int parameter, void* value)
{
    ZipArchiveWriteLocalCtx* local = WriteLocal(archive);
    int status = TN_SUCCESS;
    if (parameter == kParamBufferType) {
        // The buffer cannot change under a zip being written.
        if (local->zip || local->readOut) {
            status = TN_ERROR_INVALID_CALL_ORDER;
        } else {
            status = ZipInitIOInfo(&local->io, archive->header.libCtx, static_cast<TnBufferTypeInfo*>(value));
        }
    } else if (parameter == kParamEntryPath) {
        if (local->readOut || !local->zip) {
            status = TN_ERROR_INVALID_CALL_ORDER;
        } else {
            if (local->entryOpen) {
                // Closing makes minizip go back and fill in the entry's CRC and sizes in its local
                // header, so the buffer has to be seekable and not just writable.
                int z = zipCloseFileInZip(local->zip);
                // Cleared even when the close fails, so that a later call does not close the same
                // entry again.
                local->entryOpen = false;
                if (z != ZIP_OK) {
                    LogMinizip(archive, TN_ERROR_ARCHIVE_WRITE, z, "zipCloseFileInZip");
                    status = TN_ERROR_ARCHIVE_WRITE;
                }
            }
            // A null path ends the current entry and opens none, which is what lets WriteUpdate
            // turn to reading out. A new entry is not started when closing the old one failed.
            if (status == TN_SUCCESS && value) {
                // The null file information leaves the date fields at zero, and the two zeros at
                // the end choose method 0, stored, and level 0. The same entries thus give the
                // same bytes at any time.
                int z = zipOpenNewFileInZip(local->zip, static_cast<const char*>(value), nullptr, nullptr, 0, nullptr,
                                            0, nullptr, 0, 0);
                if (z != ZIP_OK) {
                    LogMinizip(archive, TN_ERROR_ARCHIVE_WRITE, z, "zipOpenNewFileInZip");
                    status = TN_ERROR_ARCHIVE_WRITE;
                } else {
                    local->entryOpen = true;
                }
            }
        }
    } else {
        status = TN_ERROR_INVALID_TYPE;
    }
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, archive, status);
    return status;
}

// Opens the buffer stream for an archive that starts on it.
int OpenBuffer(ZipIOInfo* io)
{
    int isOpen = 0;
    int status = TnStreamIsOpen(io->stream, &isOpen);
    // A caller's stream may already be open and is then used as it is. Only a temporary file needs
    // its own open mode.
    if (status == TN_SUCCESS && !isOpen)
        status = TnStreamOpen(io->stream, io->bufferType == TN_ARCHIVE_BUFFER_TEMP_FILE ? TN_STREAM_OPEN_TEMPORARY
                                                                                        : TN_STREAM_OPEN_DEFAULT);
    // Set even when the stream was open before. That cannot close a caller's stream, because
    // ZipDestroyIOInfo checks the buffer type first.
    if (status == TN_SUCCESS) io->opened = true;
    return status;
}

// Starts a new archive. It is refused while one is being written or read out, but after WriteFinal
// the object can start again, with a memory buffer unless another one is set first.
int ZipArchiveWriteInit(TnArchiveObject* archive)
{
    ZipArchiveWriteLocalCtx* local = WriteLocal(archive);
    if (local->zip || local->readOut) {
        TARN_LOG_ORIGIN(nullptr, archive, TN_ERROR_INVALID_CALL_ORDER);
        return TN_ERROR_INVALID_CALL_ORDER;
    }
    int status = TN_SUCCESS;
    if (!local->io.stream) status = ZipInitIOInfo(&local->io, archive->header.libCtx, nullptr);
    if (status == TN_SUCCESS) status = OpenBuffer(&local->io);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, archive, status);
        return status;
    }
    // The first argument is only handed on as a path to TarnZipOpenFile, which ignores it.
    local->zip = zipOpen2("Kr", APPEND_STATUS_CREATE, nullptr, &local->io.funcs);
    if (!local->zip) {
        LogMinizip(archive, TN_ERROR_ARCHIVE_WRITE, local->io.lastError, "zipOpen2");
        return TN_ERROR_ARCHIVE_WRITE;
    }
    return TN_SUCCESS;
}

// Works in two directions. With an entry open it takes content and leaves the output arguments
// alone, and without one it ignores data and returns the next piece of the finished archive.
int ZipArchiveWriteUpdate(TnArchiveObject* archive, const unsigned char* data, uint32_t dataLength,
                          unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    ZipArchiveWriteLocalCtx* local = WriteLocal(archive);
    if (local->entryOpen) {
        // Nothing to write is fine even with a null pointer, so this test comes before the one on
        // data.
        if (dataLength == 0) return TN_SUCCESS;
        if (!data) {
            TARN_LOG_ORIGIN(nullptr, archive, TN_ERROR_NULL_ARG);
            return TN_ERROR_NULL_ARG;
        }
        int z = zipWriteInFileInZip(local->zip, data, dataLength);
        if (z != ZIP_OK) {
            LogMinizip(archive, TN_ERROR_ARCHIVE_WRITE, z, "zipWriteInFileInZip");
            TARN_LOG_APPEND(nullptr, archive, TN_ERROR_ARCHIVE_WRITE);
            return TN_ERROR_ARCHIVE_WRITE;
        }
        return TN_SUCCESS;
    }
    if (!outputLength || (!output && outputSize)) {
        TARN_LOG_ORIGIN(nullptr, archive, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // The first call without an open entry ends the archive for good: minizip writes the central
    // directory, and no entry can be added afterwards.
    if (!local->readOut) {
        if (!local->zip) {
            TARN_LOG_ORIGIN(nullptr, archive, TN_ERROR_INVALID_CALL_ORDER);
            return TN_ERROR_INVALID_CALL_ORDER;
        }
        int z = zipClose(local->zip, nullptr);
        // zipClose frees the handle even when it reports an error, so the pointer must go in both
        // cases or WriteFinal would close it twice.
        local->zip = nullptr;
        if (z != ZIP_OK) {
            LogMinizip(archive, TN_ERROR_ARCHIVE_WRITE, z, "zipClose");
            TARN_LOG_APPEND(nullptr, archive, TN_ERROR_ARCHIVE_WRITE);
            return TN_ERROR_ARCHIVE_WRITE;
        }
        // Writing leaves the stream behind the directory, and reading has to begin at the first
        // local header.
        int status = TnStreamSetPosition(local->io.stream, 0, TN_STREAM_FROM_START);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, archive, status);
            return status;
        }
        local->readOut = true;
    }
    *outputLength = 0;
    // With no room for output the call has still finished the archive, so a caller that uses its
    // own stream can stop here.
    if (outputSize == 0) return TN_SUCCESS;
    TnStreamSize got = 0;
    int status = TnStreamRead(local->io.stream, output, outputSize, &got);
    // This is the normal end of the read-out, so it is returned without a log entry.
    if (status == TN_ERROR_END_OF_STREAM) return status;
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, archive, status);
        return status;
    }
    *outputLength = got;
    return TN_SUCCESS;
}

// Ends the work and lets go of the buffer. An archive in a memory or temporary buffer that was not
// read out is lost here, while one in the caller's stream remains there. The output arguments are
// not used.
int ZipArchiveWriteFinal(TnArchiveObject* archive, unsigned char*, uint32_t, uint32_t*)
{
    ZipArchiveWriteLocalCtx* local = WriteLocal(archive);
    int status = TN_SUCCESS;
    if (local->zip) {
        // Reached when the archive was never read out. minizip closes an entry that is still open
        // as part of this.
        int z = zipClose(local->zip, nullptr);
        local->zip = nullptr;
        local->entryOpen = false;
        if (z != ZIP_OK) {
            LogMinizip(archive, TN_ERROR_ARCHIVE_WRITE, z, "zipClose");
            status = TN_ERROR_ARCHIVE_WRITE;
        }
    }
    // The buffer is released even after a failed close, whose error is the one returned.
    int dropped = ZipDestroyIOInfo(&local->io);
    if (status == TN_SUCCESS) status = dropped;
    local->readOut = false;
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, archive, status);
    return status;
}

// Also serves a writer dropped halfway: the zip must be closed first, since closing it still
// writes to the buffer stream that is destroyed next. Errors have nowhere to go from here.
void ZipArchiveWriteDestroy(TnArchiveObject* archive)
{
    ZipArchiveWriteLocalCtx* local = WriteLocal(archive);
    if (!local) return;
    if (local->zip) zipClose(local->zip, nullptr);
    ZipDestroyIOInfo(&local->io);
    TnFree(archive->header.libCtx, &local);
    archive->localData = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------------------------

ZipArchiveReadLocalCtx* ReadLocal(TnArchiveObject* archive)
{
    return static_cast<ZipArchiveReadLocalCtx*>(archive->localData);
}

// Closes the entry being read. After the whole entry was read minizip checks its CRC here, so
// damaged contents are reported rather than passed on.
int CloseEntry(TnArchiveObject* archive)
{
    ZipArchiveReadLocalCtx* local = ReadLocal(archive);
    if (!local->entryOpen) return TN_SUCCESS;
    // Cleared before the close, so a failure is reported once and not met again at the next
    // selection.
    local->entryOpen = false;
    // An entry left before its end closes without a CRC complaint, because minizip compares only
    // when every recorded byte has been read. Callers may therefore abandon an entry partway.
    int z = unzCloseCurrentFile(local->unz);
    if (z != UNZ_OK) {
        LogMinizip(archive, TN_ERROR_ARCHIVE_READ, z, "unzCloseCurrentFile");
        return TN_ERROR_ARCHIVE_READ;
    }
    return TN_SUCCESS;
}

// Replaces the buffer at any time or selects an entry of the open archive. Where the writer
// refuses a new buffer in the middle of its work, the reader closes the archive and goes back to
// waiting for input.
int ZipArchiveReadSetParam(TnArchiveObject* archive, int parameter, void* value)
{
    ZipArchiveReadLocalCtx* local = ReadLocal(archive);
    int status = TN_SUCCESS;
    if (parameter == kParamBufferType) {
        if (local->unz) {
            status = CloseEntry(archive);
            unzClose(local->unz);
            local->unz = nullptr;
            local->entrySelected = false;
            // The positions belong to the archive just closed and would point at random places in
            // the next one.
            local->index.clear();
        }
        // The new buffer is set up even when closing the old entry failed, and the earlier error
        // is still the one returned.
        int replaced = ZipInitIOInfo(&local->io, archive->header.libCtx, static_cast<TnBufferTypeInfo*>(value));
        if (status == TN_SUCCESS) status = replaced;
    } else if (parameter == kParamEntryPath) {
        if (!local->unz) {
            status = TN_ERROR_INVALID_CALL_ORDER;
        } else {
            status = CloseEntry(archive);
            // Dropped before the lookup, so after a miss or a null path ReadUpdate refuses to read
            // rather than going on with the previous entry.
            local->entrySelected = false;
            if (status == TN_SUCCESS && value) {
                const char* path = static_cast<const char*>(value);
                // Names of 256 bytes or more never enter the index, so a path that long is a miss
                // without being folded. The longest one that can match has 255 bytes.
                auto found = std::strlen(path) < kMaxEntryName ? local->index.find(FoldCase(path)) : local->index.end();
                // Returns at once, past the logging at the end, because asking for an entry that
                // is not there is an ordinary question.
                if (found == local->index.end()) return TN_ERROR_ARCHIVE_ENTRY_NOT_FOUND;
                int z = unzGoToFilePos64(local->unz, &found->second);
                if (z != UNZ_OK) {
                    LogMinizip(archive, TN_ERROR_ARCHIVE_READ, z, "unzGoToFilePos64");
                    status = TN_ERROR_ARCHIVE_READ;
                } else {
                    local->entrySelected = true;
                }
            }
        }
    } else {
        status = TN_ERROR_INVALID_TYPE;
    }
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, archive, status);
    return status;
}

// True when the buffer ends with a whole end-of-central-directory record: its signature, 18 more
// bytes and exactly the comment it announces. minizip finds the record by its signature alone and
// takes a record cut inside its last fields for whole, so a cut archive would open.
bool EndsWithWholeDirectoryEnd(TnStreamObject* stream)
{
    TnStreamSize size = 0;
    // The record has 22 bytes when it has no comment, so anything shorter cannot be an archive.
    // The test also keeps the subtractions below from going under zero.
    if (TnStreamGetSize(stream, &size) != TN_SUCCESS || size < 22) return false;
    // The comment length is a 16-bit field, so the record starts within the last 22 + 65535 =
    // 65557 bytes, and no more than that is read.
    const TnStreamSize tail = size < 22 + 0xFFFF ? size : TnStreamSize(22 + 0xFFFF);
    std::vector<unsigned char> bytes(tail);
    TnStreamSize got = 0;
    if (TnStreamSetPosition(stream, int32_t(size - tail), TN_STREAM_FROM_START) != TN_SUCCESS ||
        TnStreamRead(stream, bytes.data(), tail, &got) != TN_SUCCESS || got != tail)
        return false;
    // Searches backwards from the last place where a whole record fits. The decrement inside the
    // condition lets the unsigned index reach 0 and stop: with a tail of 22 bytes it starts at 1,
    // and the body runs once, with 0.
    for (TnStreamSize at = tail - 22 + 1; at-- > 0;) {
        if (bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == 5 && bytes[at + 3] == 6) {
            const TnStreamSize comment = bytes[at + 20] | (TnStreamSize(bytes[at + 21]) << 8);
            // A signature that merely occurs inside the comment fails this sum and the search goes
            // on. With a tail of 25 bytes, a record at 0 must announce 3 bytes of comment, since 0
            // + 22 + 3 = 25.
            if (at + 22 + comment == tail) return true;
        }
    }
    return false;
}

// Opens the fed or supplied buffer as an archive and builds the name index, after which entries
// can be selected. Input has to be complete by now, since ReadUpdate takes none while the archive
// is open.
int ZipArchiveReadInit(TnArchiveObject* archive)
{
    ZipArchiveReadLocalCtx* local = ReadLocal(archive);
    if (local->unz) {
        TARN_LOG_ORIGIN(nullptr, archive, TN_ERROR_INVALID_CALL_ORDER);
        return TN_ERROR_INVALID_CALL_ORDER;
    }
    int status = TN_SUCCESS;
    if (!local->io.stream) status = ZipInitIOInfo(&local->io, archive->header.libCtx, nullptr);
    if (status == TN_SUCCESS) status = OpenBuffer(&local->io);
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, archive, status);
        return status;
    }
    // Must come before unzOpen2, which would accept some of the archives that this check refuses.
    if (!EndsWithWholeDirectoryEnd(local->io.stream)) {
        TARN_LOG_FULL(nullptr, archive, TN_ERROR_ARCHIVE_READ, 0, TN_LOG_ORIGIN, "zip: end of directory cut short");
        return TN_ERROR_ARCHIVE_READ;
    }
    local->unz = unzOpen2("TN", &local->io.funcs);
    if (!local->unz) {
        LogMinizip(archive, TN_ERROR_ARCHIVE_READ, local->io.lastError, "unzOpen2");
        return TN_ERROR_ARCHIVE_READ;
    }
    // The first entry of a name wins, as in minizip's own lookup. Names too long for minizip's
    // lookup cannot be selected, nor names holding a zero byte, which no path can name and which
    // would otherwise be found under the part before it.
    local->index.clear();
    int z = unzGoToFirstFile(local->unz);
    // One pass over the central directory, with no entry data read. Each round notes the name and
    // the position that unzGoToFilePos64 later jumps to.
    while (z == UNZ_OK) {
        char name[kMaxEntryName + 1];
        unz_file_info info;
        z = unzGetCurrentFileInfo(local->unz, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        unz64_file_pos position;
        if (z == UNZ_OK) z = unzGetFilePos64(local->unz, &position);
        if (z != UNZ_OK) break;
        // size_filename is the full recorded length even when the name did not fit in the buffer.
        // The length test therefore comes first, and it also keeps memchr inside the array.
        if (info.size_filename < kMaxEntryName && !std::memchr(name, 0, info.size_filename)) {
            name[info.size_filename] = 0;
            // emplace leaves an existing key alone. If A.txt comes before a.TXT, both fold to
            // a.txt and only the first can be selected.
            local->index.emplace(FoldCase(name), position);
        }
        z = unzGoToNextFile(local->unz);
    }
    // Reaching the end of the list is the only good way out of the loop. Any other code means a
    // directory that cannot be read to its end, and the archive is closed again rather than
    // offered with some entries missing.
    if (z != UNZ_END_OF_LIST_OF_FILE) {
        LogMinizip(archive, TN_ERROR_ARCHIVE_READ, z, "unzGoToNextFile");
        local->index.clear();
        unzClose(local->unz);
        local->unz = nullptr;
        return TN_ERROR_ARCHIVE_READ;
    }
    return TN_SUCCESS;
}

// Before ReadInit it appends input to the buffer, and afterwards it returns the content of the
// selected entry. The end is reported by a call of its own that carries no bytes, so the caller
// keeps reading until the status is no longer success.
int ZipArchiveReadUpdate(TnArchiveObject* archive, const unsigned char* input, uint32_t inputLength,
                         unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    ZipArchiveReadLocalCtx* local = ReadLocal(archive);
    if (!local->unz) {
        // Before the archive is opened, input fills the buffer.
        if (!local->io.stream) {
            TARN_LOG_ORIGIN(nullptr, archive, TN_ERROR_INVALID_CALL_ORDER);
            return TN_ERROR_INVALID_CALL_ORDER;
        }
        if (outputLength) *outputLength = 0;
        if (inputLength == 0) return TN_SUCCESS;
        int status = TnStreamWrite(local->io.stream, input, inputLength);
        if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, archive, status);
        return status;
    }
    if (inputLength != 0 || !local->entrySelected) {
        TARN_LOG_ORIGIN(nullptr, archive, TN_ERROR_INVALID_CALL_ORDER);
        return TN_ERROR_INVALID_CALL_ORDER;
    }
    if (!outputLength || (!output && outputSize)) {
        TARN_LOG_ORIGIN(nullptr, archive, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    *outputLength = 0;
    // The first read after a selection opens the entry and starts the count and the CRC afresh.
    if (!local->entryOpen) {
        int z = unzOpenCurrentFile(local->unz);
        if (z != UNZ_OK) {
            LogMinizip(archive, TN_ERROR_ARCHIVE_READ, z, "unzOpenCurrentFile");
            TARN_LOG_APPEND(nullptr, archive, TN_ERROR_ARCHIVE_READ);
            return TN_ERROR_ARCHIVE_READ;
        }
        local->entryOpen = true;
        local->delivered = 0;
        local->crc = crc32(0L, Z_NULL, 0);
    }
    // Without this a read of zero bytes would return 0 below and be taken for the end of the
    // entry.
    if (outputSize == 0) return TN_SUCCESS;
    // minizip returns the count as an int, so a request must not exceed INT_MAX. The caller simply
    // gets less and asks again.
    int n = unzReadCurrentFile(local->unz, output, outputSize > INT_MAX ? INT_MAX : outputSize);
    if (n < 0) {
        LogMinizip(archive, TN_ERROR_ARCHIVE_READ, n, "unzReadCurrentFile");
        TARN_LOG_APPEND(nullptr, archive, TN_ERROR_ARCHIVE_READ);
        return TN_ERROR_ARCHIVE_READ;
    }
    if (n > 0) {
        local->delivered += static_cast<uint64_t>(n);
        local->crc = crc32(local->crc, output, static_cast<uInt>(n));
    }
    // An empty entry comes here on its first read, with nothing delivered and the starting CRC,
    // and ends normally.
    if (n == 0) {
        // The entry is whole only with as many bytes as it records and their CRC.
        unz_file_info64 info{};
        int z = unzGetCurrentFileInfo64(local->unz, &info, nullptr, 0, nullptr, 0, nullptr, 0);
        // An entry that records 3050 bytes but holds 3000 arrives here with delivered at 3000 and
        // is refused. The bytes already returned cannot be taken back, so callers may rely on them
        // only after TN_ERROR_END_OF_STREAM.
        if (z != UNZ_OK || info.uncompressed_size != local->delivered || info.crc != local->crc) {
            // The lookup itself succeeded, so the log needs a code for the mismatch.
            if (z == UNZ_OK) z = UNZ_CRCERROR;
            LogMinizip(archive, TN_ERROR_ARCHIVE_READ, z, "unzReadCurrentFile");
            // The result is ignored because the entry is already being refused.
            CloseEntry(archive);
            local->entrySelected = false;
            TARN_LOG_APPEND(nullptr, archive, TN_ERROR_ARCHIVE_READ);
            return TN_ERROR_ARCHIVE_READ;
        }
        int status = CloseEntry(archive);
        local->entrySelected = status == TN_SUCCESS;  // a damaged entry is not read again
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, archive, status);
            return status;
        }
        // The entry stays selected but closed, so another read opens it again and starts from its
        // first byte.
        return TN_ERROR_END_OF_STREAM;
    }
    *outputLength = static_cast<uint32_t>(n);
    return TN_SUCCESS;
}

// Closes the archive and lets go of the buffer, after which input is refused until a new buffer is
// set up. The output arguments are not used.
int ZipArchiveReadFinal(TnArchiveObject* archive, unsigned char*, uint32_t, uint32_t*)
{
    ZipArchiveReadLocalCtx* local = ReadLocal(archive);
    int status = TN_SUCCESS;
    if (local->unz) {
        // The entry may have been left partway, which is no error here, so the result is not
        // looked at.
        if (local->entryOpen) unzCloseCurrentFile(local->unz);
        local->entryOpen = false;
        local->entrySelected = false;
        int z = unzClose(local->unz);
        local->unz = nullptr;
        local->index.clear();
        if (z != UNZ_OK) {
            LogMinizip(archive, TN_ERROR_ARCHIVE_READ, z, "unzClose");
            status = TN_ERROR_ARCHIVE_READ;
        }
    }
    int dropped = ZipDestroyIOInfo(&local->io);
    if (status == TN_SUCCESS) status = dropped;
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, archive, status);
    return status;
}

void ZipArchiveReadDestroy(TnArchiveObject* archive)
{
    ZipArchiveReadLocalCtx* local = ReadLocal(archive);
    if (!local) return;
    if (local->unz) {
        if (local->entryOpen) unzCloseCurrentFile(local->unz);
        unzClose(local->unz);
    }
    ZipDestroyIOInfo(&local->io);
    // TnFree only returns the memory, so the index must release its own first.
    local->~ZipArchiveReadLocalCtx();
    TnFree(archive->header.libCtx, &local);
    archive->localData = nullptr;
}

// Answers for an operation that the object's implementation did not install, such as ReadInit on a
// writer.
int NoOperation(TnArchiveObject* archive)
{
    TARN_LOG_ORIGIN(nullptr, archive, TN_ERROR_UNSUPPORTED);
    return TN_ERROR_UNSUPPORTED;
}

int NoGetParam(TnArchiveObject*, int, void*)
{
    return TN_ERROR_GET_INFO_UNAVAILABLE;
}

// ---------------------------------------------------------------------------------------------
// The object
// ---------------------------------------------------------------------------------------------

int DestroyArchiveObjectBody(void* handleAddress)
{
    auto* archive = *static_cast<TnArchiveObject**>(handleAddress);
    // The private context goes first, since its release still needs the object's libCtx and
    // localData. localDestroy is null when the implementation failed before installing it.
    if (archive && archive->localDestroy) archive->localDestroy(archive);
    return TarnDestroyObjectBase(handleAddress);
}

// Links archives to the toolkit's common creation and destruction code. The fields are set by
// position, so their order must follow TarnKindInfo.
const TarnKindInfo kArchiveKind{TN_KIND_ARCHIVE,
                                sizeof(TnArchiveObject),
                                DestroyArchiveObjectBody,
                                TN_CODE_ARCHIVE_SET,
                                TN_CODE_ARCHIVE_SET + 1,
                                TN_ERROR_INVALID_ARCHIVE_OBJ,
                                kTarnModule,
                                false,
                                true};

// Finds the object an implementation function is to fill. Only the set code is accepted, and a
// null result always comes with an error in *status.
TnArchiveObject* ImplTarget(void* handleAddress, int code, int* status)
{
    if (code != TN_CODE_ARCHIVE_SET) {
        *status = TN_ERROR_INVALID_TYPE;
        return nullptr;
    }
    TnArchiveObject* archive = handleAddress ? *static_cast<TnArchiveObject**>(handleAddress) : nullptr;
    *status = archive ? TN_SUCCESS : TN_ERROR_NULL_ARG;
    return archive;
}

// The entry test of the public functions that work on an archive. Function and line are those of
// the caller, so the log points to the function that was misused.
int Check(TnArchiveObject* archive, const char* function, int line)
{
    int status = TN_SUCCESS;
    if (!archive)
        status = TN_ERROR_NULL_ARG;
    else if (!TarnIsKind(archive, TN_KIND_ARCHIVE))
        status = TN_ERROR_INVALID_ARCHIVE_OBJ;
    if (status != TN_SUCCESS)
        TarnLogErrorFromContext(nullptr, TarnIsObject(archive) ? archive : nullptr, status, 0, TN_LOG_ORIGIN,
                                kTarnModule, function, line, nullptr);
    return status;
}

// Returns the status unchanged and logs real failures on the way. The end of the data and a
// missing entry are expected answers and leave no trace in the log.
int Pass(TnArchiveObject* archive, int status, const char* function, int line)
{
    if (status != TN_SUCCESS && status != TN_ERROR_END_OF_STREAM && status != TN_ERROR_ARCHIVE_ENTRY_NOT_FOUND)
        TarnLogErrorFromContext(nullptr, archive, status, 0, 0, kTarnModule, function, line, nullptr);
    return status;
}

}  // namespace

// Turns a new object into a zip writer. The zeroed context already means that nothing is open, so
// only the table and an optional buffer remain to be set.
int TnArchiveImplZipWrite(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnArchiveObject* archive = ImplTarget(handleAddress, code, &status);
    if (!archive) {
        TARN_LOG_ORIGIN(nullptr, nullptr, status);
        return status;
    }
    auto* local = static_cast<ZipArchiveWriteLocalCtx*>(
        TARN_ALLOC_ZERO(archive->header.libCtx, sizeof(ZipArchiveWriteLocalCtx), 0));
    if (!local) {
        TARN_LOG_ORIGIN(nullptr, archive, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // Context and localDestroy are installed before the buffer is set up, so that destroying the
    // object also releases the context when that setup fails.
    archive->localData = local;
    archive->localDestroy = ZipArchiveWriteDestroy;
    archive->SetParam = ZipArchiveWriteSetParam;
    archive->GetParam = NoGetParam;
    archive->WriteInit = ZipArchiveWriteInit;
    archive->WriteUpdate = ZipArchiveWriteUpdate;
    archive->WriteFinal = ZipArchiveWriteFinal;
    // Without a description the buffer is left to WriteInit, which makes one in memory when it
    // finds none.
    if (info) {
        status = ZipInitIOInfo(&local->io, archive->header.libCtx, static_cast<TnBufferTypeInfo*>(info));
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, archive, status);
            return status;
        }
    }
    TarnSetConfigured(archive);
    return TN_SUCCESS;
}

int TnArchiveImplZipRead(void* handleAddress, void* info, int code)
{
    int status = TN_SUCCESS;
    TnArchiveObject* archive = ImplTarget(handleAddress, code, &status);
    if (!archive) {
        TARN_LOG_ORIGIN(nullptr, nullptr, status);
        return status;
    }
    void* block = TARN_ALLOC_ZERO(archive->header.libCtx, sizeof(ZipArchiveReadLocalCtx), 0);
    if (!block) {
        TARN_LOG_ORIGIN(nullptr, archive, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    auto* local = new (block) ZipArchiveReadLocalCtx{};
    archive->localData = local;
    archive->localDestroy = ZipArchiveReadDestroy;
    archive->SetParam = ZipArchiveReadSetParam;
    archive->GetParam = NoGetParam;
    archive->ReadInit = ZipArchiveReadInit;
    archive->ReadUpdate = ZipArchiveReadUpdate;
    archive->ReadFinal = ZipArchiveReadFinal;
    // The reader needs its buffer at once, even with no description, because input is fed before
    // ReadInit.
    status = ZipInitIOInfo(&local->io, archive->header.libCtx, static_cast<TnBufferTypeInfo*>(info));
    if (status != TN_SUCCESS) {
        TARN_LOG_APPEND(nullptr, archive, status);
        return status;
    }
    // Marked only after every step has succeeded, so an object with a failed buffer is never taken
    // for a finished one.
    TarnSetConfigured(archive);
    return TN_SUCCESS;
}

int TnCreateArchiveObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnArchiveObject** archive)
{
    return TarnCreateKindObject(kArchiveKind, libCtx, impl, info, archive, __func__);
}

int TnDestroyArchiveObject(TnArchiveObject** archive)
{
    return TarnDestroyKindObject(kArchiveKind, archive, __func__);
}

// Parameters are functions: the one passed in turns the value into a call of the object's
// SetParam. The archive is checked here, since those functions use it without a test.
int TnSetArchiveParam(TnArchiveObject* archive, TnParamFunction param, void* value)
{
    int status = Check(archive, __func__, __LINE__);
    if (status != TN_SUCCESS) return status;
    if (!param) {
        TARN_LOG_ORIGIN(nullptr, archive, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    // A missing entry is an answer, not a failure: it is not logged.
    return Pass(archive, param(archive, value, TN_CODE_ARCHIVE_SET), __func__, __LINE__);
}

// Checks everything it can before touching the archive, in the order code, null value, type. A
// refused value therefore leaves the present buffer in place.
int TnArchiveParamBufferType(void* archive, void* value, int code)
{
    if (code == TN_CODE_ARCHIVE_SET + 1) return TN_ERROR_GET_INFO_UNAVAILABLE;
    if (code != TN_CODE_ARCHIVE_SET) return TN_ERROR_INVALID_TYPE;
    if (!value) return TN_ERROR_NULL_ARG;
    uint32_t type = static_cast<TnBufferTypeInfo*>(value)->bufferType;
    // The range test relies on the memory type having the lowest value and the stream type the
    // highest.
    if (type < TN_ARCHIVE_BUFFER_MEMORY || type > TN_ARCHIVE_BUFFER_STREAM) return TN_ERROR_INVALID_ASSOCIATED_INFO;
    auto* object = static_cast<TnArchiveObject*>(archive);
    return object->SetParam(object, kParamBufferType, value);
}

// A null value is passed on here, unlike for the buffer type, because it means that the current
// entry is to be closed.
int TnArchiveParamCurrentEntryPath(void* archive, void* value, int code)
{
    if (code == TN_CODE_ARCHIVE_SET + 1) return TN_ERROR_GET_INFO_UNAVAILABLE;
    if (code != TN_CODE_ARCHIVE_SET) return TN_ERROR_INVALID_TYPE;
    auto* object = static_cast<TnArchiveObject*>(archive);
    return object->SetParam(object, kParamEntryPath, value);
}

// The shared body of the six operations: check the object, refuse an operation its implementation
// lacks, then call it and log the result. It is a macro so that __func__ and __LINE__ name the
// public function, and __VA_OPT__ drops the comma for operations that take only the archive.
#define ARCHIVE_OPERATION(op, ...)                                                                 \
    do {                                                                                           \
        int status = Check(archive, __func__, __LINE__);                                           \
        if (status != TN_SUCCESS) return status;                                                   \
        if (!archive->op) return NoOperation(archive);                                             \
        return Pass(archive, archive->op(archive __VA_OPT__(, ) __VA_ARGS__), __func__, __LINE__); \
    } while (0)

// The writer's order is this call, then for each entry a path and its content, then a null path,
// updates that return the archive, and WriteFinal.
int TnArchiveWriteInit(TnArchiveObject* archive)
{
    ARCHIVE_OPERATION(WriteInit);
}

int TnArchiveWriteUpdate(TnArchiveObject* archive, const unsigned char* data, uint32_t dataLength,
                         unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    ARCHIVE_OPERATION(WriteUpdate, data, dataLength, output, outputSize, outputLength);
}

int TnArchiveWriteFinal(TnArchiveObject* archive, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    ARCHIVE_OPERATION(WriteFinal, output, outputSize, outputLength);
}

// The reader's order is updates that feed the archive, this call, then for each entry a path and
// updates until the end, and ReadFinal. Feeding is skipped when the buffer is a stream that
// already holds the archive.
int TnArchiveReadInit(TnArchiveObject* archive)
{
    ARCHIVE_OPERATION(ReadInit);
}

int TnArchiveReadUpdate(TnArchiveObject* archive, const unsigned char* input, uint32_t inputLength,
                        unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    ARCHIVE_OPERATION(ReadUpdate, input, inputLength, output, outputSize, outputLength);
}

int TnArchiveReadFinal(TnArchiveObject* archive, unsigned char* output, uint32_t outputSize, uint32_t* outputLength)
{
    ARCHIVE_OPERATION(ReadFinal, output, outputSize, outputLength);
}

// The conversion of a clear byte stream into a protected file: one sender, a list of recipients,
// the clear bytes copied in pieces of at most 3000 bytes while the thread's cancel check is asked
// before each piece, and the name under which the protected file is to be stored.
//
// The streams belong to the caller and must outlive the run; the object runs once on its caller's
// thread and is not shared. The key-server password is wiped when the run ends, however it ends.
#pragma once

#include <cstdint>
#include <istream>
#include <list>
#include <memory>
#include <ostream>
#include <string>

class KrStored;
class ToskIdentity;

class KrWPXFromClear {
public:
    static constexpr std::size_t kPieceSize = 3000;

    // dataLength is the number of clear bytes the source will deliver; fileName is the clear file's
    // name without folder. An empty userName leaves the key-server transport without credentials.
    KrWPXFromClear(std::shared_ptr<ToskIdentity> sender, std::shared_ptr<KrStored> store,
                   std::list<std::shared_ptr<ToskIdentity>> recipients, std::istream* source, uint32_t dataLength,
                   std::u16string fileName, std::ostream* target, std::u16string userName, std::u16string password);
    ~KrWPXFromClear();
    KrWPXFromClear(const KrWPXFromClear&) = delete;
    KrWPXFromClear& operator=(const KrWPXFromClear&) = delete;

    // Writes the whole protected stream to the target and sets the output name. wpxWritten must be
    // true (false throws std::domain_error and writes nothing). Failures: std::bad_alloc when the
    // writer or the identity list cannot be made, std::exception for the transport, ToskException
    // for toolkit statuses, KrUserCancelledException on a cancel (the target then holds a partial
    // stream for the caller to discard), std::ios_base::failure from the streams.
    void Run(bool wpxWritten);

    // The clear file's name with every "." made "_" and ".wpx" appended (report.docx gives
    // report_docx.wpx); empty until a run with a file name has completed.
    const std::u16string& OutputName() const { return outputName_; }
    // Whether a password is still held: only until the first run ends.
    bool HoldsPassword() const { return !password_.empty(); }

private:
    std::shared_ptr<ToskIdentity> sender_;
    std::shared_ptr<KrStored> store_;
    std::list<std::shared_ptr<ToskIdentity>> recipients_;
    std::istream* source_;
    uint32_t dataLength_;
    std::u16string fileName_;
    std::ostream* target_;
    std::u16string userName_;
    std::u16string password_;
    std::u16string outputName_;
};

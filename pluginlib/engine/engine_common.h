// What the encrypting and decrypting engines share inside the library: a logger of one class,
// the transport every engine download goes through, and the reading of the two protected-file
// forms known by name.
#pragma once

#include <memory>
#include <string>

#include "platform/core_types.h"
#include "pluginlib/KrEngine.h"

class KrStored;
class ToskLib;
class ToskTransport;

namespace krengine {

// One class's logger; each write checks its level first.
class ClassLog {
public:
    explicit ClassLog(const char* name);
    explicit ClassLog(LONG handle) : logger_(handle) {}
    void Debug(const std::string& text) const;
    void Info(const std::string& text) const;
    void Warn(const std::string& text) const;
    void Error(const std::string& text) const;
    LONG Handle() const noexcept { return logger_; }

private:
    LONG logger_;
};

// The second number every engine transport gets beside its time-out.
inline constexpr uint32_t kTransportFlags = 5;

// The store's parameter-download time-out (5000 ms without a store).
int ParamTimeout(const std::shared_ptr<KrStored>& store);

// A transport of the library for the person's window (none without a person) with the time-out.
std::shared_ptr<ToskTransport> NewTransport(const std::shared_ptr<ToskLib>& lib, const std::shared_ptr<KrUser>& user,
                                            int timeout);

// The protected-file forms, by the lower-cased end of a name.
enum class ProtectedForm { kNone, kFile, kPage };
ProtectedForm FormOfName(const std::u16string& name);

// Reads a protected file (kFile) or its page wrapper (kPage) from the input into the output
// through the reader driving, over a transport for the person's window with the store's
// parameter time-out; answers the clear file name the reader holds (UTF-8). A file whose content
// is not what its signer signed throws KrMessageCorruptException once it is read: what the output
// took is then no clear file, and its owner throws it away. What the driving throws passes on.
std::string ReadProtected(ProtectedForm form, const std::shared_ptr<KrStored>& store,
                          const std::shared_ptr<KrUser>& user, const std::shared_ptr<KrInputStream>& input,
                          const std::shared_ptr<KrOutputStream>& output, const ClassLog& log);

}  // namespace krengine

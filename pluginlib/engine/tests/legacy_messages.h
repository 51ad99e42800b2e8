// Messages of the older forms that this system reads but no longer writes, made for tests with the
// toolkit's writers: a version-1 protected file, version-1 armour of the same content (a protected
// body), and the pages around them (the reader page holding armour, the document page holding a
// protected file). The sender signs; the sender's signing key and the recipient's district come
// through the library's transport and the storage given.
#pragma once

#include <memory>
#include <string>

class ToskLib;
class ToskStorage;

namespace enginetest {

// From `sender` for `recipient` (addresses); armour when `armour`, else the protected file. The
// sender's own district serves its key without a sign-in.
std::string WriteVersion1(ToskLib& lib, const std::shared_ptr<ToskStorage>& storage, const std::string& sender,
                          const std::string& recipient, const std::string& content, const std::string& name,
                          bool armour);
// Version-1 armour of a mail body from `sender` for `recipient`, whose descriptor names the body's
// content type (a mail client shows "text/plain" and "text/html" bodies).
std::string BodyArmour(ToskLib& lib, const std::shared_ptr<ToskStorage>& storage, const std::string& sender,
                       const std::string& recipient, const std::string& contentType, const std::string& body);
// The reader page of a version-1 message ("_wpr.html") around its armour.
std::string ReaderPage(const std::string& armour);
// The document page of a version-1 attachment ("_wpx.html") around a protected file.
std::string DocumentPage(ToskLib& lib, const std::string& file);

// A message of the older form from `sender` for `recipient` whose 20000-byte attachment "plan.bin"
// comes whole, with a byte flipped in its middle, and cut short by 100 bytes: what the read paths
// must never store or hand on in place of the protected form.
struct DamagedPlan {
    std::string clear;    // the body's text
    std::string body;     // its armour
    std::string plan;     // the attachment's content
    std::string file;     // the protected attachment
    std::string flipped;  // the same with one byte flipped in its middle
    std::string cut;      // the same without its last 100 bytes
};
DamagedPlan MakeDamagedPlan(ToskLib& lib, const std::shared_ptr<ToskStorage>& storage, const std::string& sender,
                            const std::string& recipient);

}  // namespace enginetest

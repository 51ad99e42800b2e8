// What the secure-archive tests share: a toolkit run whose store (under the test's own platform
// root) holds a district of the test authority, the recipients' private keys and nothing else, so
// that the tests run offline; a signer whose DSA key and certificate that authority issued; and
// drivers that write and read archives in pieces.
#ifndef IBE_POSTVANE_TESTS_SAFIXTURE_H
#define IBE_POSTVANE_TESTS_SAFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "district.h"
#include "platform/core_testroot.h"
#include "platform/kernel_time.h"
#include "tn/cert.h"
#include "tn/certvfy.h"
#include "tn/district.h"
#include "tn/file.h"
#include "tn/idlist.h"
#include "tn/key.h"
#include "tn/libctx.h"
#include "tn/mpint.h"
#include "tn/policy.h"
#include "tn/random.h"
#include "tn/securearchive.h"
#include "tn/storage.h"

namespace satest {

using Bytes = std::vector<unsigned char>;

inline Bytes B(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}
inline std::string S(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}
// Bytes that do not compress to nothing: a pattern mixed with position.
Bytes Pattern(size_t n, unsigned seed = 1);

struct Signer {
    TnKeyObject* key = nullptr;
    TnCertObject* cert = nullptr;
    TnIdentityObject* identity = nullptr;
    Bytes certDer;
};

// One entry of an archive to write.
struct Entry {
    uint32_t kind;     // TN_SA_ENTRY_SECURE or TN_SA_ENTRY_PLAIN
    std::string name;  // file name or plain path (empty: none set)
    Bytes data;
    std::vector<std::pair<std::string, std::string>> attributes;
};

struct Message {
    Bytes body;
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> attributes;
    bool compress = true;
    bool tripleDes = false;
    TnBufferTypeInfo* buffer = nullptr;
};

// A toolkit run with its store under a fresh platform root.
class World {
public:
    // fixedSeed: a reproducible random object made from the seed instead of the system's.
    // paramsText: the district's parameters as a stored fixture holds them (empty: fresh ones).
    // settings: the test district "alpha.test" made with these (its own authority, and its policy
    // as the world's) in place of the program's shared one.
    explicit World(uint32_t fixedSeed = 0, const std::string& paramsText = "",
                   const krdistrict::DistrictSettings* settings = nullptr);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Another district of the fixed parameter sets, with its own authority, put in the store as
    // the current district of its domain (paramsText: as a stored fixture holds it).
    TnDistrictObject* AddDistrict(const krdistrict::DistrictSettings& settings, const std::string& paramsText = "");
    // The parameter text of a district of this world, by domain.
    std::string ParamsTextOf(const std::string& domain);
    // The authority of a district of this world, by domain.
    krdistrict::District& Authority(const std::string& domain);

    // An e-mail identity of the test district, encoded (its district taken from the store).
    TnIdentityObject* Person(const std::string& address);
    // Stores the private key of the person's identity.
    void GiveKey(TnIdentityObject* person);
    // A signer whose certificate the district's authority issued over a fresh DSA key.
    Signer NewSigner(const std::string& address);
    // A signer from a stored DSA key and certificate (reproducible archives).
    Signer SignerFrom(const Bytes& keyNumbers, const Bytes& certDer, const std::string& address);
    // Keeps the signer's key and certificate in the store, where writers that are given the
    // sender's identity alone find them.
    void StoreSigner(const Signer& signer);
    // p, q, g, y, x of a signer's key as length-prefixed fields.
    Bytes KeyNumbers(const Signer& signer);
    TnIdentityList* ListOf(const std::vector<TnIdentityObject*>& people);
    TnPkcs7ReadInfo ReadInfo();

    // Writes a message; the first failing status goes to *status. output type 2 gives the index.
    Bytes Write(const Signer& signer, TnIdentityList* recipients, const Message& message, int* status,
                uint32_t outputType = TN_SA_OUTPUT_ARCHIVE, size_t readPiece = 0);

    // The district's parameter text (signed by the test authority).
    const std::string& ParamsText() const { return paramsText_; }
    const std::filesystem::path& Root() const { return root_.path(); }

    platform::testing::ScopedPlatformRoot root_;
    TnLibCtx* lib = nullptr;
    TnErrorCtx* errors = nullptr;
    TnMpIntCtx* mp = nullptr;
    TnRandomObject* random = nullptr;
    TnFileCtx* files = nullptr;
    TnStorageCtx* storage = nullptr;
    TnPolicyCtx* policy = nullptr;
    TnCertVerifyCtx* verifier = nullptr;
    TnDistrictObject* district = nullptr;

private:
    TnDistrictObject* Stored(const std::string& domain);
    TnDistrictObject* StoreDistrict(const std::string& domain, const std::string& paramsText);
    std::string paramsText_;
    std::unique_ptr<krdistrict::District> own_;
    std::vector<std::unique_ptr<krdistrict::District>> others_;
    std::vector<TnDistrictObject*> otherDistricts_;
    std::map<std::string, std::string> otherTexts_;
    std::vector<TnIdentityObject*> identities_;
    std::vector<TnIdentityList*> lists_;
    std::vector<TnKeyObject*> keys_;
    std::vector<TnCertObject*> certs_;
    std::vector<TnParameterObject*> params_;
};

// Owns a secure-archive object.
class Archive {
public:
    Archive() = default;
    ~Archive() { TnDestroySecureArchiveObject(&object_); }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    TnSecureArchiveObject** out() { return &object_; }
    operator TnSecureArchiveObject*() const { return object_; }

private:
    TnSecureArchiveObject* object_ = nullptr;
};

// A reader that has taken the whole archive in pieces of `piece` bytes (0: at once).
int Feed(TnSecureArchiveObject* reader, const Bytes& archive, size_t piece);
// Selects an entry; answers the recipient question with the given recipient index (once).
int Select(TnSecureArchiveObject* reader, uint32_t kind, uint32_t number = 0, const char* path = nullptr,
           int chooseIndex = 0);
// Reads the selected entry to its end in pieces of `piece` bytes; answers a recipient question
// with index chooseIndex; status of the first failure (END_OF_STREAM is the normal end: 0).
Bytes ReadEntry(TnSecureArchiveObject* reader, size_t piece, int* status, int chooseIndex = 0);
// A reader made with the world's read info over the archive, fed whole.
int OpenReader(World& world, Archive& reader, const Bytes& archive, TnBufferTypeInfo* buffer = nullptr);
// Verify's flag (-1 when verify failed with a status) and the reasons recorded.
int VerifyFlag(World& world, TnSecureArchiveObject* reader, std::vector<uint32_t>* reasons = nullptr);

// Archives made by hand, for what the writer never writes: each sealed entry's plaintext is
// signed by the signer (its signature spoiled when `spoil` is set) and enveloped for the
// recipients; plain entries are stored as they are; entries go into the zip in the order given.
struct Piece {
    std::string path;
    Bytes plaintext;
    bool sealed = true;
    bool spoil = false;
};
// Signed by the signer (its signature spoilt when asked), then enveloped for the recipients.
Bytes Seal(World& w, const Signer& signer, TnIdentityList* recipients, const Bytes& plaintext, bool spoil = false);
Bytes Craft(World& w, const Signer& signer, TnIdentityList* recipients, const std::vector<Piece>& pieces);
// The plaintext of an index: the header with the XML text given, an empty line and the body.
Bytes IndexPlaintext(const std::string& xml, const Bytes& body);
// One attachment's element of the index XML.
std::string AttachmentXml(const std::string& name, size_t size, int compression, size_t storedSize);
// The plaintext of a secure entry: its header and the data, deflated when compression is 1.
Bytes EntryPlaintext(const Bytes& data, int compression);
// The entries of a zip (name and bytes, in order), and a zip of such entries.
std::vector<std::pair<std::string, Bytes>> ZipEntries(TnLibCtx* lib, const Bytes& zip);
Bytes MakeZip(TnLibCtx* lib, const std::vector<std::pair<std::string, Bytes>>& entries);

// The path of the tests' data folder (source tree).
std::string DataPath(const std::string& name);
// The bytes of a file of the tests' data folder (empty, with a failure, when it cannot be read).
Bytes ReadData(const std::string& name);
// Fixes the platform clock at a UTC time (the kept fixtures' writing time) until
// platform::ResetClock.
void FixClock(SYSTEMTIME utc);

}  // namespace satest

#endif  // IBE_POSTVANE_TESTS_SAFIXTURE_H

// The file decryptor and the attachment decryptor on arbitrary input, offline, with no key held and
// a person who declines every question. The first byte chooses the decryptor and the form by its
// name; the rest is the protected input. Properties:
//   - no key can be had, so the file decryptor answers an empty name and the attachment decryptor
//     leaves its name as it was; an error detail is the person's text or empty;
//   - the attachment decryptor lets only the engine's own conditions pass out;
//   - a clear name made from the input is safe, and stays as it is when made safe again.
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "baselib/KrBase.h"
#include "krfuzz.h"
#include "pluginlib/KrAttachmentDecryptor.h"
#include "pluginlib/KrFileDecryptor.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskContext.h"
#include "pluginlib/ToskLib.h"

namespace {

// Each confirmation, pick and retry is answered with no and the password is empty, so a run
// neither waits for a person nor goes on by consent. InvalidSecureObjectText is the one fixed text
// that is not empty; the check on the error detail at the end relies on that, so another non-empty
// text here must be allowed for there too.
class DecliningUser : public KrUser {
public:
    void SetParentHwnd(HWND) override {}
    void SetCaption(const std::u16string&) override {}
    HWND ParentHwnd() override { return nullptr; }
    std::u16string IdentityDisplayText(const std::u16string& a, const std::u16string& d) override { return a + d; }
    std::u16string Caption() override { return {}; }
    void NotifyNoPolicy() override {}
    void NotifyInvalidPolicy() override {}
    void NotifyPolicyResetFailed() override {}
    void NotifyInvalidUserIdentity() override {}
    void NotifyExistingUserIdentity() override {}
    void NotifyDeterminingDistrict() override {}
    void NotifyRetrievingKeys() override {}
    void NotifyNetworkConnectError() override {}
    std::u16string AttachmentInsecureText() override { return {}; }
    std::u16string AttachmentVersionTooAdvancedText() override { return {}; }
    std::u16string NotAuthorizedText(const std::u16string&, const std::u16string&) override { return {}; }
    std::u16string DecryptionFailedText() override { return {}; }
    std::u16string InvalidSecureObjectText() override { return u"invalid"; }
    bool PickIdentityIndex(const KrStringList&, int& index) override
    {
        // The index is made negative as well as the answer false, so a caller that looks at the
        // index alone also sees that nothing was picked.
        index = -1;
        return false;
    }
    bool ConfirmPendingEnrollment(const std::u16string&, const std::u16string&) override { return false; }
    bool RetryKeyServer(const std::u16string&, const std::u16string&, const std::u16string&) override { return false; }
    std::u16string AuthenticMessageText(const std::u16string&) override { return {}; }
    std::u16string FraudulentMessageText(const std::u16string&) override { return {}; }
    std::u16string UnverifiableMessageText(const std::u16string&) override { return {}; }
    void NotifySignatureUnverifiable(const std::u16string&) override {}
    void NotifySignatureFraudulent(const std::u16string&) override {}
    bool ConfirmSelectedIdentity(const std::u16string&, const std::u16string&) override { return false; }
    std::u16string PickPassword(const std::u16string&) override { return {}; }
};

// Serves the fuzz input as a stream. The invariant is pos_ <= bytes_.size(): reading moves pos_ on
// by no more than is left, and unreading moves it back no further than the start.
class MemoryInput : public KrInputStream {
public:
    explicit MemoryInput(std::string bytes) : bytes_(std::move(bytes)) {}
    uint32_t ReadBytes(void* buffer, uint32_t capacity) override
    {
        // With 10 bytes held, pos_ at 8 and a capacity of 4, n is 2 and pos_ becomes 10; the next
        // read returns 0. The subtraction cannot wrap because pos_ stays within the size.
        const size_t n = std::min<size_t>(capacity, bytes_.size() - pos_);
        if (n) std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return static_cast<uint32_t>(n);
    }
    // Unreading 5 bytes at pos_ 3 stops at 0. The bytes stay in bytes_, so the next read gives
    // them again.
    void UnreadBytes(uint32_t count) override { pos_ -= std::min<size_t>(count, pos_); }

private:
    std::string bytes_;
    size_t pos_ = 0;
};

struct World {
    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<KrStored> store;
    std::shared_ptr<KrUser> user = std::make_shared<DecliningUser>();

    // The order matters: the folder is made and named in the environment before the library is
    // fetched, and the library gets its policy before the store is opened with it.
    World()
    {
        std::string root = "/tmp/kr-engine-fuzz-XXXXXX";
        // mkdtemp writes the chosen name over the six X characters in place, so root must be
        // mutable and holds the real path only after this call.
        KR_FUZZ_CHECK(mkdtemp(root.data()) != nullptr);
        setenv("KR_PLATFORM_ROOT", root.c_str(), 1);
        const std::filesystem::path folder = std::filesystem::path(root) / "Orvanta";
        std::filesystem::create_directories(folder);
        lib = GetSharedToskLib(u"");
        lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
        store =
            KrStoredImpl::New(KrBase::WStringFromUTF8(folder.string()), u"", u"Software\\Orvanta",
                              KrOpenStoreDatabase(KrBase::WStringFromUTF8((folder / "db1.dat").string())), lib, false);
        KR_FUZZ_CHECK(store != nullptr);
    }
};

// Whatever name goes in, the result must be a single path component: not empty, bounded in length,
// without either slash, not a dot entry and without control characters.
void CheckSafeName(const std::u16string& name)
{
    const std::u16string safe = KrSafeFileName(name);
    KR_FUZZ_CHECK(!safe.empty() && safe.size() <= kSafeFileNameLength);
    KR_FUZZ_CHECK(safe.find_first_of(u"/\\") == std::u16string::npos);
    KR_FUZZ_CHECK(safe != u"." && safe != u"..");
    for (char16_t c : safe) KR_FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    KR_FUZZ_CHECK(KrSafeFileName(safe) == safe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first call and kept for the life of the process, so the inputs of a run share
    // one store and one temporary folder.
    static World world;
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    // size is at least 1 here, so size - 1 cannot wrap; a one-byte input gives an empty protected
    // input.
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Bit 0 picks the name and bit 1 the decryptor; the other bits are ignored. Selector 3 gives
    // the attachment decryptor "input_WPX.html", selector 0 gives the file decryptor "input.wpx".
    const std::u16string name = (selector & 1) ? u"input_WPX.html" : u"input.wpx";
    // The cut at 300 bytes may fall inside a UTF-8 sequence, so the conversion meets broken text
    // as well.
    CheckSafeName(KrBase::WStringFromUTF8(input.substr(0, 300)));

    if (selector & 2) {
        KrAttachmentDecryptorImpl decryptor;
        decryptor.SetStore(world.store);
        decryptor.SetUser(world.user);
        decryptor.SetInput(std::make_shared<MemoryInput>(input), name);
        // A marker instead of an empty string, so that even clearing the name would show in the
        // check below.
        std::u16string clear = u"untouched";
        try {
            decryptor.DecryptToOutputStream(std::make_shared<KrOutputStreamStringStreamImpl>(), clear);
        } catch (const KrUserCancelledException&) {
        } catch (const KrMessageCorruptException&) {
        } catch (const KrDecryptException&) {
        } catch (const KrEmptyContainerException&) {
        }
        KR_FUZZ_CHECK(clear == u"untouched");
        return 0;
    }
    KrFileDecryptorImpl decryptor;
    decryptor.SetStore(world.store);
    decryptor.SetUser(world.user);
    decryptor.SetInput(std::make_shared<MemoryInput>(input), name);
    auto output = std::make_shared<KrOutputStreamStringStreamImpl>();
    // There is no try block here: an exception of any kind leaves the function and ends the run as
    // a failure.
    KR_FUZZ_CHECK(decryptor.DecryptToOutputStream(output).empty());
    const std::u16string detail = decryptor.ErrorDetail();
    KR_FUZZ_CHECK(detail.empty() || detail == u"invalid");
    return 0;
}

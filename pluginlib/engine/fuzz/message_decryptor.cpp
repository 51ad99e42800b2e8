// The message decryptor over received messages and page streams in memory: bodies, attachment
// names and contents as the input gives them, read offline by a person who picks no recipient.
// Whatever the input, the decryptor answers one of its results without throwing, and a message
// it reports as decrypted has its version settled.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "../tests/memory_messages.h"
#include "baselib/KrBase.h"
#include "krfuzz.h"
#include "platform/core_testroot.h"
#include "pluginlib/KrMessageDecryptor.h"
#include "pluginlib/KrSharedToskLib.h"
#include "pluginlib/KrStoredImpl.h"
#include "pluginlib/ToskLib.h"

namespace {

struct World {
    platform::testing::ScopedPlatformRoot root;
    std::shared_ptr<ToskLib> lib;
    std::shared_ptr<KrStoredImpl> store;
    std::shared_ptr<enginetest::QuietUser> user = std::make_shared<enginetest::QuietUser>();

    World()
    {
        const std::filesystem::path folder = root.path() / "Orvanta";
        std::filesystem::create_directories(folder);
        lib = GetSharedToskLib(u"");
        lib->SetPolicy(lib->NewPolicy("<clientPolicy version=\"2\"/>"));
        const std::u16string db = KrBase::WStringFromUTF8((folder / "db1.dat").string());
        store = KrStoredImpl::New(KrBase::WStringFromUTF8(folder.string()), u"", u"Software\\Orvanta",
                                  KrOpenStoreDatabase(db), lib, false);
        KR_FUZZ_CHECK(store != nullptr);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    const enginetest::FuzzMessage m =
        enginetest::DecodeFuzzMessage(std::string(reinterpret_cast<const char*>(data), size));
    auto decryptor = std::make_shared<KrMessageDecryptorImpl2>(std::static_pointer_cast<KrStored>(world.store),
                                                               std::static_pointer_cast<KrUser>(world.user));
    if (m.stream) {
        decryptor->SetInputStream(std::make_shared<enginetest::MemoryInput>(m.text, 333));
    } else {
        auto message = std::make_shared<enginetest::MemoryReceived>();
        message->text = m.text;
        uint32_t id = 0;
        for (const auto& [name, bytes] : m.attachments)
            message->attachments.push_back({KrBase::WStringFromUTF8(name), bytes, id++});
        decryptor->SetReceivedMessage(message);
    }
    auto sink = std::make_shared<enginetest::MemorySink>();
    int32_t result = -1;
    try {
        result = decryptor->DecryptToSink(sink, m.ignoreBody);
    } catch (const KrMessageDecryptor::ExceptionRedirectFromKeyServer&) {
        KR_FUZZ_CHECK(!"a redirect without any key server asked");
    }
    KR_FUZZ_CHECK(result >= 0 && result <= 3);
    if (result == 1 || result == 2) KR_FUZZ_CHECK(sink->version >= 0 && sink->version <= 3);
    // Nobody picks a recipient, so nothing protected is ever read out.
    KR_FUZZ_CHECK(sink->body.empty() && sink->attachments.empty());
    return 0;
}

/*
 * Sets up a store of keys once per test program and drives writers and readers against it. A test
 * environment starts a local district, fetches keys for each person through a simulated browser
 * sign-in, stores the district's parameters and stops the server. Each toolkit opened afterwards
 * works from that store path, so the preparation must come first. The drivers then create file
 * writers, optionally turn them into armour writers, and pass content through them in chunks while
 * checking size predictions. The read driver works through a table of functions, which lets the
 * same loop serve mail and file readers.
 */
#include "pvfixture.h"

#include "pvarmour.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>

#include "ibe/api/reciplist.h"
#include "ibe/identity/idobj.h"
#include "ibe/pkcs7/envelope/p7env.h"
#include "platform/core_string.h"
#include "platform/core_testroot.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "server.h"
#include "tn/certvfy.h"
#include "tn/crypto.h"
#include "tn/dercoders.h"
#include "tn/keyacq.h"
#include "tn/symmetric.h"

namespace pvtest {

namespace {

const char* const kPeople[] = {kAnn, kBob, kCid, kDan};

// Derived from the part before the @. The district's user table and the sign-in both call this, so
// the two agree without a shared list.
std::string PasswordOf(const std::string& address)
{
    return "pw-" + address.substr(0, address.find('@'));
}

struct Program {
    std::unique_ptr<platform::testing::ScopedPlatformRoot> root;
    std::string store;
};

// A function-local static is built on first use, so it does not depend on the order in which
// static objects of different source files are initialised.
Program& TheProgram()
{
    static Program program;
    return program;
}

void SetClass(const std::u16string& key, const std::u16string& value)
{
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (u"Software\\Classes\\" + key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating null: a value of 13 characters is stored
    // as 14 * 2 = 28 bytes.
    ASSERT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(k);
}

// Plays the browser: signs in at the location the client opened and returns the session token.
std::string SignIn(krdistrict::Server& server, const std::string& location, const std::string& user)
{
    std::smatch m;
    EXPECT_TRUE(std::regex_match(location, m, std::regex("https://(keys\\.[a-z.]+)/v1/auth\\?id=([A-Za-z0-9_-]+)")))
        << location;
    // A full match has three entries: the whole location, the host and the id. Otherwise the empty
    // token returned here makes the caller's assertion fail.
    if (m.size() < 3) return "";
    krdistrict::HttpRequest request;
    request.method = "POST";
    request.host = m[1];
    request.path = "/v1/auth";
    request.target = "/v1/auth";
    request.body = "id=" + m[2].str() + "&user=" + user + "&password=" + PasswordOf(user);
    // The request is handed straight to the server object, so this step needs no connection.
    krdistrict::HttpResponse answer = server.Handle(request);
    EXPECT_EQ(answer.status, 200);
    std::smatch t;
    EXPECT_TRUE(std::regex_search(answer.body, t, std::regex("<kr:authToken>([^<]+)</kr:authToken>")));
    return t.size() > 1 ? t[1].str() : "";
}

std::string LastLaunch()
{
    std::string url;
    auto launches = platform::ReadLaunchJournal();
    // The opened location is the last argument of the most recent launch; with an empty journal
    // the result stays empty.
    if (!launches.empty()) platform::Utf16ToUtf8(launches.back().argv.back(), url);
    return url;
}

// Keys of one person: the first request waits for the sign-in, the second one is answered.
void FetchKeys(Toolkit& tk, krdistrict::Server& server, const std::string& address)
{
    TnIdentityObject* id = tk.Person(address);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Each attempt gets new key and certificate objects, so nothing is carried over from a
        // request that ended as pending.
        TnKeyObject* signingKey = tk.Key();
        TnCertObject* cert = tk.Cert();
        TnKeyObject* decryptionKey = tk.Key();
        int status = TnObtainPrivateKeysAndCert(id, tk.random, 0, tk.policy, tk.storage, tk.transport, signingKey, cert,
                                                decryptionKey);
        if (status == TN_SUCCESS) return;
        ASSERT_EQ(status, TN_ERROR_DOWNLOAD_PENDING) << address;
        std::string token = SignIn(server, LastLaunch(), address);
        ASSERT_FALSE(token.empty());
        // The token has to be in the store before the loop asks for the keys again. A second
        // pending answer leads to one more sign-in and then to the failure below the loop.
        ASSERT_EQ(TnStoreEntry(tk.lib, TN_ENTRY_AUTH_TOKEN, id->district, const_cast<char*>(token.c_str()), tk.storage),
                  0);
    }
    FAIL() << "no keys for " << address;
}

class StoreEnvironment : public ::testing::Environment {
public:
    void SetUp() override { PrepareStore(); }
    // Resetting the root also clears the mark that PrepareStore uses to see that the work has been
    // done.
    void TearDown() override { TheProgram().root.reset(); }
};

// GoogleTest takes ownership of a registered environment and deletes it itself, hence release().
// Registration happens during static initialisation, before the tests run.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(std::make_unique<StoreEnvironment>().release());

}  // namespace

const std::string& StorePath()
{
    return TheProgram().store;
}

void PrepareStore()
{
    Program& program = TheProgram();
    // An existing root means that the store was prepared earlier, so repeated calls return at
    // once.
    if (program.root) return;
    program.root = std::make_unique<platform::testing::ScopedPlatformRoot>();
    std::filesystem::path dir(std::getenv("KR_PLATFORM_ROOT"));
    // Must be set before the first Toolkit below, whose constructor passes StorePath() to its
    // base.
    program.store = (dir / "store").string();
    krdistrict::ServerOptions options;
    options.stateDir = dir / "district";
    options.paramSource = krdistrict::ParamSource::kFixture;
    krdistrict::Server server(options);
    krdistrict::DistrictSettings alpha;
    alpha.domain = "alpha.test";
    // The server is given a password hash, while the sign-in later sends the plain password from
    // the same function.
    for (const char* person : kPeople)
        alpha.users[person] = krdistrict::HashPassword(PasswordOf(person), krdistrict::kTestPasswordIterations);
    server.AddDistrict(alpha);
    // The client side learns the local server's certificate authority and connection target from
    // the environment, so both are set before any key request is made.
    setenv("KR_INET_EXTRA_CA", server.caFile().c_str(), 1);
    setenv("KR_INET_CONNECT_TO", server.ConnectTo().c_str(), 1);
    // Proxy settings inherited from the machine could route the requests away from the local
    // server.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    // LastLaunch reads the journal, so the mode is chosen before the first key request can open a
    // sign-in location.
    platform::SetLaunchJournalMode(platform::LaunchJournalMode::Shell);
    SetClass(u".htm", u"KrTestBrowser");
    // The .htm class leads to this open command, in which %1 stands for the location to open.
    SetClass(u"KrTestBrowser\\shell\\open\\command", u"/opt/browser \"%1\"");
    {
        // The inner block destroys this toolkit before the server is stopped.
        Toolkit tk;
        for (const char* person : kPeople) FetchKeys(tk, server, person);
        // The district's parameters are in the store once a message was protected for it.
        TnIdentityObject* id = tk.Person(kAnn);
        uint32_t length = 0;
        EXPECT_EQ(TnDetermineDistrict(id, tk.policy, tk.storage, tk.transport, nullptr, 0, &length),
                  TN_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(TnObtainIBEParams(id->district, tk.policy, tk.storage, tk.transport), 0);
    }
    // From here on the tests have the store alone; a key or parameter that was not fetched above
    // can no longer come from this server.
    server.Stop();
}

// A linear congruential generator in wrapping 32-bit arithmetic: equal seeds give equal bytes on
// each run. The byte is taken from bits 16 to 23, because the lowest bits of such a generator
// repeat after short periods. With seed 0, x starts at 1 and becomes 1103527590, so the first byte
// is 198.
Bytes Pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<unsigned char>(x >> 16);
    }
    return b;
}

Bytes ToBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

Toolkit::Toolkit() : keyacqtest::Toolkit(StorePath())
{
    EXPECT_EQ(TnCreateCertVerifyCtx(lib, TnCertVerifyImplBasic, nullptr, &verifier), 0);
}

// The derived destructor runs before the base's, so the verifier is released before the base
// toolkit is torn down.
Toolkit::~Toolkit()
{
    TnDestroyCertVerifyCtx(&verifier);
}

TnPkcs7ReadInfo* ReadInfo()
{
    static TnDerCoder coders[] = {TnDerCoderBFType1IBE, TnDerCoderAES128CBCPad, TnDerCoder3DESEDEwCBCPad,
                                  TnDerCoderSHA1,       TnDerCoderDSAwSHA1,     TnDerCoderDSAPublicKey,
                                  TnDerCoderSHA256};
    static TnSchemaDecoder decoders[] = {TnIdentitySchemaDecode822Email};
    // The counts 7 and 1 must match the two arrays above. All three objects are static, so the
    // returned pointer stays valid for the whole program and callers share one instance.
    static TnPkcs7ReadInfo info{coders, 7, reinterpret_cast<void**>(decoders), 1, nullptr};
    return &info;
}

TnLeafvaneObject* NewFileReader(Toolkit& tk)
{
    TnLeafvaneObject* reader = nullptr;
    EXPECT_EQ(TnCreateLeafvaneObject(tk.lib, TnLeafvaneImplRead, ReadInfo(), &reader), 0);
    EXPECT_EQ(TnLeafvaneReadInit(reader), 0);
    return reader;
}

TnPostvaneObject* NewMailReader(Toolkit& tk)
{
    TnPostvaneObject* reader = nullptr;
    EXPECT_EQ(TnCreatePostvaneObject(tk.lib, TnPostvaneImplRead, ReadInfo(), &reader), 0);
    EXPECT_EQ(TnPostvaneReadInit(reader), 0);
    return reader;
}

// The lambdas capture nothing, which is what lets them convert to the plain function pointers in
// the table.
const ReaderApi kMailApi{
    [](TnPostvaneObject* o, const unsigned char* in, uint32_t n, uint32_t* r, unsigned char* out, uint32_t size,
       uint32_t* p) { return TnPostvaneReadUpdate(o, in, n, r, out, size, p); },
    [](TnPostvaneObject* o, const unsigned char* in, uint32_t n, uint32_t* r, unsigned char* out, uint32_t size,
       uint32_t* p) { return TnPostvaneReadFinal(o, in, n, r, out, size, p); },
    TnPostvaneParamRecipientList,
    TnPostvaneParamRecipientIndex,
    [](TnPostvaneObject* o, TnParamFunction f, void* v) { return TnSetPostvaneParam(o, f, v); },
    [](TnPostvaneObject* o, TnParamFunction f, void* v) { return TnGetPostvaneParam(o, f, v); },
};

// The casts go down from the general object type, so this table may be used only with an object
// created as a file reader.
const ReaderApi kFileApi{
    [](TnPostvaneObject* o, const unsigned char* in, uint32_t n, uint32_t* r, unsigned char* out, uint32_t size,
       uint32_t* p) { return TnLeafvaneReadUpdate(static_cast<TnLeafvaneObject*>(o), in, n, r, out, size, p); },
    [](TnPostvaneObject* o, const unsigned char* in, uint32_t n, uint32_t* r, unsigned char* out, uint32_t size,
       uint32_t* p) { return TnLeafvaneReadFinal(static_cast<TnLeafvaneObject*>(o), in, n, r, out, size, p); },
    TnLeafvaneParamRecipientList,
    TnLeafvaneParamRecipientIndex,
    [](TnPostvaneObject* o, TnParamFunction f, void* v) {
        return TnSetLeafvaneParam(static_cast<TnLeafvaneObject*>(o), f, v);
    },
    [](TnPostvaneObject* o, TnParamFunction f, void* v) {
        return TnGetLeafvaneParam(static_cast<TnLeafvaneObject*>(o), f, v);
    },
};

ReadResult Read(Toolkit& tk, TnPostvaneObject* reader, const ReaderApi& api, const Bytes& input,
                const std::function<size_t(size_t)>& pieces, size_t outSize, const std::string& who,
                const std::function<void(size_t, size_t)>& progress)
{
    ReadResult result;
    // Holds at least one byte even when outSize is 0. The call still announces outSize, so a
    // reader can be tested with no room at all.
    Bytes buffer(std::max<size_t>(outSize, 1));
    size_t pos = 0;
    bool toFinal = false;
    for (long guard = 0; guard < 100000000; ++guard) {
        size_t rest = input.size() - pos;
        // `pieces` is asked twice for the same position when it gives a nonzero size, so it should
        // answer alike both times. With 2 bytes left and an answer of 4, the piece is 2, equals
        // the rest and goes through the final.
        size_t piece = toFinal ? rest : std::min(rest, pieces(pos) ? pieces(pos) : rest);
        bool last = piece == rest;
        uint32_t taken = 0, produced = 0;
        const unsigned char* data = input.data() + pos;
        int status = (last ? api.final : api.update)(reader, piece ? data : nullptr, static_cast<uint32_t>(piece),
                                                     &taken, buffer.data(), static_cast<uint32_t>(outSize), &produced);
        // Input taken is counted for failing calls too, so a retry starts after it.
        pos += taken;
        // The new output is not appended yet, so it is added here, and only on success: after a
        // too-small answer `produced` holds the size wanted, not bytes written.
        if (progress) progress(pos, result.content.size() + (status == 0 ? produced : 0));
        if (status == TN_ERROR_BUFFER_TOO_SMALL) {
            EXPECT_GT(produced, outSize);
            outSize = produced;
            if (buffer.size() < outSize) buffer.resize(outSize);
            continue;
        }
        if (status == TN_ERROR_CHOOSE_RECIPIENT) {
            ++result.chooseCount;
            TnIdentityList* recipients = nullptr;
            // From here `status` holds the outcome of the selection. Each further step that
            // matters runs only while it is 0, so a failed lookup never sets a recipient.
            status = api.get(reader, api.recipientList, &recipients);
            uint32_t index = 0;
            TnIdentityObject* me = tk.Person(who);
            uint32_t length = 0;
            TnEncodeIdentity(me, TN_IDENTITY_ENCODING_DEFAULT, tk.policy, tk.storage, tk.transport, nullptr, 0,
                             &length);
            if (status == 0) status = TarnFindIdInList(tk.lib, me, recipients, &index);
            TnPkcs7RecipientIndex choice{index, tk.policy, tk.storage, tk.transport};
            if (status == 0) status = api.set(reader, api.recipientIndex, &choice);
            if (status) {
                result.status = status;
                return result;
            }
            // The choice alone yields no content; the next round calls the reader again from the
            // current position.
            continue;
        }
        if (status) {
            result.status = status;
            return result;
        }
        result.content.insert(result.content.end(), buffer.begin(), buffer.begin() + produced);
        if (last) break;
        // Without this, a piece too small for the reader to act on would be offered again and
        // again. The next call gets everything that is left, as the final.
        if (taken == 0 && produced == 0) toFinal = true;  // the reader wants no more of this: finish
    }
    result.status = 0;
    return result;
}

Bytes Write(TnPostvaneObject* writer, const Bytes& content, size_t chunk, int* status, bool leafvane)
{
    // Both branches are lambdas without captures, so they settle on one function pointer type, and
    // the loop below need not know which API it drives.
    auto update = leafvane ? [](TnPostvaneObject* o, const unsigned char* in, uint32_t n, unsigned char* out,
                                uint32_t size, uint32_t* produced) {
        return TnLeafvaneWriteUpdate(static_cast<TnLeafvaneObject*>(o), nullptr, in, n, out, size, produced);
    }
                           : [](TnPostvaneObject* o, const unsigned char* in, uint32_t n, unsigned char* out,
                                uint32_t size, uint32_t* produced) {
                                 return TnPostvaneWriteUpdate(o, nullptr, in, n, out, size, produced);
                             };
    auto final = leafvane ? [](TnPostvaneObject* o, const unsigned char* in, uint32_t n, unsigned char* out,
                               uint32_t size, uint32_t* produced) {
        return TnLeafvaneWriteFinal(static_cast<TnLeafvaneObject*>(o), nullptr, in, n, out, size, produced);
    }
                          : [](TnPostvaneObject* o, const unsigned char* in, uint32_t n, unsigned char* out,
                               uint32_t size, uint32_t* produced) {
                                return TnPostvaneWriteFinal(o, nullptr, in, n, out, size, produced);
                            };
    Bytes out;
    size_t pos = 0;
    *status = 0;
    for (;;) {
        // Whole chunks through updates, the rest (maybe nothing) through the final.
        size_t rest = content.size() - pos;
        // A remainder of exactly one chunk goes to the final. 10 bytes in chunks of 4 give updates
        // of 4 and 4 and a final of 2; 8 bytes give one update and a final of 4. The final is
        // therefore empty only for empty content.
        bool last = !chunk || rest <= chunk;
        size_t piece = last ? rest : chunk;
        auto call = last ? final : update;
        const unsigned char* data = content.data() + pos;
        uint32_t needed = 0;
        // A size query (null input with a length, or no output) and a too-small buffer change nothing.
        int st = call(writer, piece ? nullptr : data, static_cast<uint32_t>(piece), nullptr, 0, &needed);
        if (piece && needed && st == TN_ERROR_BUFFER_TOO_SMALL) {
            // (With nothing to write, a call without output is the write itself.)
            uint32_t again = 0;
            // Repeats the query with the real input, which must predict the same size as the null
            // input did.
            st = call(writer, data, static_cast<uint32_t>(piece), nullptr, 0, &again);
            EXPECT_EQ(again, needed);
        }
        // Success is accepted as well as "too small", since a piece may produce no output.
        if (st != TN_ERROR_BUFFER_TOO_SMALL && st != 0) {
            *status = st;
            return out;
        }
        // The eight spare bytes keep the buffer from being empty when nothing is needed, and the
        // fill value shows whether a refused call wrote to the first byte.
        Bytes buffer(needed + 8, 0xEE);
        uint32_t produced = 0;
        if (needed) {
            // One byte short: if 100 are needed, 99 are offered. The call must refuse, name 100
            // again and leave its state as it was, or the real write that follows would differ
            // from the prediction.
            st = call(writer, data, static_cast<uint32_t>(piece), buffer.data(), needed - 1, &produced);
            EXPECT_EQ(st, TN_ERROR_BUFFER_TOO_SMALL);
            EXPECT_EQ(produced, needed);
            EXPECT_EQ(buffer[0], 0xEE);
        }
        st = call(writer, data, static_cast<uint32_t>(piece), buffer.data(), needed, &produced);
        if (st) {
            *status = st;
            return out;
        }
        EXPECT_EQ(produced, needed);
        out.insert(out.end(), buffer.begin(), buffer.begin() + produced);
        pos += piece;
        if (last) break;
    }
    return out;
}

// The caller owns the writer and destroys it. Write-init is left to the caller too, so that
// further parameters can be set before it.
TnLeafvaneObject* NewFileWriter(Toolkit& tk, const std::vector<std::string>& to, const std::string& from, bool aes,
                                const char* fileName)
{
    TnLeafvaneObject* writer = nullptr;
    EXPECT_EQ(TnCreateLeafvaneObject(tk.lib, TnLeafvaneImplWrite, nullptr, &writer), 0);
    std::vector<TnIdentityObject*> people;
    for (const std::string& p : to) people.push_back(tk.Person(p));
    EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamRecipientList, tk.ListOf(people)), 0);
    EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamSenderId, tk.Person(from)), 0);
    if (aes) {
        EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamAES128CBC, nullptr), 0);
    } else {
        // The other cipher is set directly on the inner enveloped data instead of through a
        // parameter of the file writer.
        EXPECT_EQ(TnSetPkcs7Param(writer->envelopedData, TnPkcs7ParamEnv3DESCBC, nullptr), 0);
    }
    if (fileName) {
        EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamFileName, const_cast<char*>(fileName)), 0);
    }
    return writer;
}

Bytes ProtectFile(Toolkit& tk, const Bytes& content, const std::vector<std::string>& to, bool aes, size_t chunk,
                  const char* fileName, int* status)
{
    TnLeafvaneObject* writer = NewFileWriter(tk, to, kAnn, aes, fileName);
    // Content written in several updates has its total length announced, and this comes before
    // write-init. With chunk 0 the single final carries the whole content, so nothing is
    // announced.
    if (chunk) {
        uint32_t length = static_cast<uint32_t>(content.size());
        EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamDataLen, &length), 0);
    }
    *status = TnLeafvaneWriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random);
    Bytes out;
    if (*status == 0) out = Write(writer, content, chunk, status);
    // Reached on success and failure alike, so the writer is released either way.
    TnDestroyLeafvaneObject(&writer);
    return out;
}

Bytes MakeArmour(Toolkit& tk, const Bytes& content, const std::vector<std::string>& to, size_t chunk, int* status,
                 const std::string& clearLine, bool aes, const char* fileName)
{
    TnLeafvaneObject* writer = NewFileWriter(tk, to, kAnn, aes, fileName);
    if (chunk) {
        uint32_t length = static_cast<uint32_t>(content.size());
        EXPECT_EQ(TnSetLeafvaneParam(writer, TnLeafvaneParamDataLen, &length), 0);
    }
    *status = TnLeafvaneWriteInit(writer, tk.policy, tk.storage, tk.transport, tk.random);
    Bytes out;
    if (*status == 0) {
        // Belongs between write-init and the first write: it replaces header lines and a coder
        // that the initialised writer already holds, and the size queries in Write must see the
        // armour's lengths.
        MakeArmourWriter(tk.lib, writer, clearLine);
        out = Write(writer, content, chunk, status);
    }
    TnDestroyLeafvaneObject(&writer);
    return out;
}

}  // namespace pvtest

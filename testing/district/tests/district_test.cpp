// The local district over real HTTPS, driven with plain libcurl and checked with OpenSSL and the
// toolkit: signed parameter texts, the browser conversation, keys that decrypt, certificates that
// chain to the district authority, every result code, bad requests and concurrent clients.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "der.h"
#include "ibe/pkcs7/sign/p7sign.h"
#include "server.h"
#include "tn/algorithm.h"
#include "tn/crypto.h"
#include "tn/der.h"
#include "tn/dercoders.h"
#include "tn/ibe.h"
#include "tn/key.h"
#include "tn/libctx.h"
#include "tn/parameter.h"
#include "tn/pkcs7.h"
#include "tn/status.h"
#include "tokens.h"

// Drives the district server from the outside and checks its answers with independent code. Two
// fixtures share the helpers at the top: one runs a Server object inside the test process, which
// the tests of the suite share, and the other spawns the built program for each test. A typical
// test encodes an identity, posts it in a key request through libcurl, and picks codes, tokens,
// keys or certificates out of the XML reply by plain text search. OpenSSL and the toolkit then
// verify or use what came back. Settings changed on the in-process server outlive a test unless
// the fixture's SetUp or the test itself puts them back.
extern char** environ;

namespace krdistrict {
namespace {

namespace kt = kribetesting;

// The defaults describe an exchange that failed: status is filled in after curl reports success,
// so 0 means that no complete HTTP answer came back. The body can still hold whatever arrived
// before the failure.
struct Reply {
    long status = 0;
    std::string body;
    std::string contentType;
};

// libcurl may hand over a body in several pieces, so each is appended. Returning a number other
// than size * n would make curl abort the transfer. The signature must match curl's write callback
// exactly, because curl_easy_setopt takes it as a variadic argument and cannot convert it.
size_t Collect(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The constructor is not explicit, so a call can be written as a braced list at the point of use,
// with the body left out for a GET. Credentials and headers are set afterwards on a named object.
// FetchVia compares the method with "POST" alone; other text is sent as curl's default, a GET.
struct Call {
    Call(std::string m, std::string u, std::string b = std::string())
        : method(std::move(m)), url(std::move(u)), body(std::move(b))
    {
    }
    std::string method;
    std::string url;
    std::string body;
    std::string basic;  // user:password
    std::vector<std::string> headers;
};

// One HTTPS exchange through libcurl, trusting only the authority of caFile, with the hosts routed
// as `map` says ("host:443=127.0.0.1:port,...").
Reply FetchVia(const std::string& map, const std::string& ca, const Call& call)
{
    // Stays at status 0 if the transfer fails, so a test that expects a status reports the failure
    // without a separate error path.
    Reply reply;
    CURL* curl = curl_easy_init();
    curl_slist* connectTo = nullptr;
    // Walks the comma-separated routes. The last entry has no comma after it, so the end of the
    // string stands in for one; pos then becomes size + 1 and the loop ends. An empty map gives no
    // entries and a null list, which curl takes as no rerouting.
    for (size_t pos = 0; pos < map.size();) {
        size_t comma = map.find(',', pos);
        if (comma == std::string::npos) comma = map.size();
        std::string entry = map.substr(pos, comma - pos);
        // curl's form is host:port:connect-host:connect-port
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) entry[eq] = ':';
        connectTo = curl_slist_append(connectTo, entry.c_str());
        pos = comma + 1;
    }
    curl_slist* headers = nullptr;
    for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // curl keeps a pointer to this list and to the header list instead of copying them. Both must
    // stay alive until the transfer is over, which is why they are freed after curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    // Keeps curl from using signals for its timeouts. Signals act on the whole process, and the
    // concurrency test runs many of these transfers in threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!call.basic.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERPWD, call.basic.c_str());
    }
    if (call.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // POSTFIELDS is not copied either, so call.body has to outlive the transfer. The size is
        // given explicitly so that curl sends exactly that many bytes and does not measure the
        // text up to its first zero byte.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    }
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
        char* type = nullptr;
        // The pointer belongs to the curl handle and is null when the answer had no Content-Type.
        // It is copied into the reply here, before curl_easy_cleanup makes it invalid.
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        if (type) reply.contentType = type;
    }
    curl_slist_free_all(connectTo);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// One HTTPS exchange with the server, trusting only the district's authority.
Reply Fetch(const Server& server, const Call& call)
{
    return FetchVia(server.ConnectTo(), server.caFile().string(), call);
}

std::string Attr(const std::string& xml, const std::string& name)
{
    const size_t at = xml.find(" " + name + "=\"");
    if (at == std::string::npos) return "<none>";
    // The 3 counts the space, the '=' and the opening quote. For "code" the pattern has 4 + 3 = 7
    // characters, so the value starts 7 after the match.
    const size_t from = at + name.size() + 3;
    return xml.substr(from, xml.find('"', from) - from);
}

// Matches an opening tag without attributes and returns the raw text up to the closing tag, with
// entities left as they are. If the closing tag is missing, b is npos and the length becomes huge;
// substr cuts it to the end of the text, so the remainder is returned and not nullopt.
std::optional<std::string> Element(const std::string& xml, const std::string& name)
{
    const std::string open = "<kr:" + name + ">", close = "</kr:" + name + ">";
    const size_t a = xml.find(open);
    if (a == std::string::npos) return std::nullopt;
    const size_t b = xml.find(close, a);
    return xml.substr(a + open.size(), b - a - open.size());
}

// Gives nullopt both for a missing element and for content that does not decode as Base64. Callers
// that must tell the two apart look at Element themselves.
std::optional<Bytes> ElementBytes(const std::string& xml, const std::string& name)
{
    auto text = Element(xml, name);
    return text ? Base64Decode(*text) : std::nullopt;
}

// A deleter type for unique_ptr, so the request is released on leaving MakeRequest whichever way
// that happens.
struct ReqFree {
    void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

// A PKCS#10 request as the client builds it: DSA with SHA-1, T61String common name, and a
// critical identity extension holding the Base64 encoding as a PrintableString.
Bytes MakeRequest(EVP_PKEY* key, const std::string& commonName, const Bytes& identity, bool critical = true)
{
    // The caller keeps ownership of the key. It is used twice, for the public key placed in the
    // request and for the signature over it, so the request proves possession of the key it names.
    std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
    X509_REQ_set_version(req.get(), 0);
    X509_NAME* name = X509_REQ_get_subject_name(req.get());
    // The string type is passed explicitly so that OpenSSL stores the name as a T61String and does
    // not choose a type itself. The -1 and 0 append the entry as a new component of the subject.
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_T61STRING,
                               reinterpret_cast<const unsigned char*>(commonName.data()),
                               static_cast<int>(commonName.size()), -1, 0);
    X509_REQ_set_pubkey(req.get(), key);
    Bytes value = der::Text(der::kPrintableString, Base64Encode(identity));
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
    ASN1_OBJECT* oid = OBJ_txt2obj(kIdentityExtensionOid, 1);
    // The extension takes copies of the identifier and the octet string, so both originals are
    // still freed below. The `critical` flag is a parameter because a request with a non-critical
    // extension is one of the cases the server must refuse.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid, critical ? 1 : 0, os);
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, ext);
    X509_REQ_add_extensions(req.get(), exts);
    // X509_REQ_add_extensions encodes the list into an attribute of the request, so the list and
    // the extension in it can go at once. pop_free releases the stack together with its members.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(os);
    // Signing has to come after the subject, key and extensions are in place, since the signature
    // covers them. A change after this point would leave a request that no longer verifies.
    EXPECT_GT(X509_REQ_sign(req.get(), key, EVP_sha1()), 0);
    unsigned char* der = nullptr;
    // With a null output pointer i2d allocates the buffer itself. It is copied into the result and
    // released with OPENSSL_free, the partner of that allocation.
    int n = i2d_X509_REQ(req.get(), &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

// Whether `cert` chains to `root` at the server's time. User certificates carry the identity
// extension as critical, as the request asked; OpenSSL does not know it, so it is let through.
bool Chains(X509* cert, X509* root, time_t at, int* error = nullptr)
{
    // The store holds the given root and nothing else, so success means a chain to that very
    // certificate and not to some authority installed on the machine.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, root);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    // Replaces the current time in the validity checks, so the result follows the server's clock
    // even when a test has moved it.
    X509_STORE_CTX_set_time(ctx, 0, at);
    X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_IGNORE_CRITICAL);
    // X509_verify_cert can return a negative value as well as 0, so the comparison is with 1
    // exactly. The error code is read before the context that holds it is freed.
    const bool ok = X509_verify_cert(ctx) == 1;
    if (error) *error = X509_STORE_CTX_get_error(ctx);
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
}

// Certificates are kept in the order of the text, and the callers rely on it: the first is the
// district authority, the second the certificate that signed the parameters.
struct ParamsText {
    bool ietf = false;
    Bytes p7;
    std::vector<X509Ptr> certs;
};

// Splits a parameter text into its blocks (LF or CR LF line ends).
ParamsText SplitParams(const std::string& text)
{
    ParamsText out;
    // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
    // test.
    out.ietf = text.rfind("-----BEGIN IETF DISTRICT PARAMETERS-----", 0) == 0;
    auto block = [&text](const std::string& label, size_t from, size_t* end) -> std::optional<Bytes> {
        // Finds one block at or after `from`, strips its line ends and decodes it. A BEGIN line
        // without its END line counts as no block, which is how a truncated text ends up with
        // nothing in it. When a marker is missing, *end is left alone.
        const std::string begin = "-----BEGIN " + label + "-----", stop = "-----END " + label + "-----";
        const size_t a = text.find(begin, from);
        if (a == std::string::npos) return std::nullopt;
        const size_t b = text.find(stop, a);
        if (b == std::string::npos) return std::nullopt;
        std::string b64;
        for (char c : text.substr(a + begin.size(), b - a - begin.size()))
            if (c != '\n' && c != '\r') b64 += c;
        *end = b + stop.size();
        return Base64Decode(b64);
    };
    // The position is carried from block to block, so certificates are searched for after the
    // PKCS#7 block. If that block is missing, the search starts at the top of the text. The loop
    // ends at the first certificate that is absent or does not decode as Base64.
    size_t pos = 0;
    if (auto p7 = block("PKCS7", 0, &pos)) out.p7 = *p7;
    while (auto cert = block("CERTIFICATE", pos, &pos)) {
        const unsigned char* p = cert->data();
        out.certs.emplace_back(d2i_X509(nullptr, &p, static_cast<long>(cert->size())));
    }
    return out;
}

// Verifies the PKCS#7 block to the text's first certificate (the district authority) and
// returns the signed content; nullopt when it does not verify.
std::optional<Bytes> VerifyParams(const ParamsText& t, time_t at)
{
    // d2i functions advance the pointer they are given, so a local copy is passed and the
    // parameter text stays as it was.
    const unsigned char* p = t.p7.data();
    if (t.certs.empty()) return std::nullopt;
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(t.p7.size()));
    if (!p7) return std::nullopt;
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, t.certs[0].get());
    // The time is set on the store's own parameters, from which the context that PKCS7_verify
    // creates takes it. Without this, a text would be judged by the machine's clock and not by
    // `at`.
    X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store), at);
    BIO* out = BIO_new(BIO_s_mem());
    std::optional<Bytes> content;
    // No extra certificates are passed, so the signer's must come from inside the PKCS#7 block,
    // and the store lets it chain to the text's first certificate alone. PKCS7_BINARY leaves the
    // content bytes untouched. Who signed is not looked at: another name under the same authority
    // passes, and SignerName is there to check it.
    if (PKCS7_verify(p7, nullptr, store, nullptr, out, PKCS7_BINARY) == 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(out, &data);
        // The memory belongs to the BIO, so the content is copied out before the BIO is freed.
        content = Bytes(data, data + n);
    }
    BIO_free(out);
    X509_STORE_free(store);
    PKCS7_free(p7);
    return content;
}

// Reads the common name of the signer without checking the signature, so it also works on texts
// that do not verify. The result stays empty unless there is exactly one signer.
std::string SignerName(const ParamsText& t)
{
    const unsigned char* p = t.p7.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(t.p7.size()));
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
    std::string name;
    if (signers && sk_X509_num(signers) == 1) {
        X509_NAME* n = X509_get_subject_name(sk_X509_value(signers, 0));
        char buf[256];
        X509_NAME_get_text_by_NID(n, NID_commonName, buf, sizeof buf);
        name = buf;
    }
    // The stack was made for the caller, but the certificates in it belong to p7. The plain free
    // is therefore right here; pop_free would release them a second time when p7 goes.
    sk_X509_free(signers);
    PKCS7_free(p7);
    return name;
}

// The value of an extension in a list of { oid, [critical,] OCTET STRING }.
std::optional<Bytes> ExtensionValue(const der::Element& list, const char* oid)
{
    der::Reader r(list);
    der::Element ext;
    while (r.Next(&ext)) {
        der::Reader x(ext);
        der::Element id, value;
        if (!x.Expect(der::kOid, &id)) return std::nullopt;
        // The optional critical flag is read into `value` just to step over it; the next line
        // overwrites it with the octet string.
        x.Optional(der::kBoolean, &value);
        if (!x.Expect(der::kOctetString, &value)) return std::nullopt;
        // The comparison is on the complete encoding, tag and length included, as der::Oid
        // produces it. The first match wins, and an entry of another shape met before it ends the
        // search with nullopt.
        if (id.whole() == der::Oid(oid)) return value.bytes();
    }
    return std::nullopt;
}

// Starting a server and creating two districts is done once for the suite, so server_ and state_
// are static. Tests that change anything SetUp does not reset must put it back themselves or leave
// it in a form later tests can live with.
class LocalDistrict : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kr-district-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so tmpl holds the name of the created
        // folder afterwards. That is why the path is built from tmpl only in the next statement.
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        state_ = new std::filesystem::path(tmpl);
        Start();
        DistrictSettings alpha;
        alpha.domain = "alpha.test";
        // alpha.test is the closed district: alice can sign in by password, and delegated tokens
        // signed with this secret are taken for addresses in the domain. A request without a token
        // is sent to sign in.
        alpha.users["alice@alpha.test"] = HashPassword("alice's secret", kTestPasswordIterations);
        alpha.delegated = {{"*@alpha.test", ToBytes("delegated secret")}};
        server_->AddDistrict(alpha);
        DistrictSettings beta;
        // Given with capitals on purpose; the tests look it up and address it as "beta.ietf". It
        // is the open district, which hands out keys without a sign-in.
        beta.domain = "Beta.IETF";
        beta.form = ParamsForm::kIetf;
        beta.openAuth = true;
        server_->AddDistrict(beta);
    }
    static void TearDownTestSuite()
    {
        // The server goes before its folder is removed, so it is not running over files that
        // disappear. Errors from the removal are collected in `ec` and ignored, since cleaning up
        // should not fail the suite.
        delete server_;
        server_ = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(*state_, ec);
        delete state_;
    }
    // Separate from SetUpTestSuite because the restart test calls it again over the same folder.
    // It overwrites server_, so a caller must delete the previous server first.
    static void Start()
    {
        ServerOptions o;
        o.stateDir = *state_;
        o.paramSource = ParamSource::kFixture;
        server_ = new Server(o);
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, server_);
        // A test that moved the clock may have ended early on a failed assertion, so the offset is
        // cleared before the next one and not left to the test's own last lines.
        server_->SetClockOffset(0);
        for (const std::string& name : server_->Domains())
            server_->UpdateDistrict(*server_->Find(name), [](DistrictSettings& s) {
                // The forced answers and the parameter variant go back to their defaults here.
                // Users, delegated secrets, openAuth and the policy do not: a test that changes
                // those has to undo it where it matters.
                s.answer = ForcedAnswer{};
                s.userAnswers.clear();
                s.paramsVariant = ParamsVariant::kGood;
            });
    }

    // Looked up again at each call, so it stays right after the restart test replaces the server.
    // A reference kept across that restart would dangle.
    District& alpha() { return *server_->Find("alpha.test"); }
    District& beta() { return *server_->Find("beta.ietf"); }
    Bytes IdentityOf(const std::string& address, const std::string& domain = "alpha.test", int version = 2,
                     uint32_t serial = 1)
    {
        // Uses the server's clock and not the machine's, so identities agree with a moved offset.
        // Serial 1 is the one both districts use, seen as "#1" in their qualified names.
        return EncodeIdentity(version, domain, serial, address, server_->Now());
    }
    Reply Enroll(const std::string& host, const KeyRequest& request)
    {
        // The outcome of a request is in the XML code attribute; errors of the protocol also
        // arrive with HTTP status 200.
        return Fetch(*server_, {"POST", "https://" + host + "/v1/enroll", FormBody(BuildKeyRequestXml(request))});
    }
    Reply Enroll(const Bytes& identity, std::vector<std::string> tokens = {}, std::optional<Bytes> pkcs10 = {},
                 const std::string& host = "keys.alpha.test")
    {
        // Without tokens, a closed district answers 201 and names a sign-in address. Without a
        // PKCS#10 request no certificate is asked for.
        KeyRequest r;
        r.clientVersion = "ZIVEV/1.0";
        r.identity = identity;
        r.tokens = std::move(tokens);
        r.pkcs10 = std::move(pkcs10);
        return Enroll(host, r);
    }

    // Inline statics, so the suite-wide pointers need no definition outside the class. state_ is a
    // pointer so that the path is created and destroyed with the suite.
    static inline std::filesystem::path* state_ = nullptr;
    static inline Server* server_ = nullptr;
};

// The "%23" in the addresses is an escaped '#', so "alpha.test%231.pem" asks for
// "alpha.test#1.pem". Unescaped, the '#' would start a fragment, which a client does not send to
// the server.
TEST_F(LocalDistrict, ParameterTextsVerifyToTheDistrictAuthorityInBothForms)
{
    for (const char* url :
         {"https://params.alpha.test/params/alpha.test%231.pem", "https://params.alpha.test/params/alpha.test.pem",
          "https://params.beta.ietf/params/beta.ietf%231.pem",
          "https://params.alpha.test/params/alpha.test.pem?form=ietf"}) {
        SCOPED_TRACE(url);
        Reply r = Fetch(*server_, {"GET", url});
        ASSERT_EQ(200, r.status);
        ParamsText t = SplitParams(r.body);
        // The search matches the domain beta.ietf as well as the query form=ietf, so the last two
        // addresses are expected in the IETF form and the first two in the other.
        const bool ietf = std::string(url).find("ietf") != std::string::npos;
        EXPECT_EQ(ietf, t.ietf);
        ASSERT_EQ(2u, t.certs.size());
        const std::string domain = std::string(url).find("beta") != std::string::npos ? "beta.ietf" : "alpha.test";
        EXPECT_EQ(0, X509_cmp(t.certs[0].get(), server_->Find(domain)->authorityCert()));
        EXPECT_EQ(domain + "#1:P", SignerName(t));
        std::optional<Bytes> content = VerifyParams(t, server_->Now());
        ASSERT_TRUE(content.has_value());

        der::Element set;
        const unsigned char* pos = content->data();
        ASSERT_TRUE(der::Read(pos, content->data() + content->size(), &set));
        der::Reader fields(set);
        der::Element version, name, serial, validity, params;
        der::Element extensions;
        if (!ietf) {
            // { version, Ppub, EC parameters, validity, SET OF extensions }
            der::Element pub, ec;
            ASSERT_TRUE(fields.Expect(der::kInteger, &version));
            ASSERT_TRUE(fields.Expect(der::kOctetString, &pub));
            EXPECT_EQ(0x04, pub.content[0]);
            ASSERT_TRUE(fields.Expect(der::kSequence, &ec));
            ASSERT_TRUE(fields.Expect(der::kSequence, &validity));
            ASSERT_TRUE(fields.Expect(der::kSet, &extensions));
            // After the last expected field nothing may follow, so an added trailing field fails
            // the test and not just a missing one.
            EXPECT_TRUE(fields.done());
            EXPECT_EQ(der::Text(der::kUtf8String, domain + "#1"),
                      ExtensionValue(extensions, "2.16.840.1.114334.1.3.2.6"));
            EXPECT_TRUE(ExtensionValue(extensions, "2.16.840.1.114334.1.3.2.9").has_value());
            // The rest of the loop body reads the IETF layout, which has other fields in another
            // order.
            continue;
        }
        ASSERT_TRUE(fields.Expect(der::kInteger, &version));
        EXPECT_EQ(der::Int(2), version.whole());
        ASSERT_TRUE(fields.Expect(der::kUtf8String, &name));
        EXPECT_EQ(domain, name.text());
        ASSERT_TRUE(fields.Expect(der::kInteger, &serial));
        ASSERT_TRUE(fields.Expect(der::kSequence, &validity));
        ASSERT_TRUE(fields.Expect(der::kSequence, &params));
        // Each parameter set is read back by the toolkit's own coders.
        kt::Env env;
        der::Reader sets(params);
        der::Element entry;
        int count = 0;
        while (sets.Next(&entry)) {
            der::Reader e(entry);
            der::Element oid, data;
            ASSERT_TRUE(e.Expect(der::kOid, &oid));
            ASSERT_TRUE(e.Expect(der::kOctetString, &data));
            // The coders tell the toolkit which encodings it may recognise, and a set matching
            // neither fails. The record just points at the bytes of `data`, which stay owned by
            // the verified content.
            TnDerCoder coders[2] = {TnDerCoderBFType1IBEParamsIETF, TnDerCoderBBType1IBEParams};
            TnBerInfo ber{coders, 2, data.content, static_cast<uint32_t>(data.length)};
            TnParameterObject* obj = nullptr;
            ASSERT_EQ(0, TnCreateParameterObject(env.lib(), TnParameterImplMpCtx, env.mp(), &obj));
            EXPECT_EQ(0, TnSetParameterParam(obj, TnParameterParamBer, &ber));
            TnDestroyParameterObject(&obj);
            ++count;
        }
        // Guards against an empty list, for which the loop above would pass without having read
        // anything.
        EXPECT_EQ(2, count);
        der::Element schema;
        ASSERT_TRUE(fields.Expect(der::kOid, &schema));
        EXPECT_EQ(der::Oid(kEmailSchemaOid), schema.whole());
        ASSERT_TRUE(fields.Expect(der::kSequence, &extensions));
        EXPECT_TRUE(fields.done());
        EXPECT_EQ(der::Text(der::kUtf8String, domain + "#1"), ExtensionValue(extensions, "2.16.840.1.114334.1.3.2.6"));
        EXPECT_EQ(der::Text(der::kIa5String, "keys." + domain),
                  ExtensionValue(extensions, "2.16.840.1.114334.1.3.2.7"));
    }
}

// Trusts exactly the certificate given as context (the text's signer).
int TrustSigner(void* ctx, TnPkcs7Object*, uint32_t, const unsigned char* der, uint32_t length, const TarnP7VerifyArgs*,
                int* outTrusted)
{
    *outTrusted = *static_cast<Bytes*>(ctx) == Bytes(der, der + length);
    // The return value is a status and the decision goes through outTrusted, so a certificate that
    // differs is also answered with 0, leaving the verification to report it.
    return 0;
}

// The toolkit's own signed-data reader takes the signed block as the parameter download does:
// one final read asked for the size, then again with the rest of the input.
TEST_F(LocalDistrict, TheToolkitsSignedDataReaderTakesTheParameterBlock)
{
    // Both variants can be read through to their content; the difference shows in the verdict
    // alone. That is why the reads are asserted to succeed for the bad signature too.
    for (const char* variant : {"good", "bad-signature"}) {
        SCOPED_TRACE(variant);
        ParamsText t = SplitParams(
            Fetch(*server_, {"GET", std::string("https://params.alpha.test/params/alpha.test.pem?variant=") + variant})
                .body);
        // OpenSSL's verdict is the yardstick: the toolkit must agree on validity, and on the
        // content when the signature holds.
        std::optional<Bytes> expected = VerifyParams(t, server_->Now());
        kt::Env env;
        TnDerCoder coders[] = {TnDerCoderSHA1, TnDerCoderDSAPublicKey, TnDerCoderDSAwSHA1};
        TnPkcs7ReadInfo info{coders, 3, nullptr, 0, env.mp()};
        TnPkcs7Object* reader = nullptr;
        ASSERT_EQ(0, TnCreatePkcs7Object(env.lib(), TnPkcs7ImplReadSignedData, &info, &reader));
        ASSERT_EQ(0, TnPkcs7ReadInit(reader));
        uint32_t consumed = 0, length = 0;
        // With no output buffer the call fails with the too-small error but has already taken
        // input: `consumed` says how much, and `length` how large the content is. The second call
        // must therefore start at `consumed`; passing the block from its beginning would feed
        // those bytes twice.
        ASSERT_EQ(TN_ERROR_BUFFER_TOO_SMALL, TnPkcs7ReadFinal(reader, t.p7.data(), static_cast<uint32_t>(t.p7.size()),
                                                              &consumed, nullptr, 0, &length));
        Bytes content(length);
        uint32_t more = 0;
        ASSERT_EQ(0, TnPkcs7ReadFinal(reader, t.p7.data() + consumed, static_cast<uint32_t>(t.p7.size() - consumed),
                                      &more, content.data(), length, &length));
        content.resize(length);
        // The second certificate of the text is the signer's. The reader gets a pointer to this
        // local, so it has to live until TnPkcs7VerifyAll has called TrustSigner.
        Bytes signer = CertDer(t.certs[1].get());
        ASSERT_EQ(0, TarnP7SetChainCheck(reader, TrustSigner, &signer));
        // Starts at a value that is neither verdict, so an output left unwritten cannot pass for a
        // result.
        int verified = -1;
        EXPECT_EQ(0, TnPkcs7VerifyAll(reader, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &verified));
        EXPECT_EQ(expected.has_value() ? 1 : 0, verified);
        if (expected) {
            EXPECT_EQ(*expected, content);
        }
        TnDestroyPkcs7Object(&reader);
    }
}

TEST_F(LocalDistrict, BrokenParameterVariantsFailVerification)
{
    const time_t now = server_->Now();
    // The signer is checked next to the verdict because the two are independent. The wrong-signer
    // text verifies under the district authority, and its signer's name is what gives it away.
    struct Case {
        const char* variant;
        bool verifies;
        const char* signer;
    };
    for (const Case& c :
         {Case{"bad-signature", false, "alpha.test#1:P"}, Case{"wrong-signer", true, "wrong-signer.invalid#1:P"},
          Case{"expired", false, "alpha.test#1:P"}, Case{"unknown-ca", false, "alpha.test#1:P"}}) {
        SCOPED_TRACE(c.variant);
        Reply r = Fetch(*server_,
                        {"GET", std::string("https://params.alpha.test/params/alpha.test.pem?variant=") + c.variant});
        ASSERT_EQ(200, r.status);
        ParamsText t = SplitParams(r.body);
        EXPECT_EQ(c.verifies, VerifyParams(t, now).has_value());
        EXPECT_EQ(c.signer, SignerName(t));
    }
    // Texts broken in their blocks, and good ones with other line ends.
    struct Shape {
        // The certificate count separates texts whose blocks are gone from those that merely look
        // different. With a count of 0, VerifyParams has no authority to verify against and
        // returns nullopt.
        const char* variant;
        bool verifies;
        size_t certs;
        const char* firstLineEnd;
    };
    for (const Shape& c :
         {Shape{"truncated", false, 0, "\n"}, Shape{"missing-certs", false, 0, "\n"},
          Shape{"extra-block", true, 3, "\n"}, Shape{"crlf", true, 2, "\r\n"}, Shape{"mixed-lines", true, 2, "\r\n"}}) {
        SCOPED_TRACE(c.variant);
        Reply r = Fetch(*server_,
                        {"GET", std::string("https://params.alpha.test/params/alpha.test.pem?variant=") + c.variant});
        ParamsText t = SplitParams(r.body);
        EXPECT_EQ(c.certs, t.certs.size());
        EXPECT_EQ(c.verifies, VerifyParams(t, now).has_value());
        // "-----BEGIN PKCS7-----" is 10 dashes, two words of 5 and a space, so 21 characters. With
        // a line end of "\r\n" the first 23 characters are compared.
        EXPECT_EQ(std::string("-----BEGIN PKCS7-----") + c.firstLineEnd, r.body.substr(0, 21 + strlen(c.firstLineEnd)));
    }
    const std::string mixed =
        Fetch(*server_, {"GET", "https://params.alpha.test/params/alpha.test.pem?variant=mixed-lines"}).body;
    // Together with the first line end checked above, a single carriage return means that line one
    // ends in CR LF and the rest in plain LF.
    EXPECT_EQ(1u, std::count(mixed.begin(), mixed.end(), '\r'));
    const std::string crlf =
        Fetch(*server_, {"GET", "https://params.alpha.test/params/alpha.test.pem?variant=crlf"}).body;
    // Equal counts of both characters show that the CR LF style runs through the whole text and
    // not just its first line.
    EXPECT_EQ(std::count(crlf.begin(), crlf.end(), '\n'), std::count(crlf.begin(), crlf.end(), '\r'));
    EXPECT_EQ(0u, Fetch(*server_, {"GET", "https://params.alpha.test/params/alpha.test.pem?variant=garbage"})
                      .body.find("this is not"));

    // The district's setting serves a variant to clients that ask nothing special.
    server_->UpdateDistrict(alpha(), [](DistrictSettings& s) { s.paramsVariant = ParamsVariant::kBadSignature; });
    Reply r = Fetch(*server_, {"GET", "https://params.alpha.test/params/alpha.test.pem"});
    EXPECT_FALSE(VerifyParams(SplitParams(r.body), now).has_value());
    // "%232" asks for "#2", a serial this district does not have. The next request asks alpha's
    // host for beta's text: the district exists on this server, but not under that host name.
    EXPECT_EQ(404, Fetch(*server_, {"GET", "https://params.alpha.test/params/alpha.test%232.pem"}).status);
    EXPECT_EQ(404, Fetch(*server_, {"GET", "https://params.alpha.test/params/beta.ietf.pem"}).status);
}

// The whole road: 201 with a location, the browser signs in and gets a token, the token gets a
// private key that decrypts what was encrypted to the identity, and a certificate that chains to
// the district authority.
TEST_F(LocalDistrict, BrowserConversationThenKeyAndCertificate)
{
    // The same identity bytes go through the whole test, since the sign-in address, the token, the
    // certificate and the private key are each tied to them.
    const Bytes identity = IdentityOf("alice@alpha.test");
    Reply first = Enroll(identity);
    ASSERT_EQ(200, first.status);
    EXPECT_EQ("201", Attr(first.body, "code"));
    const std::string location = Attr(first.body, "url");
    ASSERT_EQ(0u, location.find("https://keys.alpha.test/v1/auth?id="));

    // The order matters: no credentials, then a wrong password, then the right one at the same
    // address. The last shows that failed attempts do not use up the location.
    EXPECT_EQ(401, Fetch(*server_, {"GET", location}).status);
    Call wrong{"GET", location};
    wrong.basic = "alice@alpha.test:guess";
    EXPECT_EQ(401, Fetch(*server_, wrong).status);
    Call browser{"GET", location};
    browser.basic = "alice@alpha.test:alice's secret";
    Reply page = Fetch(*server_, browser);
    ASSERT_EQ(200, page.status);
    EXPECT_EQ("application/x-kr-authtoken", page.contentType);
    EXPECT_EQ("101", Attr(page.body, "code"));
    EXPECT_EQ(identity, ElementBytes(page.body, "id"));
    std::optional<std::string> token = Element(page.body, "authToken");
    ASSERT_TRUE(token.has_value());
    // The sign-in form posts the same.
    Call form{"POST", "https://keys.alpha.test/v1/auth",
              "id=" + location.substr(location.find('=') + 1) + "&user=alice%40alpha.test&password=alice's%20secret"};
    // The form carries the id copied from the location, everything after its first '=', along with
    // the user and password that the GET request sent as basic authentication.
    EXPECT_EQ("101", Attr(Fetch(*server_, form).body, "code"));

    // The key is made on the district's own DSA parameters, as the request is signed with it and
    // its public half ends up in the certificate.
    PkeyPtr dsa = GenerateDsaKey(alpha().dsaParams());
    // An unusable token stands before the good one, so a 100 shows that the server goes on to the
    // next token when one means nothing to it.
    Reply keys = Enroll(identity, {"stale:token", *token}, MakeRequest(dsa.get(), "alice@alpha.test", identity));
    ASSERT_EQ(200, keys.status);
    ASSERT_EQ("100", Attr(keys.body, "code")) << keys.body;
    EXPECT_EQ(identity, ElementBytes(keys.body, "id"));

    // The certificate: the request's subject and key, the identity extension, the authority's chain.
    std::optional<Bytes> certDer = ElementBytes(keys.body, "cert");
    ASSERT_TRUE(certDer.has_value());
    const unsigned char* p = certDer->data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certDer->size())));
    ASSERT_NE(nullptr, cert);
    int chainError = 0;
    // Checked at the server's time, the clock the server also works with. The error text is
    // printed on failure because "does not chain" alone would not tell an expired certificate from
    // an unknown issuer.
    EXPECT_TRUE(Chains(cert.get(), alpha().authorityCert(), server_->Now(), &chainError))
        << X509_verify_cert_error_string(chainError);
    EXPECT_EQ(1, EVP_PKEY_eq(X509_get0_pubkey(cert.get()), dsa.get()));
    EXPECT_EQ(NID_dsaWithSHA1, X509_get_signature_nid(cert.get()));
    ASN1_OBJECT* oid = OBJ_txt2obj(kIdentityExtensionOid, 1);
    // The lookup returns -1 when the extension is missing, hence the test for 0 or more before its
    // position is used.
    const int at = X509_get_ext_by_OBJ(cert.get(), oid, -1);
    ASN1_OBJECT_free(oid);
    ASSERT_GE(at, 0);
    X509_EXTENSION* ext = X509_get_ext(cert.get(), at);
    EXPECT_EQ(1, X509_EXTENSION_get_critical(ext));
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    // The value is compared as complete DER, exactly as MakeRequest put it into the request: a
    // PrintableString around the Base64 text, not the raw identity.
    EXPECT_EQ(der::Text(der::kPrintableString, Base64Encode(identity)),
              Bytes(ASN1_STRING_get0_data(value), ASN1_STRING_get0_data(value) + ASN1_STRING_length(value)));
    EXPECT_NE(0u, X509_get_key_usage(cert.get()) & KU_DIGITAL_SIGNATURE);

    // The private key: { 2, { one-coordinate format, compressed point }, identity }.
    std::optional<Bytes> keyDer = ElementBytes(keys.body, "privateKey");
    ASSERT_TRUE(keyDer.has_value());
    der::Element outer, version, data, pub, format, point;
    const unsigned char* pos = keyDer->data();
    ASSERT_TRUE(der::Read(pos, keyDer->data() + keyDer->size(), &outer));
    der::Reader r(outer);
    ASSERT_TRUE(r.Expect(der::kInteger, &version));
    ASSERT_TRUE(r.Expect(der::kSequence, &data));
    ASSERT_TRUE(r.Expect(der::kSequence, &pub));
    // The identity is itself a DER sequence and sits in the key unwrapped, so its whole encoding,
    // header included, is compared.
    EXPECT_EQ(identity, pub.whole());
    der::Reader d(data);
    ASSERT_TRUE(d.Expect(der::kOid, &format));
    EXPECT_EQ(der::Oid("2.16.840.1.114334.1.2.1.1"), format.whole());
    ASSERT_TRUE(d.Expect(der::kOctetString, &point));

    // The toolkit encrypts to the identity with the district's public parameters and decrypts
    // with the issued key.
    kt::Env env;
    const kt::BfParams& set = alpha().bf();
    // Copies held in named variables, because the toolkit's item records carry just a pointer and
    // a length. These buffers, and `id` and `pointBytes` below, have to outlive the calls that
    // read through them.
    Bytes pp = kt::FromHex(set.p), q = kt::FromHex(set.q), P = kt::FromHex(set.P), Ppub = kt::FromHex(set.Ppub);
    auto item = [](Bytes& b) { return TnItem{b.data(), static_cast<uint32_t>(b.size())}; };
    // A point given by one coordinate: the second item is empty, and the toolkit works out the
    // other from the curve.
    auto compressed = [&item](Bytes& b) { return TnIBEPoint{0, item(b), {nullptr, 0}}; };
    TnBFType1IBEParamsInfo record{item(pp), item(q), compressed(P), compressed(Ppub)};
    TnParameterObject* params = nullptr;
    ASSERT_EQ(0, TnCreateParameterObject(env.lib(), TnParameterImplMpCtx, env.mp(), &params));
    ASSERT_EQ(0, TnSetParameterParam(params, TnParameterParamBFType1IBEParams, &record));
    // The test kit's fixed source makes the encryption repeatable from run to run. It is set on
    // the library context and also passed to the encrypt and decrypt calls.
    TnRandomObject* random = kt::MakeFixedRandom(env.lib(), 18);
    ASSERT_EQ(0, TnSetLibCtxParam(env.lib(), TnLibCtxParamRandomObj, random));
    // A copy is needed because `item` takes a modifiable buffer and the identity is const.
    Bytes id = identity, pointBytes = point.bytes();
    TnKeyObject *pubKey = nullptr, *priKey = nullptr;
    TnAlgorithmObject* alg = nullptr;
    ASSERT_EQ(0, TnCreateKeyObject(env.lib(), TnKeyImplMpCtx, env.mp(), &pubKey));
    ASSERT_EQ(0, TnCreateKeyObject(env.lib(), TnKeyImplMpCtx, env.mp(), &priKey));
    TnIBEPublicKeyInfo pubInfo{params, item(id)};
    ASSERT_EQ(0, TnSetKeyParam(pubKey, TnKeyParamBFType1IBEPublic, &pubInfo));
    // The issued point is used together with the public parameters and the identity, so decryption
    // succeeds only if the server derived the key for this identity under this district.
    TnBFType1IBEPrivateKeyInfo priInfo{params, item(id), compressed(pointBytes)};
    ASSERT_EQ(0, TnSetKeyParam(priKey, TnKeyParamBFType1IBEPrivate, &priInfo));
    ASSERT_EQ(0, TnCreateAlgorithmObject(env.lib(), TnAlgorithmImplBFType1IBE, nullptr, &alg));
    const Bytes message = ToBytes("content key 0123");
    // The first final call asks for the size with no buffer and takes nothing from the message, so
    // the second passes it whole and without a new init. This differs from the PKCS#7 reader,
    // where the second call continues after the consumed part.
    ASSERT_EQ(0, TnEncryptInit(alg, pubKey));
    uint32_t length = 0;
    ASSERT_EQ(TN_ERROR_BUFFER_TOO_SMALL,
              TnEncryptFinal(alg, random, message.data(), message.size(), nullptr, 0, &length));
    Bytes cipher(length);
    ASSERT_EQ(0, TnEncryptFinal(alg, random, message.data(), message.size(), cipher.data(), length, &length));
    ASSERT_EQ(0, TnDecryptInit(alg, priKey));
    // Sized like the ciphertext as an upper bound, then cut to the reported length before the
    // comparison, so padding bytes left in the buffer do not count.
    Bytes plain(cipher.size());
    ASSERT_EQ(0, TnDecryptFinal(alg, random, cipher.data(), length, plain.data(), plain.size(), &length));
    plain.resize(length);
    EXPECT_EQ(message, plain);
    TnDestroyAlgorithmObject(&alg);
    TnDestroyKeyObject(&pubKey);
    TnDestroyKeyObject(&priKey);
    TnDestroyParameterObject(&params);
    TnDestroyRandomObject(&random);
}

// Three outcomes are told apart: 100 when a token is good for the requested address, 304 when a
// delegated token for that address is out of date or wrongly signed, and 201 when no token applies
// and the user can still sign in.
TEST_F(LocalDistrict, TokensDecideBetweenKeysAnotherSignInAndRefusal)
{
    const Bytes identity = IdentityOf("alice@alpha.test");
    const time_t now = server_->Now();
    const std::string qualified = "alpha.test#1";
    auto code = [&](std::vector<std::string> tokens) { return Attr(Enroll(identity, std::move(tokens)).body, "code"); };
    EXPECT_EQ("100", code({MakeDelegatedToken(ToBytes("delegated secret"), "alice@alpha.test", qualified, now)}));
    EXPECT_EQ("304",
              code({MakeDelegatedToken(ToBytes("delegated secret"), "alice@alpha.test", qualified, now - 3600)}));
    EXPECT_EQ("304", code({MakeDelegatedToken(ToBytes("not the secret"), "alice@alpha.test", qualified, now)}));
    // Tokens of other users in the district are ignored, not refused.
    EXPECT_EQ("201", code({MakeDelegatedToken(ToBytes("delegated secret"), "bob@alpha.test", qualified, now)}));

    // The sign-in address comes from a request without tokens. Its id carries alice's identity,
    // which the last check of the test depends on.
    Call browser{"GET", Attr(Enroll(identity).body, "url")};
    browser.basic = "alice@alpha.test:alice's secret";
    const std::string session = *Element(Fetch(*server_, browser).body, "authToken");
    EXPECT_EQ("100", code({session}));
    // An expired session sends the user to sign in again.
    server_->SetClockOffset(31L * 86400);
    EXPECT_EQ("201", code({session}));
    server_->SetClockOffset(0);
    // Only the address the request names can sign in.
    server_->UpdateDistrict(alpha(), [](DistrictSettings& s) {
        // Bob gets a correct password, so the 401 below cannot be blamed on bad credentials: it
        // comes from the address in the location, which is alice's.
        s.users["bob@alpha.test"] = HashPassword("bob's", kTestPasswordIterations);
    });
    browser.basic = "bob@alpha.test:bob's";
    EXPECT_EQ(401, Fetch(*server_, browser).status);
}

// Every answer the client maps, chosen per user or for the whole district.
TEST_F(LocalDistrict, EachResultCodeCanBeProvoked)
{
    // Carol is not among the district's users. With a forced answer in place the reply comes from
    // the setting and needs no sign-in.
    const Bytes identity = IdentityOf("carol@alpha.test");
    // A null code marks an answer made at HTTP level, for which there is no XML to look into.
    // `parts` lists elements that must be present in the body.
    struct Case {
        const char* answer;
        long http;
        const char* code;
        std::vector<const char*> parts;
    };
    const std::vector<Case> cases = {
        {"0", 200, "0", {"privateKey", "id"}},
        {"100", 200, "100", {"privateKey", "id"}},
        {"101", 200, "101", {"authToken", "id"}},
        {"201", 200, "201", {"location"}},
        {"300", 200, "300", {}},
        {"301", 200, "301", {}},
        {"302", 200, "302", {}},
        {"303", 200, "303", {}},
        {"304", 200, "304", {}},
        {"3", 200, "3", {}},
        {"-10001", 200, "-10001", {}},
        {"-10002", 200, "-10002", {}},
        {"http:401", 401, nullptr, {}},
        {"http:500", 500, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        server_->UpdateDistrict(
            alpha(), [&c](DistrictSettings& s) { s.userAnswers["carol@alpha.test"] = *ParseAnswer(c.answer); });
        Reply r = Enroll(identity);
        EXPECT_EQ(c.http, r.status);
        if (!c.code) continue;
        EXPECT_EQ(c.code, Attr(r.body, "code"));
        // The pattern leaves out the closing '>', so elements that carry attributes, such as the
        // location with its url, are found too.
        for (const char* part : c.parts) EXPECT_NE(std::string::npos, r.body.find(std::string("<kr:") + part)) << part;
    }
    // Malformed answers for the client's error paths.
    struct Bad {
        const char* answer;
        // A check on the body text, so that each broken answer is tested for its own defect and
        // not just for being different from a good one.
        std::function<bool(const std::string&)> shape;
    };
    const std::vector<Bad> broken = {
        {"broken:truncated", [](const std::string& b) { return b.find("</kr:response>") == std::string::npos; }},
        {"broken:no-location",
         [](const std::string& b) { return Attr(b, "code") == "201" && b.find("kr:location") == std::string::npos; }},
        {"broken:no-key",
         [](const std::string& b) { return Attr(b, "code") == "100" && !Element(b, "privateKey").has_value(); }},
        {"broken:no-token",
         [](const std::string& b) { return Attr(b, "code") == "101" && b.find("kr:authToken") == std::string::npos; }},
        {"broken:bad-base64", [](const std::string& b) { return !ElementBytes(b, "privateKey").has_value(); }},
        {"broken:bad-cert",
         [](const std::string& b) {
             // A sequence holding the integer 0: well-formed DER, properly Base64 encoded, but not
             // a certificate. It reaches the client's certificate parser instead of failing in the
             // decoder before it.
             return ElementBytes(b, "cert") == Bytes{0x30, 3, 2, 1, 0};
         }},
        {"broken:huge", [](const std::string& b) { return b.size() > 4 * 1024 * 1024; }},
        {"broken:code-garbage", [](const std::string& b) { return Attr(b, "code") == "1a0"; }},
        {"broken:not-xml", [](const std::string& b) { return b.find('<') == std::string::npos && !b.empty(); }},
        {"broken:empty", [](const std::string& b) { return b.empty(); }},
    };
    for (const Bad& c : broken) {
        server_->UpdateDistrict(
            alpha(), [&c](DistrictSettings& s) { s.userAnswers["carol@alpha.test"] = *ParseAnswer(c.answer); });
        Reply r = Enroll(identity);
        // The broken answers keep status 200, so a client meets the damage while reading the body
        // and not in its HTTP layer.
        EXPECT_EQ(200, r.status) << c.answer;
        // The failure message is cut to 300 characters, as one of these bodies is larger than 4
        // MiB.
        EXPECT_TRUE(c.shape(r.body)) << c.answer << ": " << r.body.substr(0, 300);
    }
    // An unknown name is refused by the parser. The other calls dereference its result directly,
    // so the names in the tables have to be ones it knows.
    EXPECT_FALSE(ParseAnswer("broken:unknown").has_value());

    // Other users of the district are not affected; a district-wide answer applies to all.
    EXPECT_EQ("201", Attr(Enroll(IdentityOf("dave@alpha.test")).body, "code"));
    // Dave had no setting of his own and was asked to sign in a moment ago, so the change to 302
    // comes from the district-wide answer.
    server_->UpdateDistrict(alpha(), [](DistrictSettings& s) { s.answer = *ParseAnswer("302"); });
    EXPECT_EQ("302", Attr(Enroll(IdentityOf("dave@alpha.test")).body, "code"));
}

// Bad requests get the protocol's error answers and never stop the server.
TEST_F(LocalDistrict, BadRequestsGetErrorAnswers)
{
    const Bytes identity = IdentityOf("alice@alpha.test");
    const std::string good = FormBody(BuildKeyRequestXml(KeyRequest{"v", {}, {}, identity, {}}));
    // Sends the body as given, unlike Enroll, so a test can post text that is not a proper key
    // request.
    auto post = [&](const std::string& body, const std::string& host = "keys.alpha.test") {
        return Fetch(*server_, {"POST", "https://" + host + "/v1/enroll", body});
    };
    struct Case {
        const char* what;
        std::string body;
        const char* code;
    };
    Bytes badTime = EncodeIdentity(2, "alpha.test", 1, "alice@alpha.test", server_->Now());
    badTime[badTime.size() - 25] = '9';  // the key period's hour
    // The codes follow how far a request gets: 300 when it cannot be read, 301 when the identity
    // is malformed, 302 when its district or serial is not served by this host. In the garbage
    // row, substr(8, 40) skips the eight characters of "request=" and keeps 40 of the Base64 text.
    const std::vector<Case> cases = {
        {"empty body", "", "300"},
        {"Base64 with garbage", "request=" + good.substr(8, 40) + "!!", "300"},
        {"not XML", FormBody("<kr:request><kr:body>"), "300"},
        {"malformed identity", FormBody(BuildKeyRequestXml(KeyRequest{"v", {}, {}, Bytes{0x30, 0x00}, {}})), "301"},
        {"not a key-period start", FormBody(BuildKeyRequestXml(KeyRequest{"v", {}, {}, badTime, {}})), "301"},
        {"capitals in the address",
         FormBody(BuildKeyRequestXml(KeyRequest{"v", {}, {}, IdentityOf("Alice@alpha.test"), {}})), "301"},
        {"unknown district",
         FormBody(BuildKeyRequestXml(KeyRequest{"v", {}, {}, IdentityOf("a@nowhere.test", "nowhere.test"), {}})),
         "302"},
        {"old serial",
         FormBody(BuildKeyRequestXml(KeyRequest{"v", {}, {}, IdentityOf("a@alpha.test", "alpha.test", 2, 7), {}})),
         "302"},
        {"another district's identity",
         FormBody(BuildKeyRequestXml(KeyRequest{"v", {}, {}, IdentityOf("a@beta.ietf", "beta.ietf"), {}})), "302"},
    };
    for (const Case& c : cases) {
        Reply r = post(c.body);
        EXPECT_EQ(200, r.status) << c.what;
        EXPECT_EQ(c.code, Attr(r.body, "code")) << c.what;
    }
    // Certificate requests that do not match the identity, or are not signed as the client signs.
    server_->UpdateDistrict(alpha(), [](DistrictSettings& s) { s.openAuth = true; });
    // With openAuth switched on above, a request without a token is granted a key. A 303 in the
    // loop can then come from the certificate request alone, and the matching request after the
    // loop gets its 100.
    PkeyPtr dsa = GenerateDsaKey(alpha().dsaParams());
    PkeyPtr ec(EVP_EC_gen("P-256"));
    // Same district and time but another address, so the extension is well formed and fails on its
    // content.
    const Bytes other = IdentityOf("bob@alpha.test");
    for (const auto& [what, request] : std::vector<std::pair<const char*, Bytes>>{
             {"another common name", MakeRequest(dsa.get(), "bob@alpha.test", identity)},
             {"another identity", MakeRequest(dsa.get(), "alice@alpha.test", other)},
             {"extension not critical", MakeRequest(dsa.get(), "alice@alpha.test", identity, false)},
             {"not DSA", MakeRequest(ec.get(), "alice@alpha.test", identity)},
             {"not PKCS#10", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}}})
        EXPECT_EQ("303", Attr(Enroll(identity, {}, request).body, "code")) << what;
    EXPECT_EQ("100", Attr(Enroll(identity, {}, MakeRequest(dsa.get(), "alice@alpha.test", identity)).body, "code"));
    // SetUp does not restore this setting. Left on, the final check here would get a key instead
    // of 201, and so would later tests that expect to be sent to sign in.
    server_->UpdateDistrict(alpha(), [](DistrictSettings& s) { s.openAuth = false; });

    // HTTP-level refusals.
    EXPECT_EQ(405, Fetch(*server_, {"GET", "https://keys.alpha.test/v1/enroll"}).status);
    EXPECT_EQ(404, Fetch(*server_, {"GET", "https://keys.alpha.test/params/alpha.test.pem"}).status);
    // One byte over the limit in the filler alone, so the body is too large whichever way the
    // "request=" in front is counted.
    EXPECT_EQ(413, post("request=" + std::string(kMaxBodySize + 1, 'A')).status);
    EXPECT_EQ(400, Fetch(*server_, {"GET", "https://keys.alpha.test/v1/auth?id=%%%"}).status);
    EXPECT_EQ(400, Fetch(*server_, {"GET", "https://keys.alpha.test/v1/auth?id=AAAA"}).status);
    // The server still answers.
    EXPECT_EQ("201", Attr(post(good).body, "code"));
}

// beta.ietf is open, so no token is needed. The keyType attribute makes the reply carry a
// symmetricKey element in place of privateKey.
TEST_F(LocalDistrict, SymmetricKeysAndPolicy)
{
    KeyRequest r;
    r.identity = IdentityOf("erin@beta.ietf", "beta.ietf", 4);
    r.attributes = {{"keyType", "symmetric"}};
    Reply reply = Enroll("keys.beta.ietf", r);
    ASSERT_EQ("100", Attr(reply.body, "code")) << reply.body;
    std::optional<Bytes> sym = ElementBytes(reply.body, "symmetricKey");
    ASSERT_TRUE(sym.has_value());
    // { { 2.16.840.1.114334.1.2.6.1, key }, identity }, the same key every time.
    der::Element outer, format, id;
    const unsigned char* pos = sym->data();
    ASSERT_TRUE(der::Read(pos, sym->data() + sym->size(), &outer));
    der::Reader rd(outer);
    ASSERT_TRUE(rd.Expect(der::kSequence, &format));
    ASSERT_TRUE(rd.Expect(der::kSequence, &id));
    EXPECT_EQ(r.identity, id.whole());
    // The request is sent twice and the keys compared, because a client that asks again later must
    // be able to open what was protected with the earlier answer.
    EXPECT_EQ(sym, ElementBytes(Enroll("keys.beta.ietf", r).body, "symmetricKey"));
    EXPECT_EQ(std::nullopt, Element(reply.body, "privateKey"));

    for (const char* method : {"POST", "GET"}) {
        Reply policy = Fetch(*server_, {method, "https://keys.beta.ietf/v1/policy"});
        EXPECT_EQ(200, policy.status);
        EXPECT_EQ(0u, policy.body.find("<clientPolicy version=\"2\">"));
        EXPECT_NE(std::string::npos, policy.body.find("<localDomains>beta.ietf</localDomains>"));
    }
    server_->UpdateDistrict(beta(), [](DistrictSettings& s) { s.policy = "<clientPolicy version=\"1\"/>"; });
    EXPECT_EQ("<clientPolicy version=\"1\"/>", Fetch(*server_, {"POST", "https://params.beta.ietf/v1/policy"}).body);
    // An empty policy makes the district serve its built-in one again. SetUp does not reset the
    // policy, so the test does it here.
    server_->UpdateDistrict(beta(), [](DistrictSettings& s) { s.policy.clear(); });
}

// The change is made over HTTPS with the control token, as a separate process would make it. The
// body "%3CclientPolicy%2F%3E" decodes to "<clientPolicy/>".
TEST_F(LocalDistrict, PolicyChosenFromOutside)
{
    Call control{"POST", "https://keys.beta.ietf/v1/control", "policy=%3CclientPolicy%2F%3E"};
    control.headers = {"Authorization: Bearer " + server_->controlToken()};
    ASSERT_EQ(200, Fetch(*server_, control).status);
    EXPECT_EQ("<clientPolicy/>", Fetch(*server_, {"GET", "https://keys.beta.ietf/v1/policy"}).body);
    const struct {
        const char* answer;
        int status;
        const char* body;
    } cases[] = {
        {"http:404", 404, "policy withheld\n"},
        {"broken:empty", 200, ""},
        {"broken:not-xml", 200, "this is not a policy\n"},
        {"none", 200, "<clientPolicy/>"},
    };
    // A forced policy answer hides the stored policy without replacing it: the last row sets
    // "none" and gets the stored "<clientPolicy/>" back. Settings go to the keys host and are read
    // from the params host, so both names serve the same district.
    for (const auto& c : cases) {
        control.body = std::string("policyAnswer=") + c.answer;
        ASSERT_EQ(200, Fetch(*server_, control).status) << c.answer;
        Reply policy = Fetch(*server_, {"GET", "https://params.beta.ietf/v1/policy"});
        EXPECT_EQ(c.status, policy.status) << c.answer;
        EXPECT_EQ(c.body, policy.body) << c.answer;
    }
    // Both values are accepted as answers to key requests, but not for the policy, where they have
    // no meaning, so the endpoint returns 400.
    for (const char* bad : {"policyAnswer=100", "policyAnswer=broken:huge"}) {
        control.body = bad;
        EXPECT_EQ(400, Fetch(*server_, control).status) << bad;
    }
    control.body = "policy=";
    ASSERT_EQ(200, Fetch(*server_, control).status);
    EXPECT_EQ(0u, Fetch(*server_, {"GET", "https://keys.beta.ietf/v1/policy"}).body.find("<clientPolicy version="));
}

// Distinct users, with identity version 2 for odd numbers and 4 for even ones, so both kinds are
// being served at the same time.
TEST_F(LocalDistrict, FiftyConcurrentKeyRequestsAreAllAnswered)
{
    constexpr int kClients = 50;
    std::vector<Bytes> identities;
    for (int i = 0; i < kClients; ++i)
        identities.push_back(IdentityOf("user" + std::to_string(i) + "@beta.ietf", "beta.ietf", i % 2 ? 2 : 4));
    // Sized before the threads start, so each writes to its own slot and nothing moves in memory.
    // The index is captured by value since the loop goes on changing i. Checks wait until after
    // the joins, in the main thread.
    std::vector<std::string> answers(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] { answers[i] = Enroll(identities[i], {}, {}, "keys.beta.ietf").body; });
    for (auto& t : threads) t.join();
    // Each identity must have its own key. Two requests mixed up on the server would show as a
    // repeated key and a set smaller than 50, or as the wrong id in an answer.
    std::set<std::string> keys;
    for (int i = 0; i < kClients; ++i) {
        ASSERT_EQ("100", Attr(answers[i], "code")) << i;
        EXPECT_EQ(identities[i], ElementBytes(answers[i], "id"));
        keys.insert(Element(answers[i], "privateKey").value_or(""));
    }
    EXPECT_EQ(static_cast<size_t>(kClients), keys.size());
}

// The first two calls are refused for a missing and a wrong token, the same call then succeeds
// with the right one, and frank's 304 proves that the setting took effect.
TEST_F(LocalDistrict, ControlEndpointNeedsItsToken)
{
    Call call{"POST", "https://keys.alpha.test/v1/control", "answer=304&user=frank%40alpha.test"};
    EXPECT_EQ(401, Fetch(*server_, call).status);
    call.headers = {"Authorization: Bearer wrong"};
    EXPECT_EQ(401, Fetch(*server_, call).status);
    call.headers = {"Authorization: Bearer " + server_->controlToken()};
    EXPECT_EQ(200, Fetch(*server_, call).status);
    EXPECT_EQ("304", Attr(Enroll(IdentityOf("frank@alpha.test")).body, "code"));
    call.body = "answer=bogus";
    EXPECT_EQ(400, Fetch(*server_, call).status);
    // A delegated secret added from outside lets its tokens in.
    call.body = "delegatedSecret=0102030405&pattern=*%40alpha.test";
    // The secret is passed as hexadecimal: "0102030405" is the five bytes 1 to 5 with which the
    // token below is signed. Henry has no password here, so his key rests on that token alone.
    EXPECT_EQ(200, Fetch(*server_, call).status);
    const Bytes identity = IdentityOf("henry@alpha.test");
    EXPECT_EQ("100", Attr(Enroll(identity, {MakeDelegatedToken(Bytes{1, 2, 3, 4, 5}, "henry@alpha.test", "alpha.test#1",
                                                               server_->Now())})
                              .body,
                          "code"));
}

// The request goes straight into Handle, because a host the server does not know has no route in
// the map that ConnectTo gives to curl. 421 is HTTP's status for a request sent to the wrong
// server.
TEST_F(LocalDistrict, UnknownHostsAreNotServed)
{
    Server& s = *server_;
    HttpRequest r;
    r.method = "GET";
    r.host = "keys.elsewhere.test";
    r.path = "/v1/policy";
    EXPECT_EQ(421, s.Handle(r).status);
}

// The state folder keeps districts, authorities and the session key across a restart.
TEST_F(LocalDistrict, RestartKeepsTheDistricts)
{
    const Bytes identity = IdentityOf("alice@alpha.test");
    Call browser{"GET", Attr(Enroll(identity).body, "url")};
    browser.basic = "alice@alpha.test:alice's secret";
    const std::string session = *Element(Fetch(*server_, browser).body, "authToken");
    // Copied as bytes, since the certificate belongs to the district object and disappears with
    // the server.
    const Bytes authority = CertDer(alpha().authorityCert());
    const std::string caPem = *ReadFile(server_->caFile());
    // The old server must be gone before the new one opens the same folder. The pointer is cleared
    // so that, if the start fails, the suite's teardown does not delete it twice.
    delete server_;
    server_ = nullptr;
    Start();
    EXPECT_EQ(authority, CertDer(alpha().authorityCert()));
    EXPECT_EQ(caPem, *ReadFile(server_->caFile()));
    // The token was issued by the previous server object, so its acceptance shows that the key
    // behind session tokens was read back from the folder.
    EXPECT_EQ("100", Attr(Enroll(identity, {session}).body, "code"));
    // The mask keeps just the nine permission bits, so the comparison means exactly 0700 here and
    // 0600 for the file below.
    EXPECT_EQ(std::filesystem::perms::owner_all,
              std::filesystem::status(*state_ / "districts").permissions() & std::filesystem::perms::all);
    // Passwords are kept as salted hashes only.
    const std::string conf = *ReadFile(*state_ / "districts" / "alpha.test" / "district.conf");
    EXPECT_EQ(std::string::npos, conf.find("alice's secret"));
    EXPECT_NE(std::string::npos, conf.find("user alice@alpha.test pbkdf2-sha256$"));
    EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
              std::filesystem::status(*state_ / "districts" / "alpha.test" / "district.conf").permissions() &
                  std::filesystem::perms::all);
}

// The program kr-district in a folder of its own: started with arguments, asked over HTTPS,
// stopped with SIGTERM.
class DistrictProgram : public ::testing::Test {
protected:
    // Each test gets its own folder, so state kept by one program run reaches a later run in the
    // same test and no other test.
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kr-district-prog-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        dir_ = tmpl;
        // The test executables sit at the top of the build tree, the program in its folder.
        const char* given = std::getenv("KR_DISTRICT_PROGRAM");
        // An explicit path from the environment wins. Otherwise the location is worked out from
        // the running test executable, which makes it independent of the working directory.
        program_ =
            given ? given
                  : (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "testing/district/kr-district")
                        .string();
        // Skipping in SetUp keeps the test body from running, but TearDown still runs and finds
        // pid_ at 0, so it does not try to stop a program.
        if (!std::filesystem::exists(program_)) GTEST_SKIP() << "no kr-district at " << program_;
    }
    void TearDown() override
    {
        // Reached with a live program when a test ended early. A test that stopped it itself left
        // pid_ at 0.
        if (pid_ > 0) Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string State() const { return (dir_ / "state").string(); }

    // Starts `kr-district serve` with the state folder and `args`; waits for the settings it writes.
    void Start(std::vector<std::string> args)
    {
        const std::string envFile = (dir_ / "env").string();
        // The file from an earlier start would satisfy the wait below at once and give the port of
        // a program that is no longer running.
        std::filesystem::remove(envFile);
        // Inserted in front, so program_ becomes argv[0] and the test's own arguments follow. The
        // pointers in argv refer to the strings in `args`, so the vector must be complete before
        // they are taken and unchanged until the spawn.
        args.insert(args.begin(), {program_, "serve", "--state", State(), "--env-file", envFile});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(0, posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, argv.data(), environ));
        std::string env;
        // Polls every 50 ms, 1200 times at most, which allows about a minute for the program to
        // prepare its state and begin listening. If the file stays empty, the assertion below
        // fails.
        for (int i = 0; i < 1200 && env.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            env = ReadFile(envFile).value_or("");
        }
        const size_t at = env.find("=127.0.0.1:");
        ASSERT_NE(std::string::npos, at) << env;
        port_ = env.substr(at + 11, env.find_first_not_of("0123456789", at + 11) - at - 11);
    }
    // Ends the program with SIGTERM: its exit status (-1 when it did not exit by itself).
    int Stop()
    {
        // Needs a started program: with pid_ at 0, kill would signal the test's own process group.
        kill(pid_, SIGTERM);
        int status = 0;
        const pid_t ended = waitpid(pid_, &status, 0);
        // Cleared once the process has been collected, because its number may be given to an
        // unrelated process and TearDown would signal that one.
        pid_ = 0;
        // Death by the signal itself also gives -1, so an expected 0 means that the program caught
        // SIGTERM and ended in its own way.
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // GET https://host/path from the program, trusting only its authority.
    std::string Get(const std::string& host, const std::string& path)
    {
        CURL* curl = curl_easy_init();
        std::string body;
        curl_slist* map = curl_slist_append(nullptr, (host + ":443:127.0.0.1:" + port_).c_str());
        // The program writes its authority certificate under the state folder; the path is fixed,
        // so it stays valid across restarts.
        const std::string ca = State() + "/tls/ca.pem", url = "https://" + host + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, map);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        // A failed connection or certificate check is reported here with the URL. The HTTP status
        // is not looked at: an error page comes back as ordinary text, and the caller's comparison
        // has to catch it.
        EXPECT_EQ(CURLE_OK, curl_easy_perform(curl)) << url;
        curl_slist_free_all(map);
        curl_easy_cleanup(curl);
        return body;
    }

    std::filesystem::path dir_;
    std::string program_;
    pid_t pid_ = 0;
    std::string port_;
};

// Serve, answer, stop on SIGTERM with status 0.
TEST_F(DistrictProgram, ServesAndStopsOnSignal)
{
    Start({"--district", "gamma.test", "--open", "--log"});
    EXPECT_EQ(0u, Get("params.gamma.test", "/params/gamma.test.pem").find("-----BEGIN PKCS7-----"));
    EXPECT_EQ(0, Stop());
}

// The policy served without --policy is one the client takes (it holds a reader page); a district
// kept in the state folder takes the form and policy named when it is started again, and keeps the
// policy when a later start names none.
TEST_F(DistrictProgram, AStartOverKeptStateTakesTheFormAndPolicyNamed)
{
    Start({"--district", "gamma.test"});
    const std::string fresh = Get("keys.gamma.test", "/v1/policy");
    EXPECT_EQ(0u, fresh.find("<clientPolicy")) << fresh;
    // The page is markup inside an XML element, so its '<' arrives escaped as "&lt;".
    EXPECT_NE(std::string::npos, fresh.find("<qlrTemplate>&lt;html")) << fresh;
    EXPECT_EQ(0, Stop());

    const std::string given = "<clientPolicy version=\"2\"><qlrTemplate>given</qlrTemplate></clientPolicy>\n";
    // The stream is a temporary that closes at the end of the statement, so the file is completely
    // written before the program starts.
    std::ofstream(dir_ / "policy.xml") << given;
    // The ":ietf" after the domain selects the form of the parameter text, replacing the one
    // stored at the first start.
    Start({"--district", "gamma.test:ietf", "--policy", (dir_ / "policy.xml").string()});
    EXPECT_EQ(given, Get("keys.gamma.test", "/v1/policy"));
    EXPECT_EQ(0u, Get("params.gamma.test", "/params/gamma.test.pem").find("-----BEGIN IETF DISTRICT PARAMETERS-----"));
    EXPECT_EQ(0, Stop());

    // The form and the policy behave differently when left out: without ":ietf" the text is back
    // in the default form, while the stored policy stays.
    Start({"--district", "gamma.test"});
    EXPECT_EQ(given, Get("keys.gamma.test", "/v1/policy"));
    EXPECT_EQ(0u, Get("params.gamma.test", "/params/gamma.test.pem").find("-----BEGIN PKCS7-----"));
    EXPECT_EQ(0, Stop());
}

// The users named at a start are who may sign in: a user left out of the users file signs in no
// more and their session token ends; a user named again with the same password keeps theirs; a
// password changed through the control endpoint ends the tokens issued before it.
TEST_F(DistrictProgram, TheUsersFileIsWhoMaySignIn)
{
    // The file name stays the same and its content changes between the two starts, so the program
    // must read the users again each time.
    const std::string users = (dir_ / "users").string();
    std::ofstream(users) << "alice@gamma.test:alice's secret\nbob@gamma.test:bob's secret\n";
    Start({"--district", "gamma.test", "--users", users});
    // The port is each start's own.
    auto map = [this] { return "keys.gamma.test:443=127.0.0.1:" + port_; };
    const std::string ca = State() + "/tls/ca.pem";
    auto identity = [](const std::string& address) {
        return EncodeIdentity(2, "gamma.test", 1, address, time(nullptr));
    };
    // Returns the result code alone. The route is built at the call, so after a restart the same
    // lambda reaches the new port.
    auto enroll = [&](const std::string& address, const std::string& token) {
        KeyRequest r;
        r.clientVersion = "ZIVEV/1.0";
        r.identity = identity(address);
        r.tokens = {token};
        return Attr(
            FetchVia(map(), ca, {"POST", "https://keys.gamma.test/v1/enroll", FormBody(BuildKeyRequestXml(r))}).body,
            "code");
    };
    // Builds the sign-in address from the identity directly and skips the 201 step. A refused
    // sign-in gives an empty string, which the checks below compare against.
    auto signIn = [&](const std::string& address, const std::string& password) {
        const Bytes id = identity(address);
        Call browser{"GET", "https://keys.gamma.test/v1/auth?id=" + Base64UrlEncode(id)};
        browser.basic = address + ":" + password;
        Reply page = FetchVia(map(), ca, browser);
        return page.status == 200 ? Element(page.body, "authToken").value_or("") : std::string();
    };
    const std::string aliceToken = signIn("alice@gamma.test", "alice's secret");
    const std::string bobToken = signIn("bob@gamma.test", "bob's secret");
    // Asserted, because an empty token would make the later refusals look right for the wrong
    // reason.
    ASSERT_FALSE(aliceToken.empty());
    ASSERT_FALSE(bobToken.empty());
    EXPECT_EQ("100", enroll("bob@gamma.test", bobToken));
    EXPECT_EQ(0, Stop());

    std::ofstream(users, std::ios::trunc) << "alice@gamma.test:alice's secret\n";
    Start({"--district", "gamma.test", "--users", users});
    // Bob is refused in both ways, by password and by the token from before the restart. Alice's
    // old token still works, so the restart and the rewritten file do not end sessions in
    // themselves.
    EXPECT_EQ("", signIn("bob@gamma.test", "bob's secret"));
    EXPECT_EQ("304", enroll("bob@gamma.test", bobToken));
    EXPECT_EQ("100", enroll("alice@gamma.test", aliceToken));

    const std::string control = ReadFile(State() + "/control.token").value_or("");
    Call change{"POST", "https://keys.gamma.test/v1/control", "user=alice%40gamma.test&password=new%20secret"};
    // Just the first line of the file is used; a line end inside the header value would break the
    // request.
    change.headers = {"Authorization: Bearer " + control.substr(0, control.find('\n'))};
    EXPECT_EQ(200, FetchVia(map(), ca, change).status);
    // After the password change the old token and the old password both stop working, and a fresh
    // sign-in with the new password gives a token that is accepted.
    EXPECT_EQ("304", enroll("alice@gamma.test", aliceToken));
    EXPECT_EQ("", signIn("alice@gamma.test", "alice's secret"));
    EXPECT_EQ("100", enroll("alice@gamma.test", signIn("alice@gamma.test", "new secret")));
    EXPECT_EQ(0, Stop());
}

// --policy with no district named to serve it is refused, not left unused.
TEST_F(DistrictProgram, APolicyWithoutADistrictIsRefused)
{
    std::ofstream(dir_ / "policy.xml") << "<clientPolicy version=\"2\"><qlrTemplate>x</qlrTemplate></clientPolicy>";
    // Start is not used here: it waits for a settings file, and this run is expected to end by
    // itself without serving.
    const std::string out = (dir_ / "out").string();
    std::vector<std::string> args = {program_, "serve", "--state", State(), "--policy", (dir_ / "policy.xml").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 2 of the child is opened on a file, which captures the error message. The test's
    // own output is not affected.
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waits for the program to end without a signal. The pid is a local and pid_ stays 0, so
    // TearDown does not try to stop a process already collected.
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // The status is read only after a normal exit is confirmed, so a crash does not pass for the
    // refusal. The message is checked as well, since another failure could end with the same
    // status.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_NE(std::string::npos,
              ReadFile(out).value_or("").find("--policy serves the districts named with --district"));
}

}  // namespace
}  // namespace krdistrict

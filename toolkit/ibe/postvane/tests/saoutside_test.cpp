// The archive as independent programs see it: Python's zipfile lists and extracts the entries,
// openssl parses every encrypted entry as enveloped data, OpenSSL's EVP opens it with the content
// key our reader recovered, openssl checks the signature of the signed data inside, Python's zlib
// inflates the attachment and xml.etree reads the index's attributes.
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <fstream>

#include "ibe/pkcs7/tests/p7openssl.h"
#include "providers/der/tests/dertestutil.h"
#include "safixture.h"
#include "tn/recipinfo.h"

namespace satest {
namespace {

// The stream is a temporary, so it is flushed and closed when the statement ends, before openssl
// or Python opens the file.
void WriteFile(const std::string& path, const Bytes& data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A file that cannot be opened gives empty bytes, not an error; callers notice through their size
// and content checks.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The content key of the last decryption, as the reader recovered it.
Bytes ContentKey(TnSecureArchiveObject* reader)
{
    TnRecipientInfoList* infos = nullptr;
    // These helpers return values, so they use EXPECT: gtest's ASSERT macros return without a
    // value and compile only in void functions.
    EXPECT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamRecipientInfoList, &infos), 0);
    uint32_t count = 0;
    EXPECT_EQ(TnGetRecipientInfoListCount(infos, &count), 0);
    for (uint32_t i = 0; i < count; ++i) {
        TnRecipientInfoObject* member = nullptr;
        TnItem* key = nullptr;
        // Members that yield no key are passed over, so the recipient's place in the list does not
        // matter. The first key found is copied out.
        if (TnGetRecipientInfoListMember(infos, i, &member) == 0 &&
            TnGetRecipientInfoParam(member, TnRecipientInfoParamSymmetricKey, &key) == 0 && key)
            return Bytes(key->data, key->data + key->len);
    }
    // No key found gives empty bytes, which the caller's check of the key length turns into a
    // failure.
    return {};
}

// Opens enveloped data with OpenSSL's EVP (the IV ends the algorithm identifier).
Bytes OpenWithEvp(const Bytes& der, const Bytes& key, bool aes)
{
    DerEnvelopedParts parts = DerEnvelopedAt(der);
    const Element &alg = parts.algorithm, &ciphertext = parts.ciphertext;
    // Offset, header and length add up to the end of the identifier, and the IV is its last 16
    // (AES) or 8 (3DES) bytes. For AES-128-CBC the content is 11 bytes of OID and 18 of octet
    // string, 29 in all after a 2-byte header, so the IV starts 31 - 16 = 15 bytes past the
    // offset.
    Bytes iv(der.begin() + alg.offset + alg.header + alg.length - (aes ? 16 : 8),
             der.begin() + alg.offset + alg.header + alg.length);
    EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
    // EVP_DecryptUpdate may write up to a block more than it is given, so the buffer has room to
    // spare until the resize below trims it.
    Bytes plain(ciphertext.length + 32);
    int n1 = 0, n2 = 0;
    // The calls must run in this order. The last one checks the padding and writes its bytes after
    // the n1 already there, so the plaintext is n1 + n2 long.
    bool ok =
        EVP_DecryptInit_ex(evp, aes ? EVP_aes_128_cbc() : EVP_des_ede3_cbc(), nullptr, key.data(), iv.data()) == 1 &&
        EVP_DecryptUpdate(evp, plain.data(), &n1, der.data() + ciphertext.offset + ciphertext.header,
                          int(ciphertext.length)) == 1 &&
        EVP_DecryptFinal_ex(evp, plain.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(evp);
    EXPECT_TRUE(ok);
    plain.resize(ok ? size_t(n1 + n2) : 0);
    return plain;
}

// openssl checks the signature (not the chain: the identity extension is critical and unknown to
// it) and hands out the content.
Bytes SignedContent(const std::string& dir, const std::string& name, const Bytes& signedDer)
{
    // OpenSSL 3 takes DSA signatures in minimal DER only; the rewrite is outside what is signed.
    Bytes rewritten = p7test::WithMinimalDsaSignatures(signedDer);
    EXPECT_FALSE(rewritten.empty());
    std::string in = dir + "/" + name + ".p7", out = dir + "/" + name + ".content";
    WriteFile(in, rewritten);
    std::string log;
    // The switch -noverify drops only the certificate chain check; the signature must still hold.
    // With -binary the content keeps its exact bytes, which the header comparison and the
    // inflation later depend on.
    EXPECT_EQ(RunOpenssl({"cms", "-verify", "-noverify", "-inform", "DER", "-in", in, "-binary", "-out", out}, &log), 0)
        << log;
    return ReadFile(out);
}

// One archive per cipher; Python runs twice in all (its start is what costs).
TEST(SecureArchiveOutside, IndependentReadersSeeTheFormat)
{
    World w;
    Signer s = w.NewSigner("sam@alpha.test");
    TnIdentityObject* ann = w.Person("ann@alpha.test");
    TnIdentityObject* bob = w.Person("bob@alpha.test");
    // Only bob's private key is stored. He is second in the recipient list, so the reader has to
    // be pointed at index 1.
    w.GiveKey(bob);
    // A hex escape takes in every hex digit that follows it, so text placed right after one must
    // not begin with 0-9 or a-f unless the literal is split.
    const std::string odd = "a&b<c>\"d \xC3\xA9t\xC3\xA9 \xE2\x82\xAC.txt";
    const std::string subject = "Q&A <draft> \"final\"\r\n\xC3\xBC\xC3\xA7";
    const Bytes first = Pattern(3000, 1), second = Pattern(70000, 2);
    Message m;
    m.body = B("Dear Bob,\n\nsee the attachments.\n");
    m.attributes = {{"Subject", subject}, {"From", "sam@alpha.test"}};
    m.entries.push_back({TN_SA_ENTRY_SECURE, odd, first, {{"Note", "x & y"}}});
    m.entries.push_back({TN_SA_ENTRY_SECURE, "second.bin", second, {}});
    m.entries.push_back({TN_SA_ENTRY_PLAIN, "docs/readme.txt", B("plain"), {}});

    // Both vectors are filled in step, AES first and 3DES second; the checking loop takes index 0
    // to be AES.
    std::vector<std::string> dirs;
    std::vector<Bytes> archives;
    for (bool aes : {true, false}) {
        m.tripleDes = !aes;
        int status = -1;
        archives.push_back(w.Write(s, w.ListOf({ann, bob}), m, &status));
        ASSERT_EQ(status, 0);
        dirs.push_back((w.Root() / (aes ? "aes" : "3des")).string());
        std::filesystem::create_directories(dirs.back() + "/x");
        WriteFile(dirs.back() + "/a.zip", archives.back());
        // The second Python run compares what it inflates with these files.
        WriteFile(dirs.back() + "/File_0.expected", first);
        WriteFile(dirs.back() + "/File_1.expected", second);
    }
    std::string listing;
    // testzip reads each entry and checks its CRC, returning None when all agree. The names are
    // printed in the order of the zip directory.
    ASSERT_EQ(RunProgram({"python3", "-c",
                          "import sys, zipfile\n"
                          "for d in sys.argv[1:]:\n"
                          "    z = zipfile.ZipFile(d + '/a.zip')\n"
                          "    assert z.testzip() is None\n"
                          "    print(' '.join(z.namelist()))\n"
                          "    z.extractall(d + '/x')\n",
                          dirs[0], dirs[1]},
                         &listing),
              0)
        << listing;
    // Secure entries are named by number, which keeps their real names out of the zip listing; the
    // plain entry keeps its path, and the index comes last.
    EXPECT_EQ(listing, "File_0 File_1 docs/readme.txt Index\nFile_0 File_1 docs/readme.txt Index\n");

    for (size_t k = 0; k < 2; ++k) {
        const bool aes = k == 0;
        SCOPED_TRACE(aes ? "aes" : "3des");
        const std::string& dir = dirs[k];
        EXPECT_EQ(S(ReadFile(dir + "/x/docs/readme.txt")), "plain");
        Archive reader;
        ASSERT_EQ(OpenReader(w, reader, archives[k]), 0);
        // The final 1 answers the recipient question with bob, whose key is in the store.
        ASSERT_EQ(Select(reader, TN_SA_ENTRY_MAIN, 0, nullptr, 1), 0);
        int status = -1;
        EXPECT_EQ(ReadEntry(reader, 0, &status), m.body);
        EXPECT_EQ(VerifyFlag(w, reader), 1);
        // Index has to come first: the main entry was the last one decrypted, so ContentKey still
        // gives its key. After a File entry it would give that entry's key instead.
        for (const char* name : {"Index", "File_0", "File_1"}) {
            SCOPED_TRACE(name);
            Bytes der = ReadFile(dir + "/x/" + name);
            EXPECT_EQ(RunAsn1Parse(der), 0);
            const bool index = std::string(name) == "Index";
            if (!index) {
                // The digit after "File_" is the entry number, so "File_1" gives 1; this holds for
                // single digits only.
                uint32_t number = uint32_t(name[5] - '0');
                ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, number), 0);
                EXPECT_EQ(ReadEntry(reader, 0, &status), number ? second : first);
                ASSERT_EQ(status, 0);
            }
            Bytes key = ContentKey(reader);
            // EVP reads as many key bytes as the cipher needs without knowing the vector's size,
            // so a short key must stop the test here.
            ASSERT_EQ(key.size(), aes ? 16u : 24u);
            // The signed data lies inside the enveloped data, so decryption comes before the
            // signature check.
            Bytes content = SignedContent(dir, name, OpenWithEvp(der, key, aes));
            const std::string header = index ? "QLNv2Headers: " : "Compression: 1\n\n";
            ASSERT_GE(content.size(), header.size());
            ASSERT_EQ(S(Bytes(content.begin(), content.begin() + header.size())), header);
            if (index) {
                // The 2 stands for the empty line between XML and body; without this check the
                // iterators below could run past the start of the content.
                ASSERT_GE(content.size(), header.size() + m.body.size() + 2);
                EXPECT_EQ(Bytes(content.end() - m.body.size(), content.end()), m.body);
                // The body's length is known, so the split is counted from the end. The two line
                // feeds stay with the XML, where white space after the root element is allowed.
                Bytes xml(content.begin() + header.size(), content.end() - m.body.size());
                EXPECT_EQ(S(Bytes(xml.end() - 2, xml.end())), "\n\n");
                WriteFile(dir + "/index.xml", xml);
            } else {
                // What follows the 16-byte header goes to Python as it is; zlib.decompress expects
                // a zlib stream, not raw deflate data.
                WriteFile(dir + "/" + name + ".z", Bytes(content.begin() + header.size(), content.end()));
            }
        }
        // Names and values with markup characters and non-ASCII text come back as they went in.
        ASSERT_EQ(Select(reader, TN_SA_ENTRY_SECURE, 0), 0);
        // The loop ended on File_1, hence the new selection: the file name and the Note attribute
        // are those of the selected entry.
        const char* fileName = nullptr;
        ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamFileName, &fileName), 0);
        EXPECT_EQ(std::string(fileName), odd);
        TnSecureArchiveAttribute note{"Note", nullptr};
        ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamEntryAttribute, &note), 0);
        EXPECT_EQ(std::string(note.value), "x & y");
        TnSecureArchiveAttribute subjectBack{"Subject", nullptr};
        ASSERT_EQ(TnGetSecureArchiveParam(reader, TnSecureArchiveParamArchiveAttribute, &subjectBack), 0);
        // Our reader keeps the CR LF inside the subject, unlike the XML parser in the report
        // below.
        EXPECT_EQ(std::string(subjectBack.value), subject);
    }

    std::string report;
    // This run needs the .z and index.xml files written by the loop above. It writes encoded
    // bytes, so the locale cannot alter the non-ASCII names. The compressed size depends on the
    // deflater, so it is reported only as "stored" when above zero.
    ASSERT_EQ(
        RunProgram({"python3", "-c",
                    "import sys, zlib, xml.etree.ElementTree as E\n"
                    "out = sys.stdout.buffer\n"
                    "for d in sys.argv[1:]:\n"
                    "    for n in ('File_0', 'File_1'):\n"
                    "        same = zlib.decompress(open(d + '/' + n + '.z', 'rb').read()) == \\\n"
                    "            open(d + '/' + n + '.expected', 'rb').read()\n"
                    "        out.write((n + (' inflates' if same else ' differs') + '\\n').encode())\n"
                    "    r = E.parse(d + '/index.xml').getroot()\n"
                    "    out.write((r.tag + '|' + r.find('Subject').text + '|' + r.find('From').text + '\\n')\n"
                    "              .encode())\n"
                    "    for a in r.find('Attachments'):\n"
                    "        f = [a.find(k).text for k in ('Name', 'Size', 'Compression', 'CompressedSize')]\n"
                    "        out.write(('|'.join(f[:3]) + ('|stored' if int(f[3]) > 0 else '') + '\\n').encode())\n",
                    dirs[0], dirs[1]},
                   &report),
        0)
        << report;
    // XML hands an attribute's CR LF back as LF, as XML defines.
    const std::string one =
        "File_0 inflates\nFile_1 inflates\nQLNAttributes|Q&A <draft> \"final\"\n\xC3\xBC\xC3\xA7"
        "|sam@alpha.test\n" +
        odd + "|3000|1|stored\nsecond.bin|70000|1|stored\n";
    // The cipher must not show in the content, so both folders give the same report.
    EXPECT_EQ(report, one + one);
}

}  // namespace
}  // namespace satest

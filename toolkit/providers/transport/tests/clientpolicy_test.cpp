// The client policy document: defaults, the version rule, list and text elements, the settings
// groups, the fall-back to the default policy, and the accessors with their built-in answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "crypto/api/tests/frame_fixture.h"
#include "providers/transport/secure/clientpolicy.h"
#include "tn/memory.h"

namespace {

// Runs policy documents through the parser and reads the outcome back, both from the fields of
// cp->policy and through the accessors. Load wraps a body in the root element, replaces the policy
// held in cp and tells whether the document was taken; tests that need another root or no document
// call m_kr_cp_new themselves. Texts that accessors hand out pass through Take, which copies and
// frees them. A test holds one policy at a time: the old one is freed before cp is set again, and
// the last one goes in TearDown, ahead of the base fixture.
class ClientPolicyTest : public FrameTest {
protected:
    void TearDown() override
    {
        m_kr_cp_free(cp);
        FrameTest::TearDown();
    }
    // Loads a document; returns whether it parsed (else the defaults stand).
    bool Load(const std::string& body, const char* version = "2")
    {
        // In the first Load of a test cp is still null, so this free also runs with no policy to
        // release.
        m_kr_cp_free(cp);
        const std::string xml = std::string("<clientPolicy version=\"") + version + "\">" + body + "</clientPolicy>";
        // Starts at -1, so a parser that never wrote the result would count as not parsed instead
        // of passing by chance.
        int parsed = -1;
        cp = m_kr_cp_new(lib, xml.c_str(), &parsed);
        // A refused document must still yield a policy object, because the tests read cp->policy
        // after a failed Load.
        EXPECT_NE(cp, nullptr);
        return parsed == 1;
    }
    // Takes over a text returned by an accessor. A null becomes "(null)", so that an absent text
    // can be compared like the others.
    std::string Take(char* text)
    {
        std::string out = text ? text : "(null)";
        // The copy above must come first: after this call the characters are gone.
        TnFree(lib, &text);
        return out;
    }
    m_kr_cp* cp = nullptr;
};

TEST_F(ClientPolicyTest, DefaultsAndTheVersionRule)
{
    // With no document the defaults stand, and the result argument may be left out.
    cp = m_kr_cp_new(lib, nullptr);
    ASSERT_NE(cp, nullptr);
    const TarnClientPolicy& p = *cp->policy;
    EXPECT_EQ(p.version, 1);
    EXPECT_EQ(p.defaultDistrict, 2);
    EXPECT_EQ(p.shortPeriod, 86400);
    EXPECT_EQ(p.longPeriod, 604800);
    EXPECT_EQ(p.ibeAlgorithm, 1);
    EXPECT_EQ(p.sendQLR, 1);
    EXPECT_EQ(p.keyPurgeTime, -1);
    EXPECT_EQ(p.strictParameterChecking, 0);
    EXPECT_EQ(p.localDomains.count, 0u);
    EXPECT_EQ(Take(m_kr_cp_fall_through_district(cp)), kTarnDefaultDistrict);
    EXPECT_EQ(Take(m_kr_cp_footer(cp)), "This message was sent using Orvanta Postvane.\r\n");
    EXPECT_EQ(Take(m_kr_cp_provisioned_header(cp)),
              "This message was sent securely using Orvanta Postvane.  Please contact your local administrator or the "
              "sender to learn how to view this message.");
    // The placeholders are only required of the built-in page. A policy's own template replaces it
    // whole, as the one in AFullPolicy, which has just $(FORM).
    std::string page = Take(m_kr_cp_reader_template(cp));
    for (const char* placeholder : {"$(META)", "$(SCRIPT)", "$(FORM)"}) {
        EXPECT_NE(page.find(placeholder), std::string::npos) << placeholder;
    }
    // Unlike the footer and the header, this one has no built-in answer, so null is what callers
    // get without a policy entry.
    EXPECT_EQ(Take(m_kr_cp_provisioned_district(cp)), "(null)");
    EXPECT_EQ(m_kr_cp_is_aggressive_district(cp, kTarnDefaultDistrict), 1);  // the built-in one-entry list

    EXPECT_TRUE(Load("<brand>B</brand>", "1"));
    EXPECT_TRUE(Load("<brand>B</brand>", "2"));
    EXPECT_EQ(cp->policy->version, 2);
    // The body is well formed each time, so a brand left in the policy would mean that the
    // elements were kept in spite of a refused version.
    for (const char* version : {"3", "0", "x", ""}) {
        EXPECT_FALSE(Load("<brand>B</brand>", version)) << version;
        EXPECT_EQ(cp->policy->brand, nullptr);
    }
    // The root must be a closed clientPolicy element with a version attribute; each of these lacks
    // at least one of those.
    for (const char* doc : {"", "<other version=\"2\"/>", "<clientPolicy/>", "not xml",
                            "<clientPolicy version=\"2\">"
                            "<brand>x</brand>"}) {
        int parsed = -1;
        m_kr_cp_free(cp);
        cp = m_kr_cp_new(lib, doc, &parsed);
        EXPECT_EQ(parsed, 0) << doc;  // the last one is never closed
    }
}

TEST_F(ClientPolicyTest, AFullPolicy)
{
    // Values differ from the defaults so that a setting which was not read shows up. The unknown
    // element with nested content must be passed over without failing the document.
    ASSERT_TRUE(
        Load("\n  <localPolicyLocked value=\"1\"/>\n"
             "  <localDomains> example.com\n corp.example.com </localDomains>\n"
             "  <defaultDistrict value=\"3\"/>\n"
             "  <userWhitelist>*@example.com</userWhitelist>\n"
             "  <federationWhitelist>*@partner.test *@other.test</federationWhitelist>\n"
             "  <provisionedUserList>*@prov.test</provisionedUserList>\n"
             "  <provisionedUserDistrict>  prov.district.test \r\n</provisionedUserDistrict>\n"
             "  <fallThroughDistrict>fall.test</fallThroughDistrict>\n"
             "  <messageHeaderInternal> Inside &amp; safe </messageHeaderInternal>\n"
             "  <messageFooter>first</messageFooter><messageFooter> second </messageFooter>\n"
             "  <parameterRefreshRate negative=\"60\" positive=\"120\"/>\n"
             "  <strictParameterChecking value=\"3\"/>\n"
             "  <parameterAggressiveDistricts>*.fast.test</parameterAggressiveDistricts>\n"
             "  <trustedDistricts>*.trusted.test</trustedDistricts>\n"
             "  <passwordCaching value=\"1\"/><ibeAlgorithm value=\"2\"/><decryptionSettings value=\"1\"/>\n"
             "  <sendQLR value=\"0\"/><keyPurgeTime value=\"604800\"/>\n"
             "  <qlrTemplate>&lt;p&gt;$(FORM)&lt;/p&gt;</qlrTemplate>\n"
             "  <encryptRules>rules</encryptRules><defaultQLN>https://qln.test/</defaultQLN>\n"
             "  <brand> Brand </brand><locale>de-DE</locale>\n"
             "  <somethingNew value=\"ignored\">with <nested/> content</somethingNew>\n"
             "  <clientSettings>\n"
             "    <group name=\"ui\"><color value=\"blue\"/><size value=\"10\"/></group>\n"
             "    <other name=\"empty\"/>\n"
             "  </clientSettings>\n"));
    // The reference points into cp, so it holds only until the policy is freed.
    const TarnClientPolicy& p = *cp->policy;
    EXPECT_EQ(p.localPolicyLocked, 1);
    EXPECT_EQ(p.defaultDistrict, 3);
    // The negative rate goes to shortPeriod and the positive one to longPeriod; swapped, these
    // would read 120 and 60.
    EXPECT_EQ(p.shortPeriod, 60);
    EXPECT_EQ(p.longPeriod, 120);
    EXPECT_EQ(p.strictParameterChecking, 3);
    EXPECT_EQ(p.ibeAlgorithm, 2);
    EXPECT_EQ(p.sendQLR, 0);
    EXPECT_EQ(p.keyPurgeTime, 604800);
    EXPECT_STREQ(p.messageFooter, " second ");  // the second wins; footers are not trimmed
    // Blanks around the brand are dropped, while the footer above keeps its own.
    EXPECT_STREQ(p.brand, "Brand");
    EXPECT_STREQ(p.encryptRules, "rules");
    EXPECT_EQ(Take(m_kr_cp_internal_header(cp)), "Inside & safe");
    EXPECT_EQ(Take(m_kr_cp_provisioned_district(cp)), "prov.district.test");
    EXPECT_EQ(Take(m_kr_cp_fall_through_district(cp)), "fall.test");
    EXPECT_EQ(Take(m_kr_cp_reader_template(cp)), "<p>$(FORM)</p>");
    // The list is split at white space, line breaks included: " example.com\n corp.example.com "
    // gives two entries, and the first is returned.
    EXPECT_EQ(Take(m_kr_cp_first_local_domain(cp)), "example.com");

    // Local domains are matched exactly here, but as patterns for trust.
    EXPECT_EQ(m_kr_cp_is_local_domain(cp, "corp.example.com"), 1);
    EXPECT_EQ(m_kr_cp_is_local_domain(cp, "EXAMPLE.com"), 0);
    // Trust ignores case and also covers the local domains: trustedDistricts lists only
    // *.trusted.test, yet EXAMPLE.com passes.
    EXPECT_EQ(m_kr_cp_is_trusted_district(cp, "EXAMPLE.com"), 1);
    EXPECT_EQ(m_kr_cp_is_trusted_district(cp, "a.trusted.test"), 1);
    // The name ends in "trusted.test" but has no dot before it, and the dot in *.trusted.test has
    // to match.
    EXPECT_EQ(m_kr_cp_is_trusted_district(cp, "untrusted.test"), 0);
    uint32_t count = 0;
    EXPECT_EQ(m_kr_cp_in_federation_whitelist(cp, "bob@other.test", &count), 1);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(m_kr_cp_in_federation_whitelist(cp, "bob@third.test", &count), 0);
    EXPECT_EQ(m_kr_cp_is_provisioned_user(cp, "ann@prov.test"), 1);
    EXPECT_EQ(m_kr_cp_is_aggressive_district(cp, "x.fast.test"), 1);
    EXPECT_EQ(m_kr_cp_is_aggressive_district(cp, kTarnDefaultDistrict), 0);  // the policy's list replaces it

    // The children of clientSettings are groups whatever their element is called; the name
    // attribute names the group. Inside a group, the element's own name is the setting's name.
    ASSERT_EQ(p.clientSettingsCount, 2u);
    EXPECT_STREQ(p.clientSettings[0]->name, "ui");
    ASSERT_EQ(p.clientSettings[0]->count, 2u);
    EXPECT_STREQ(p.clientSettings[0]->names.items[1], "size");
    EXPECT_STREQ(p.clientSettings[0]->values.items[1], "10");
    EXPECT_EQ(p.clientSettings[1]->count, 0u);
}

// A policy cut in transit falls back to the defaults as a whole: taking the settings it happens to
// hold would silently lose the later ones.
TEST_F(ClientPolicyTest, EveryCutOfAPolicyFallsBackToTheDefaults)
{
    const std::string xml =
        "<clientPolicy version=\"2\">\n <localDomains>example.com</localDomains>\n"
        " <brand>B &amp; C</brand><passwordCaching value=\"1\"/>\n"
        " <clientSettings><g name=\"ui\"><c value=\"blue\"/></g></clientSettings>\n"
        "</clientPolicy>";
    int parsed = -1;
    cp = m_kr_cp_new(lib, xml.c_str(), &parsed);
    ASSERT_EQ(parsed, 1);
    // Runs from the empty text at 0 up to size - 1, where only the final '>' is missing. The whole
    // text is left out, as it was shown to parse just before.
    for (size_t n = 0; n < xml.size(); ++n) {
        m_kr_cp_free(cp);
        parsed = -1;
        cp = m_kr_cp_new(lib, xml.substr(0, n).c_str(), &parsed);
        ASSERT_NE(cp, nullptr);
        EXPECT_EQ(parsed, 0) << n;
        // From the cut after </localDomains> on, a complete element is present, and it must not be
        // kept either.
        EXPECT_EQ(cp->policy->localDomains.count, 0u) << n;
        EXPECT_EQ(cp->policy->brand, nullptr) << n;
    }
}

TEST_F(ClientPolicyTest, BrokenElementsFallBackToTheDefaults)
{
    struct {
        const char* body;
        bool parses;
    } cases[] = {
        {"<localDomains></localDomains>", true},  // empty text: an empty list
        {"<localDomains/>", false},               // empty-tagged: no text child
        {"<brand><b>x</b></brand>", false},
        {"<brand>a<b/>c</brand>", false},
        {"<ibeAlgorithm/>", false},
        {"<ibeAlgorithm value=\"two\"/>", false},
        {"<parameterRefreshRate negative=\"1\"/>", false},
        {"<clientSettings><g><s value=\"1\"/></g></clientSettings>", false},  // group without name
        {"<clientSettings><g name=\"n\"><s/></g></clientSettings>", false},   // setting without value
        {"<clientSettings>  </clientSettings>", true},
        {"<brand>   </brand>", true},  // blank: no brand
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Load(c.body), c.parses) << c.body;
        EXPECT_EQ(cp->policy->localDomains.count, 0u);
        EXPECT_EQ(cp->policy->brand, nullptr) << c.body;
        // The version tells a parsed document from the fall-back: 2 comes from the root that Load
        // writes, 1 from the defaults.
        EXPECT_EQ(cp->policy->version, c.parses ? 2 : 1) << c.body;
    }
}

TEST_F(ClientPolicyTest, TextsOfTheBuildStringsModule)
{
    // Found by name on the library path; the test's copy sits beside the test program.
    const std::filesystem::path dir =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / "testlibs" / "buildstrings";
    // Without this check a missing copy would show only as wrong texts further down.
    ASSERT_TRUE(std::filesystem::exists(dir / "KrBuildStrings.so"));
    // Set before the policy is loaded and its texts are asked for, so that the module is found on
    // this path.
    setenv("KR_LIBRARY_PATH", dir.c_str(), 1);
    ASSERT_TRUE(Load("<brand>B</brand>"));
    EXPECT_EQ(Take(m_kr_cp_footer(cp)), "Footer from the build strings\r\n");
    // The module holds the text as UTF-16; the accessor returns UTF-8, where U+00E9 becomes the
    // two bytes C3 A9.
    EXPECT_EQ(Take(m_kr_cp_provisioned_header(cp)), "Header from the build strings: caf\xC3\xA9");
    ASSERT_TRUE(Load("<messageFooter>own</messageFooter>"));
    EXPECT_EQ(Take(m_kr_cp_footer(cp)), "own");  // the policy's text comes first
    unsetenv("KR_LIBRARY_PATH");
    ASSERT_TRUE(Load("<brand>B</brand>"));
    // With the path gone, a new policy answers with the built-in footer again, so the module's
    // text does not carry over from the earlier policies.
    EXPECT_EQ(Take(m_kr_cp_footer(cp)), kTarnDefaultFooter);
}

}  // namespace

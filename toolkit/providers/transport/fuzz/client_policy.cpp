// The client policy document over arbitrary text. A policy always comes back (the default one
// when the text does not parse); a parsed one has version 1 or 2, lists without empty or blank-
// holding entries, trimmed texts without blanks at their ends, and settings groups whose names
// and values pair up; every accessor answers. A policy that parses falls back to the default one
// when cut at any length short of dropping trailing blanks, so a cut in transit never loses the
// settings after it silently.
#include <cstring>
#include <string>

#include "krfuzz.h"
#include "providers/transport/secure/clientpolicy.h"
#include "tn/libctx.h"
#include "tn/memory.h"

namespace {

void CheckList(const TarnStringList& list)
{
    for (uint32_t i = 0; i < list.count; ++i) {
        KR_FUZZ_CHECK(list.items[i] && list.items[i][0]);
        KR_FUZZ_CHECK(!std::strpbrk(list.items[i], " \t\r\n\v\f"));
    }
}

void CheckTrimmed(const char* text)
{
    if (!text) return;
    const size_t n = std::strlen(text);
    KR_FUZZ_CHECK(n > 0);
    for (char end : {text[0], text[n - 1]}) KR_FUZZ_CHECK(end != ' ' && end != '\r' && end != '\n');
}

void Use(TnLibCtx* lib, char* text)
{
    TnFree(lib, &text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size > (1u << 16)) return 0;
    TnLibCtx* lib = KrFuzzLib();
    const std::string text(reinterpret_cast<const char*>(data), size);
    int parsed = -1;
    m_kr_cp* cp = m_kr_cp_new(lib, text.c_str(), &parsed);
    KR_FUZZ_CHECK(cp && cp->policy && (parsed == 0 || parsed == 1));
    const TarnClientPolicy& p = *cp->policy;
    KR_FUZZ_CHECK(p.version == 1 || p.version == 2);
    if (!parsed) KR_FUZZ_CHECK(p.version == 1 && p.localDomains.count == 0 && p.brand == nullptr);
    for (const TarnStringList* list : {&p.localDomains, &p.userWhitelist, &p.federationWhitelist, &p.provisionedUsers,
                                       &p.aggressiveDistricts, &p.trustedDistricts}) {
        CheckList(*list);
    }
    for (const char* t : {p.provisionedUserDistrict, p.fallThroughDistrict, p.messageHeaderInternal,
                          p.messageHeaderInternalAndProvisioned, p.brand, p.locale}) {
        CheckTrimmed(t);
    }
    for (uint32_t i = 0; i < p.clientSettingsCount; ++i) {
        const TarnClientSettings* g = p.clientSettings[i];
        KR_FUZZ_CHECK(g->name && g->names.count == g->count && g->values.count == g->count);
    }
    uint32_t count = 0;
    m_kr_cp_is_local_domain(cp, "example.com");
    m_kr_cp_in_federation_whitelist(cp, "a@example.com", &count);
    KR_FUZZ_CHECK(count == p.federationWhitelist.count);
    m_kr_cp_is_provisioned_user(cp, "a@example.com");
    m_kr_cp_is_aggressive_district(cp, "example.com");
    m_kr_cp_is_trusted_district(cp, "example.com");
    Use(lib, m_kr_cp_first_local_domain(cp));
    Use(lib, m_kr_cp_provisioned_district(cp));
    char* fallThrough = m_kr_cp_fall_through_district(cp);
    KR_FUZZ_CHECK(fallThrough != nullptr);
    Use(lib, fallThrough);
    Use(lib, m_kr_cp_internal_header(cp));
    Use(lib, m_kr_cp_provisioned_header(cp));
    Use(lib, m_kr_cp_footer(cp));
    Use(lib, m_kr_cp_reader_template(cp));
    m_kr_cp_free(cp);
    if (parsed && size <= 4096) {
        size_t end = std::strlen(text.c_str());
        while (end > 0 && std::strchr(" \t\r\n", text[end - 1])) --end;
        for (size_t n = 0; n < end; ++n) {
            int cutParsed = -1;
            m_kr_cp* cut = m_kr_cp_new(lib, text.substr(0, n).c_str(), &cutParsed);
            KR_FUZZ_CHECK(cut && cutParsed == 0);
            m_kr_cp_free(cut);
        }
    }
    return 0;
}

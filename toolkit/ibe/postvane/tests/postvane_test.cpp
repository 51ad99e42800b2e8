// Version-1 secure mail: armour made with the writer core, read in every chunking and with every
// line end, the body length computed from the first line, the markers, and the hidden-field forms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pvfixture.h"

namespace pvtest {
namespace {

// Replaces every CR LF of the armour by the given line end.
Bytes WithLineEnds(const Bytes& armour, const std::string& end)
{
    Bytes out;
    for (size_t i = 0; i < armour.size(); ++i) {
        if (armour[i] == '\r' && i + 1 < armour.size() && armour[i + 1] == '\n') {
            out.insert(out.end(), end.begin(), end.end());
            ++i;
        } else {
            out.push_back(armour[i]);
        }
    }
    return out;
}

ReadResult ReadMail(Toolkit& tk, const Bytes& armour, const std::function<size_t(size_t)>& pieces,
                    const std::string& who = kBob, size_t outSize = 4096, TnPostvaneObject** keep = nullptr)
{
    TnPostvaneObject* reader = NewMailReader(tk);
    ReadResult r = Read(tk, reader, kMailApi, armour, pieces, outSize, who);
    if (keep)
        *keep = reader;
    else
        TnDestroyPostvaneObject(&reader);
    return r;
}

std::function<size_t(size_t)> Every(size_t n)
{
    return [n](size_t) { return n; };
}

TEST(Postvane, ArmourReadsInEveryChunkingAndWithEveryLineEnd)
{
    Toolkit tk;
    int status = -1;
    Bytes content = Pattern(700);
    Bytes armour = MakeArmour(tk, content, {kBob, kCid}, 0, &status);
    ASSERT_EQ(status, 0);
    std::string text(armour.begin(), armour.end());
    EXPECT_EQ(text.rfind("-----BEGIN ORVANTA MESSAGE BLOCK V1-----\r\nSent protected.\r\n", 0), 0u);
    for (const std::string end : {"\r\n", "\n", "\r"}) {
        Bytes input = WithLineEnds(armour, end);
        for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{66}, size_t{67}, size_t{1000}}) {
            ReadResult r = ReadMail(tk, input, Every(piece));
            ASSERT_EQ(r.status, 0) << "piece " << piece << " end " << end.size() << (end == "\r" ? " CR" : "");
            EXPECT_EQ(r.content, content);
            EXPECT_EQ(r.chooseCount, 1);
        }
    }
}

}  // namespace
}  // namespace pvtest

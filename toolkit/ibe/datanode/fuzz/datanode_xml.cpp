// Data-node trees read from arbitrary XML. A tree that was read must write back as XML, and that
// XML must read back into a tree that writes the very same text (the writer's output is a fixed
// point of read-then-write), whatever the input held.
#include <string>

#include "krfuzz.h"
#include "tn/datanode.h"
#include "tn/libctx.h"
#include "tn/stream.h"

namespace {

// Writes the tree with a fixed set of flags; false when the writer refuses (long names).
bool Write(TnDataNodeObject* tree, std::string* xml)
{
    TnStreamObject* out = nullptr;
    KR_FUZZ_CHECK(TnCreateStreamObject(KrFuzzLib(), TnStreamImplMemory, nullptr, &out) == 0);
    const int status = TarnDataNodeWriteXMLPrivate(tree, 0x3A20, out);
    unsigned char* bytes = nullptr;
    TnStreamSize size = 0;
    if (status == 0 && TnStreamGetBuffer(out, &bytes, &size) == 0) xml->assign(reinterpret_cast<char*>(bytes), size);
    TnDestroyStreamObject(&out);
    KR_FUZZ_CHECK(status == 0 || status == TN_ERROR_BUFFER_TOO_SMALL);
    return status == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    TnDataNodeObject* tree = nullptr;
    if (TnCreateDataNodeObjectFromXMLBuffer(KrFuzzLib(), reinterpret_cast<const char*>(data), uint32_t(size), &tree) !=
        0) {
        KR_FUZZ_CHECK(tree == nullptr);
        return 0;
    }
    std::string first;
    if (Write(tree, &first)) {
        TnDataNodeObject* again = nullptr;
        KR_FUZZ_CHECK(TnCreateDataNodeObjectFromXMLBuffer(KrFuzzLib(), first.data(), uint32_t(first.size()), &again) ==
                      0);
        std::string second;
        KR_FUZZ_CHECK(Write(again, &second));
        KR_FUZZ_CHECK(first == second);
        TnDestroyDataNodeObject(&again);
    }
    TnDestroyDataNodeObject(&tree);
    return 0;
}

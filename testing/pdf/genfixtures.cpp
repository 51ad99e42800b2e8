// Writes the cover PDFs of the container's tests into a folder: kr_pdf_fixtures FOLDER
#include <cstdio>

#include "krpdffixtures.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    for (const auto& path : krpdf::WriteCoverSet(argv[1])) std::printf("%s\n", path.c_str());
    return 0;
}

// Small PDF files for the container's tests, fuzz seeds and benchmarks: cover PDFs with classic
// cross-reference tables in the variants the reader must handle, and PDFs that embed a file the
// way a container does (or with one thing changed), all written here from nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace krpdf {

// Builds a PDF section by section: objects are added, EndSection writes the cross-reference
// section of the objects added since the last one (one subsection for a first section that
// numbers every object from 0, one per object after that), the trailer and "startxref".
class PdfBuilder {
public:
    // `prefix` goes before the header (a marker line, filler bytes).
    explicit PdfBuilder(const std::string& prefix = "");

    void Object(int number, const std::string& body);
    // A stream object: "<<" entries "/Length n>>stream" CR LF, data, CR LF "endstream".
    void Stream(int number, const std::string& entries, const std::string& data);
    // `trailerEntries` without the dictionary's brackets, e.g. "/Size 10/Root 1 0 R/Info 8 0 R".
    // /Prev is added for every section after the first. `blankAfterCount` writes "0 10 " CR LF.
    void EndSection(const std::string& trailerEntries, bool blankAfterCount = false);

    const std::string& Bytes() const { return bytes_; }
    // Where the last section's "xref" begins.
    std::size_t LastSection() const { return lastSection_; }
    std::size_t OffsetOf(int number) const;

private:
    std::string bytes_;
    std::vector<std::pair<int, std::size_t>> pending_;  // objects of the open section
    std::vector<std::pair<int, std::size_t>> all_;
    std::size_t lastSection_ = 0;
    bool first_ = true;
};

struct CoverOptions {
    bool names = false;            // catalog /Names 7 0 R (7: a names dictionary with /Dests 9 0 R)
    bool metadata = false;         // catalog /Metadata 5 0 R
    std::string element;           // non-empty: XMP metadata with <pdfx:Orvanta>element</pdfx:Orvanta>
    bool emptyElement = false;     // XMP metadata with an empty <pdfx:Orvanta></pdfx:Orvanta>
    bool incremental = false;      // an update that replaces the information object 8, with /Prev
    bool blankAfterCount = false;  // "0 10 " and the line end in the first subsection header
    std::string prefix;            // bytes before "%PDF"
};

// A one-page cover with /Size 10: 1 catalog (/Type/Catalog/Pages 2 0 R and the options),
// 2 pages, 3 page, 4 contents, 5 metadata, 6 font, 7 names dictionary, 8 information, 9 name tree.
std::string Cover(const CoverOptions& options = {});

struct EmbedOptions {
    std::string data = "version: 2\r\nprotected bytes";
    std::string fileName = "EncryptedData.wpx";
    bool flate = false;                              // the embedded stream is /FlateDecode
    bool declareSize = true;                         // /Params with /Size of the data
    std::string prefix;                              // bytes before "%PDF" (a marker line)
    std::string orvantaEntry;                        // non-empty: /Orvanta(...) in the information dictionary
    std::string catalogNames = "/Names 7 0 R";       // the catalog's entry of its names dictionary
    std::string names = "<</EmbeddedFiles 9 0 R>>";  // the names dictionary (object 7)
};

// A PDF that embeds one file through /Names /EmbeddedFiles as the container does.
std::string Embedded(const EmbedOptions& options = {});

// The covers that tests and qpdf check, by name ("plain.pdf", "names.pdf"...), each well formed.
std::vector<std::pair<std::string, std::string>> CoverSet();

void WriteFile(const std::filesystem::path& path, const std::string& bytes);
std::string ReadFile(const std::filesystem::path& path);
// Writes every cover of CoverSet() into the folder; the paths written.
std::vector<std::filesystem::path> WriteCoverSet(const std::filesystem::path& folder);

// Runs a program found on PATH with an argument vector (never a shell); its exit status, or -1
// when it cannot be started. Standard output (and standard error unless `errors` is false) goes
// to `output`.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr, bool errors = true);
bool HaveQpdf();
// pdfdetach answers its version with a status of its own: started is enough.
bool HavePdfdetach();

}  // namespace krpdf

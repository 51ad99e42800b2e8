/*
 * Assembles PDF files as byte strings, writes them to a folder, and runs command-line programs to
 * collect their output. PdfBuilder appends objects and notes where each begins; EndSection turns
 * the noted offsets into a cross-reference section and clears them for a later update. Cover and
 * Embedded each drive one builder through a fixed numbering of objects. Their options change
 * entries but not numbers, so the /Size in the trailers stays right.
 */
#include "krpdffixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace krpdf {

namespace {

// An entry must be exactly 20 bytes, since readers find entries by multiplying. Entry(17, 0, 'n')
// gives "0000000017 00000 n" and CR LF.
std::string Entry(std::size_t offset, int generation, char type)
{
    char text[32];
    std::snprintf(text, sizeof text, "%010zu %05d %c\r\n", offset, generation, type);
    return text;
}

// Gives the zlib format that /FlateDecode expects. The buffer starts at the worst-case size;
// compress sets size to the bytes written, and resize cuts off the rest.
std::string Deflate(const std::string& data)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                 static_cast<uLong>(data.size())) != Z_OK) {
        throw std::runtime_error("compress");
    }
    out.resize(size);
    return out;
}

// Without text and without emptyElement the packet has no property at all. The text goes in as it
// stands, so markup characters in it must already be escaped.
std::string Xmp(const std::string& element, bool emptyElement)
{
    std::string xmp =
        "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "<rdf:Description rdf:about=\"\" xmlns:pdfx=\"http://ns.adobe.com/pdfx/1.3/\">";
    if (!element.empty() || emptyElement) xmp += "<pdfx:Orvanta>" + element + "</pdfx:Orvanta>";
    xmp += "</rdf:Description>\n</rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
    return xmp;
}

}  // namespace

// Offsets count from the start of the prefix, not from "%PDF". The two header lines take 17 bytes,
// so the first object begins at 17, or at 20 after a 3-byte prefix.
PdfBuilder::PdfBuilder(const std::string& prefix) : bytes_(prefix + "%PDF-1.4\r\n%\xE2\xE3\xCF\xD3\r\n") {}

void PdfBuilder::Object(int number, const std::string& body)
{
    pending_.emplace_back(number, bytes_.size());
    all_.emplace_back(number, bytes_.size());
    bytes_ += std::to_string(number) + " 0 obj\r\n" + body + "\r\nendobj\r\n";
}

void PdfBuilder::Stream(int number, const std::string& entries, const std::string& data)
{
    // /Length counts the data alone, without the line ends around it.
    Object(number, "<<" + entries + "/Length " + std::to_string(data.size()) + ">>stream\r\n" + data + "\r\nendstream");
}

// A first section must number from 0 without holes: with objects 1 to 3 and 7 to 11 its header is
// "0 12", and 4, 5 and 6 become free entries. Later sections list just the objects added since.
void PdfBuilder::EndSection(const std::string& trailerEntries, bool blankAfterCount)
{
    std::size_t section = bytes_.size();
    bytes_ += "xref\r\n";
    if (first_) {
        int highest = 0;
        for (auto& [number, offset] : pending_) highest = std::max(highest, number);
        bytes_ += "0 " + std::to_string(highest + 1) + (blankAfterCount ? " \r\n" : "\r\n");
        for (int n = 0; n <= highest; ++n) {
            std::size_t offset = 0;
            bool used = false;
            for (auto& [number, at] : pending_) {
                if (number == n) offset = at, used = true;
            }
            bytes_ += used ? Entry(offset, 0, 'n') : Entry(0, n == 0 ? 65535 : 0, 'f');
        }
    } else {
        for (auto& [number, offset] : pending_) {
            bytes_ += std::to_string(number) + " 1" + (blankAfterCount ? " \r\n" : "\r\n") + Entry(offset, 0, 'n');
        }
    }
    // /Prev needs the offset of the section before this one, so lastSection_ may change only after
    // this line.
    std::string prev = first_ ? "" : "/Prev " + std::to_string(lastSection_);
    bytes_ +=
        "trailer\r\n<<" + trailerEntries + prev + ">>\r\nstartxref\r\n" + std::to_string(section) + "\r\n%%EOF\r\n";
    lastSection_ = section;
    pending_.clear();
    first_ = false;
}

std::size_t PdfBuilder::OffsetOf(int number) const
{
    // The search goes on after a match, so an object replaced by an update yields its newest
    // offset. An unknown number yields 0, where no object can begin because the header is there.
    std::size_t offset = 0;
    for (auto& [n, at] : all_) {
        if (n == number) offset = at;
    }
    return offset;
}

// Objects 1 to 9 are written whatever the options are; the catalog entries decide whether 5 and 7
// can be reached.
std::string Cover(const CoverOptions& options)
{
    PdfBuilder pdf(options.prefix);
    std::string catalog = "<</Type/Catalog/Pages 2 0 R";
    if (options.names) catalog += "/Names 7 0 R";
    if (options.metadata || !options.element.empty() || options.emptyElement) catalog += "/Metadata 5 0 R";
    pdf.Object(1, catalog + ">>");
    pdf.Object(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    pdf.Object(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 6 0 R>>>>/Contents 4 0 R>>");
    pdf.Stream(4, "", "BT /F1 18 Tf 72 720 Td (This document is protected.) Tj ET");
    pdf.Stream(5, "/Type/Metadata/Subtype/XML", Xmp(options.element, options.emptyElement));
    pdf.Object(6, "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    pdf.Object(7, "<</Dests 9 0 R>>");
    pdf.Object(8, "<</Title(Cover)/Producer(cover generator)>>");
    pdf.Object(9, "<</Names[]>>");
    pdf.EndSection("/Size 10/Root 1 0 R/Info 8 0 R", options.blankAfterCount);
    if (options.incremental) {
        // The old object 8 stays in the bytes. A reader that starts from the last startxref meets
        // the new offset first and reaches the rest through /Prev.
        pdf.Object(8, "<</Title(Cover, revised)/Producer(cover generator)>>");
        pdf.EndSection("/Size 10/Root 1 0 R/Info 8 0 R");
    }
    return pdf.Bytes();
}

// By default a reader goes from the catalog through 7, 9 and 10 to the stream 11. The file name
// enters literal strings as it stands, so the caller must escape backslashes and unpaired
// parentheses.
std::string Embedded(const EmbedOptions& options)
{
    PdfBuilder pdf(options.prefix);
    pdf.Object(1, "<</Type/Catalog/Pages 2 0 R" + options.catalogNames + ">>");
    pdf.Object(2, "<</Type/Pages/Kids[3 0 R]/Count 1>>");
    pdf.Object(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>");
    pdf.Object(7, options.names);
    std::string info = "<</Title(Embedded)";
    if (!options.orvantaEntry.empty()) info += "/Orvanta(" + options.orvantaEntry + ")";
    pdf.Object(8, info + ">>");
    pdf.Object(9, "<</Names[(" + options.fileName + ")10 0 R]>>");
    pdf.Object(10, "<</F(" + options.fileName + ")/EF<</F 11 0 R>>/Type/Filespec>>");
    std::string entries = "/Type/EmbeddedFile";
    if (options.flate) entries += "/Filter/FlateDecode";
    // This /Size is the length before compression, 27 for the default data, while /Length is that
    // of the stored bytes.
    if (options.declareSize) entries += "/Params<</Size " + std::to_string(options.data.size()) + ">>";
    pdf.Stream(11, entries, options.flate ? Deflate(options.data) : options.data);
    pdf.EndSection("/Size 12/Root 1 0 R/Info 8 0 R");
    return pdf.Bytes();
}

std::vector<std::pair<std::string, std::string>> CoverSet()
{
    CoverOptions names;
    names.names = true;
    CoverOptions metadata;
    metadata.metadata = true;
    CoverOptions incremental;
    incremental.incremental = true;
    CoverOptions element;
    element.element = "Orvanta:1.0:xlsx";
    CoverOptions all = names;
    all.metadata = all.incremental = true;
    EmbedOptions flate;
    flate.flate = true;
    return {{"plain.pdf", Cover()},
            {"names.pdf", Cover(names)},
            {"metadata.pdf", Cover(metadata)},
            {"incremental.pdf", Cover(incremental)},
            {"element.pdf", Cover(element)},
            {"names-metadata-incremental.pdf", Cover(all)},
            {"embedded.pdf", Embedded()},
            {"embedded-flate.pdf", Embedded(flate)}};
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state, so a folder that does not exist is
    // reported here too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> WriteCoverSet(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> paths;
    for (auto& [name, bytes] : CoverSet()) {
        paths.push_back(folder / name);
        WriteFile(paths.back(), bytes);
    }
    return paths;
}

// argv must hold at least the program's name. The answer is also -1 when the pipe cannot be made,
// which leaves output untouched, or when a signal ends the child.
int Run(const std::vector<std::string>& argv, std::string* output, bool errors)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (errors) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, read never reports the end of the data, so this must
    // come before the loop.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    // The pipe is emptied before waitpid, because a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    if (output) *output = text;
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool HaveQpdf()
{
    return Run({"qpdf", "--version"}) == 0;
}

bool HavePdfdetach()
{
    return Run({"pdfdetach", "-v"}) >= 0;
}

}  // namespace krpdf

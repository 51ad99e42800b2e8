// Version-2 protected files as another client writes them: the clear outer attribute block, then
// the DER of enveloped data (AES-128-CBC or triple DES) for the recipients, around DSA-signed data
// (or, unsigned, around the plain content) whose content is the inner attribute block followed by
// the file's bytes. The blocks are given whole, ended by their two line feeds, so that tests can
// also give malformed ones.
#pragma once

#include <string>
#include <vector>

#include "tn/cert.h"
#include "tn/idlist.h"
#include "tn/key.h"
#include "tn/libctx.h"

namespace krlv2 {

using Bytes = std::vector<unsigned char>;

// An attribute block: "<LeafvaneAttributes>", the child elements given as XML, the end tag and
// two line feeds.
std::string Block(const std::string& children);
// The children a typical writer puts in each block.
std::string OuterChildren();
std::string InnerChildren(const std::string& fileName);

struct V2File {
    std::string outer;  // the whole outer block
    std::string inner;  // the whole inner block
    Bytes content;
    TnKeyObject* signingKey = nullptr;  // null: the content is not signed
    TnCertObject* signingCert = nullptr;
    bool aes = true;
};

// Writes the file; 0, or the first failing status.
int Write(TnLibCtx* lib, TnIdentityList* recipients, const V2File& file, Bytes* out);

// The MD5 of the bytes as hexadecimal digits.
std::string Md5Hex(const Bytes& data, bool upperCase = false);
// A PDF form made by hand around a protected file, with the lines a test changes: the file's
// dictionary, the stream object with `lengthLine` before "stream", and `checksumLine` in the
// object after it.
Bytes PdfForm(const Bytes& file, const std::string& lengthLine, const std::string& checksumLine);
// The same with the true length and checksum.
Bytes PdfForm(const Bytes& file);

}  // namespace krlv2

// The rule set as the loader builds it and the evaluation reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pluginlib/TgPolicy.h"

namespace tgrules {

// A pattern cut into its pieces once, at load: '*', '?' or one literal character (a byte, or in
// UTF-8 patterns a whole sequence), escapes resolved.
class Pattern {
public:
    Pattern(std::string text, bool utf8);
    bool Matches(std::string_view value) const;
    const std::string& text() const { return text_; }

private:
    enum Kind : uint8_t { kStar, kOne, kLiteral };
    struct Piece {
        Kind kind;
        uint8_t length;   // bytes of a literal
        uint32_t offset;  // of a literal, in text_
    };
    size_t Unit(std::string_view value, size_t at) const;

    std::string text_;
    bool utf8_;
    std::vector<Piece> pieces_;
};

// Whether the bytes split entirely into sequences of a lead byte (1 to 6 bytes by its high bits)
// and continuation bytes; nothing else is checked.
bool IsUtf8(std::string_view text);

enum MatchKind { kEnvFrom = 1, kEnvTo = 2, kHdrFrom = 3, kHdrTo = 4, kHdrSubject = 5, kCustom = 6 };

struct DirectoryMatch {
    int directory = 0;  // 0 ActiveDirectory
    int test = 1;       // 1 isMemberOf
    std::string group;
};

struct Match {
    int kind = 0;
    std::string header;  // kind 6 only
    bool hasHeader = false;
    std::vector<Pattern> patterns;
    std::vector<DirectoryMatch> directories;
};

struct Rule {
    int action = kTgPass;
    int failAction = kTgPass;
    int logging = 1;
    std::vector<Match> matches;
};

struct HeaderOp {
    std::string name;
    bool hasName = false;
    std::string value;
    int when = 0;  // bits: 1 pass, 2 decrypt, 4 encrypt
};

struct Directory {
    TgDirectoryCallback callback = nullptr;
    void* userData = nullptr;
};

}  // namespace tgrules

struct TgPolicy {
    int defaultEncryptFail = kTgDrop;
    int defaultDecryptFail = kTgPass;
    int defaultLogging = 1;
    std::vector<tgrules::HeaderOp> added;
    std::vector<tgrules::HeaderOp> deleted;
    std::vector<tgrules::Rule> rules;
    tgrules::Directory directories[2];
    std::vector<std::string> groups;
};

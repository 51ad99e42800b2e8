/*
 * Runs registrar scripts, texts that describe registry keys and values under HKCR, HKCU or HKLM to
 * be written or removed. Lex cuts the script into tokens, Parser builds a tree of Node objects for
 * each root and fills in %NAME% replacements, and Register or Unregister walks that tree against
 * the registry. The whole script is parsed before the first registry call, so a syntax error
 * changes nothing, whereas a registry error stops the walk midway. The last functions generate
 * such scripts, so their output has to follow the grammar that Lex and Parser accept.
 */
#include "platform/com_registrar.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/registry.h"
#include "platform/resources.h"

namespace {

// Registry data in the type and byte form that RegSetValueExW takes, so writing needs no further
// conversion.
struct Value {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// One key of the script. The flag steers both directions: kNoRemove keeps the key on removal,
// kForceRemove clears it before writing, and kDelete removes it on registration and does nothing
// on removal.
struct Node {
    enum Flag { kNone, kNoRemove, kForceRemove, kDelete } flag = kNone;
    std::u16string name;
    // Tells a key without a default value from one whose default is empty text.
    bool hasDefault = false;
    Value defaultValue;
    std::vector<std::pair<std::u16string, Value>> values;
    std::vector<std::unique_ptr<Node>> children;
};

struct Root {
    HKEY key;
    std::vector<std::unique_ptr<Node>> children;
};

struct Token {
    std::u16string text;
    // Quoting takes away special meaning: a brace, an equals sign or the word val in quotes is an
    // ordinary name or text.
    bool quoted = false;
};

bool IsSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

// Splits at white space, equals signs and quotes. Braces do not split, so a brace must stand
// apart: a{ is one word. For example, val X=s 'it''s' gives val, X, =, s and the quoted text it's.
// An unterminated quote makes the result false.
bool Lex(std::u16string_view s, std::vector<Token>* out)
{
    std::size_t i = 0;
    while (i < s.size()) {
        if (IsSpace(s[i])) {
            ++i;
            continue;
        }
        Token t;
        if (s[i] == u'\'') {
            t.quoted = true;
            ++i;
            for (;;) {
                if (i >= s.size()) return false;  // unterminated
                if (s[i] == u'\'') {
                    // Two quotes in a row stand for one quote inside the text.
                    if (i + 1 < s.size() && s[i + 1] == u'\'') {
                        t.text.push_back(u'\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                t.text.push_back(s[i++]);
            }
        } else if (s[i] == u'=') {
            t.text.push_back(u'=');
            ++i;
        } else {
            while (i < s.size() && !IsSpace(s[i]) && s[i] != u'=' && s[i] != u'\'') t.text.push_back(s[i++]);
        }
        out->push_back(std::move(t));
    }
    return true;
}

// Recursive descent over the token list, with pos_ at the next unread token. Malformed scripts end
// in DISP_E_EXCEPTION, an unknown replacement name in E_INVALIDARG.
class Parser {
public:
    Parser(std::vector<Token> tokens, const platform::com::RegistrarReplacements& replacements)
        : tokens_(std::move(tokens)), replacements_(replacements)
    {
    }

    HRESULT Parse(std::vector<Root>* roots)
    {
        while (pos_ < tokens_.size()) {
            Root root;
            const Token& t = tokens_[pos_++];
            if (t.quoted || !RootKey(t.text, &root.key)) return DISP_E_EXCEPTION;
            if (!Expect(u"{")) return DISP_E_EXCEPTION;
            if (HRESULT hr = Block(&root.children, nullptr); FAILED(hr)) return hr;
            roots->push_back(std::move(root));
        }
        return S_OK;
    }

private:
    static bool RootKey(const std::u16string& name, HKEY* key)
    {
        if (platform::EqualsNoCase(name, u"HKCR") || platform::EqualsNoCase(name, u"HKEY_CLASSES_ROOT"))
            *key = HKEY_CLASSES_ROOT;
        else if (platform::EqualsNoCase(name, u"HKCU") || platform::EqualsNoCase(name, u"HKEY_CURRENT_USER"))
            *key = HKEY_CURRENT_USER;
        else if (platform::EqualsNoCase(name, u"HKLM") || platform::EqualsNoCase(name, u"HKEY_LOCAL_MACHINE"))
            *key = HKEY_LOCAL_MACHINE;
        else
            return false;
        return true;
    }

    bool Peek(std::u16string_view text) const
    {
        return pos_ < tokens_.size() && !tokens_[pos_].quoted && tokens_[pos_].text == text;
    }
    bool Expect(std::u16string_view text)
    {
        if (!Peek(text)) return false;
        ++pos_;
        return true;
    }

    // %NAME% substitution inside one word.
    HRESULT Substitute(const std::u16string& in, std::u16string* out)
    {
        out->clear();
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i] != u'%') {
                out->push_back(in[i]);
                continue;
            }
            std::size_t end = in.find(u'%', i + 1);
            if (end == std::u16string::npos) return DISP_E_EXCEPTION;
            // Two percent signs stand for a plain one: a%%b becomes a%b.
            if (end == i + 1) {
                out->push_back(u'%');
            } else {
                std::u16string_view name(in.data() + i + 1, end - i - 1);
                bool found = false;
                for (const auto& [key, value] : replacements_) {
                    if (platform::EqualsNoCase(key, name)) {
                        *out += value;
                        found = true;
                        break;
                    }
                }
                if (!found) return E_INVALIDARG;
            }
            // Goes on behind the closing percent sign of the input. The inserted value is not
            // scanned again, so a percent sign in it stays literal.
            i = end;
        }
        return S_OK;
    }

    HRESULT Word(std::u16string* out)
    {
        if (pos_ >= tokens_.size()) return DISP_E_EXCEPTION;
        const Token& t = tokens_[pos_];
        if (!t.quoted && (t.text == u"{" || t.text == u"}" || t.text == u"=")) return DISP_E_EXCEPTION;
        ++pos_;
        return Substitute(t.text, out);
    }

    // Reads a type letter and then one word: s is REG_SZ, e REG_EXPAND_SZ, d REG_DWORD and b
    // REG_BINARY. The letter may be in either case but must not be quoted.
    HRESULT ParseValue(Value* v)
    {
        if (pos_ >= tokens_.size() || tokens_[pos_].quoted) return DISP_E_EXCEPTION;
        std::u16string type = tokens_[pos_++].text;
        std::u16string text;
        if (HRESULT hr = Word(&text); FAILED(hr)) return hr;
        if (platform::EqualsNoCase(type, u"s") || platform::EqualsNoCase(type, u"e")) {
            v->type = platform::EqualsNoCase(type, u"s") ? REG_SZ : REG_EXPAND_SZ;
            const BYTE* p = reinterpret_cast<const BYTE*>(text.c_str());
            // The + 1 stores the terminating zero too: ab takes 6 bytes.
            v->data.assign(p, p + (text.size() + 1) * sizeof(char16_t));
        } else if (platform::EqualsNoCase(type, u"d")) {
            std::string digits;
            if (!platform::Utf16ToUtf8(text, digits) || digits.empty()) return DISP_E_EXCEPTION;
            char* end = nullptr;
            errno = 0;
            // Base 0 lets the prefix choose the base: 16, 0x10 and 020 all give 16. errno is
            // cleared first because strtoull sets it on overflow but does not reset it on success.
            unsigned long long n = std::strtoull(digits.c_str(), &end, 0);
            // *end catches trailing characters, as in 12x. The minus sign needs its own test
            // because strtoull accepts it and negates the number in unsigned arithmetic.
            if (*end || errno || n > 0xFFFFFFFFull || digits[0] == '-') return DISP_E_EXCEPTION;
            DWORD d = static_cast<DWORD>(n);
            v->type = REG_DWORD;
            v->data.assign(reinterpret_cast<const BYTE*>(&d), reinterpret_cast<const BYTE*>(&d) + 4);
        } else if (platform::EqualsNoCase(type, u"b")) {
            // Two hex digits make one byte: 0aFF gives the bytes 0A and FF, and an odd count is
            // refused.
            if (text.size() % 2) return DISP_E_EXCEPTION;
            v->type = REG_BINARY;
            for (std::size_t i = 0; i < text.size(); i += 2) {
                auto hex = [](char16_t c) -> int {
                    if (c >= u'0' && c <= u'9') return c - u'0';
                    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
                    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
                    return -1;
                };
                int hi = hex(text[i]), lo = hex(text[i + 1]);
                if (hi < 0 || lo < 0) return DISP_E_EXCEPTION;
                v->data.push_back(static_cast<BYTE>(hi * 16 + lo));
            }
        } else {
            return DISP_E_EXCEPTION;
        }
        return S_OK;
    }

    // Entries up to the closing brace.
    HRESULT Block(std::vector<std::unique_ptr<Node>>* children, Node* owner)
    {
        for (;;) {
            if (pos_ >= tokens_.size()) return DISP_E_EXCEPTION;
            if (Expect(u"}")) return S_OK;
            const Token& t = tokens_[pos_];
            if (!t.quoted && platform::EqualsNoCase(t.text, u"val")) {
                if (!owner) return DISP_E_EXCEPTION;  // values belong to a key, not to a root
                ++pos_;
                std::u16string name;
                if (HRESULT hr = Word(&name); FAILED(hr)) return hr;
                if (!Expect(u"=")) return DISP_E_EXCEPTION;
                Value v;
                if (HRESULT hr = ParseValue(&v); FAILED(hr)) return hr;
                owner->values.emplace_back(std::move(name), std::move(v));
                continue;
            }
            auto node = std::make_unique<Node>();
            // An unquoted flag word is consumed and the key's name must follow; in quotes the same
            // word is the name itself.
            if (!t.quoted) {
                if (platform::EqualsNoCase(t.text, u"NoRemove"))
                    node->flag = Node::kNoRemove;
                else if (platform::EqualsNoCase(t.text, u"ForceRemove"))
                    node->flag = Node::kForceRemove;
                else if (platform::EqualsNoCase(t.text, u"Delete"))
                    node->flag = Node::kDelete;
                if (node->flag != Node::kNone) ++pos_;
            }
            if (HRESULT hr = Word(&node->name); FAILED(hr)) return hr;
            // The name is checked after substitution. A backslash would turn it into a path over
            // several levels, and an empty name would no longer point at a child, while Register
            // and Unregister delete whole trees by this name.
            if (node->name.empty() || node->name.find(u'\\') != std::u16string::npos) return DISP_E_EXCEPTION;
            if (Expect(u"=")) {
                node->hasDefault = true;
                if (HRESULT hr = ParseValue(&node->defaultValue); FAILED(hr)) return hr;
            }
            if (Expect(u"{")) {
                if (HRESULT hr = Block(&node->children, node.get()); FAILED(hr)) return hr;
            }
            children->push_back(std::move(node));
        }
    }

    std::vector<Token> tokens_;
    // Held by reference, so the caller's replacements must outlive the parser.
    const platform::com::RegistrarReplacements& replacements_;
    std::size_t pos_ = 0;
};

HRESULT FromWin32(LSTATUS e)
{
    return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(e));
}

HRESULT SetValue(HKEY key, const char16_t* name, const Value& v)
{
    return FromWin32(RegSetValueExW(key, name, 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())));
}

// Writes one key and its subtree, the parent first because its open handle is needed to create the
// children. The first error ends the loops through hr, and the key is closed either way. kNone and
// kNoRemove act alike here.
HRESULT Register(HKEY parent, const Node& node)
{
    if (node.flag == Node::kDelete || node.flag == Node::kForceRemove) {
        // For kForceRemove this clears what an earlier registration left, and the key is made anew
        // below. A tree that does not exist is no error.
        LSTATUS e = RegDeleteTreeW(parent, node.name.c_str());
        if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return FromWin32(e);
        if (node.flag == Node::kDelete) return S_OK;
    }
    HKEY key = nullptr;
    if (HRESULT hr = FromWin32(
            RegCreateKeyExW(parent, node.name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr));
        FAILED(hr)) {
        return hr;
    }
    HRESULT hr = node.hasDefault ? SetValue(key, nullptr, node.defaultValue) : S_OK;
    for (std::size_t i = 0; SUCCEEDED(hr) && i < node.values.size(); ++i) {
        hr = SetValue(key, node.values[i].first.c_str(), node.values[i].second);
    }
    for (std::size_t i = 0; SUCCEEDED(hr) && i < node.children.size(); ++i) hr = Register(key, *node.children[i]);
    RegCloseKey(key);
    return hr;
}

// Undoes Register according to the flags. An unmarked or kForceRemove key goes with everything
// below it, including entries the script never mentioned, so a key shared with others needs
// kNoRemove; such a key stays, and the walk continues inside it.
HRESULT Unregister(HKEY parent, const Node& node)
{
    // Register deleted this key rather than writing it, so there is nothing to take back.
    if (node.flag == Node::kDelete) return S_OK;
    if (node.flag != Node::kNoRemove) {
        LSTATUS e = RegDeleteTreeW(parent, node.name.c_str());
        return e == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(e);
    }
    HKEY key = nullptr;
    LSTATUS e = RegOpenKeyExW(parent, node.name.c_str(), 0, KEY_READ | KEY_WRITE, &key);
    if (e == ERROR_FILE_NOT_FOUND) return S_OK;
    if (e) return FromWin32(e);
    HRESULT hr = S_OK;
    // A kept key loses the values named in the script; its default value stays.
    for (std::size_t i = 0; SUCCEEDED(hr) && i < node.values.size(); ++i) {
        LSTATUS d = RegDeleteValueW(key, node.values[i].first.c_str());
        if (d != ERROR_SUCCESS && d != ERROR_FILE_NOT_FOUND) hr = FromWin32(d);
    }
    for (std::size_t i = 0; SUCCEEDED(hr) && i < node.children.size(); ++i) hr = Unregister(key, *node.children[i]);
    RegCloseKey(key);
    return hr;
}

}  // namespace

namespace platform::com {

HRESULT UpdateRegistryFromScript(std::u16string_view script, const RegistrarReplacements& replacements, bool doRegister)
{
    try {
        std::vector<Token> tokens;
        if (!Lex(script, &tokens)) return DISP_E_EXCEPTION;
        std::vector<Root> roots;
        Parser parser(std::move(tokens), replacements);
        if (HRESULT hr = parser.Parse(&roots); FAILED(hr)) return hr;
        for (const Root& root : roots) {
            for (const auto& child : root.children) {
                HRESULT hr = doRegister ? Register(root.key, *child) : Unregister(root.key, *child);
                if (FAILED(hr)) return hr;
            }
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UpdateRegistryFromResource(HMODULE module, UINT id, const RegistrarReplacements& replacements, bool doRegister)
{
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), u"REGISTRY");
    if (!found) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
    const auto* text = static_cast<const char16_t*>(LockResource(LoadResource(module, found)));
    const DWORD size = SizeofResource(module, found);
    if (!text) return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
    // The text is read as UTF-16 and size is in bytes: 200 bytes make 100 characters. The view
    // carries the length, so the resource needs no terminator.
    return UpdateRegistryFromScript(std::u16string_view(text, size / sizeof(char16_t)), replacements, doRegister);
}

namespace {

// The counterpart of the quote handling in Lex: it's becomes 'it''s'. A percent sign passes
// through unchanged and keeps its meaning for Substitute.
std::u16string Quoted(std::u16string_view text)
{
    std::u16string q = u"'";
    for (char16_t c : text) {
        q += c;
        if (c == u'\'') q += c;
    }
    return q + u"'";
}

}  // namespace

// Both program ids must be non-empty, because the parser refuses an empty key name. Whoever runs
// the script has to supply the replacement MODULE, and APPID as well when appId is set, or
// Substitute fails with E_INVALIDARG.
std::u16string ClassRegistrationScript(const ClassScriptEntry& e)
{
    const std::u16string clsid = Quoted(GuidToString(e.clsid));
    const std::u16string description = Quoted(e.description);
    std::u16string s = u"HKCR\n{\n";
    s += u"  " + Quoted(e.progId) + u" = s " + description + u"\n  {\n    CLSID = s " + clsid + u"\n  }\n";
    s += u"  " + Quoted(e.versionIndependentProgId) + u" = s " + description + u"\n  {\n    CLSID = s " + clsid + u"\n";
    if (e.curVer) s += u"    CurVer = s " + Quoted(e.progId) + u"\n";
    s += u"  }\n";
    // The CLSID key is shared by all classes, so NoRemove keeps it on removal. The class's own key
    // is ForceRemove: rebuilt on each registration and deleted whole on removal.
    s += u"  NoRemove CLSID\n  {\n    ForceRemove " + clsid + u" = s " + description + u"\n    {\n";
    s += u"      ProgID = s " + Quoted(e.progId) + u"\n      VersionIndependentProgID = s " +
         Quoted(e.versionIndependentProgId) + u"\n";
    if (e.programmable) s += u"      ForceRemove 'Programmable'\n";
    s += u"      InprocServer32 = s '%MODULE%'\n      {\n";
    if (!e.threadingModel.empty()) s += u"        val ThreadingModel = s " + Quoted(e.threadingModel) + u"\n";
    s += u"      }\n";
    if (e.appId) s += u"      val AppID = s '%APPID%'\n";
    if (!e.typeLib.empty()) s += u"      'TypeLib' = s " + Quoted(e.typeLib) + u"\n";
    s += u"    }\n  }\n}\n";
    return s;
}

// Describes two keys under the shared AppID key: one named by the id, with the name as its default
// text, and one named after the module, whose AppID value leads back to the id. For the name Foo
// the second key is Foo.DLL. The script needs the replacement APPID.
std::u16string AppIdRegistrationScript(std::u16string_view name)
{
    return u"HKCR\n{\n  NoRemove AppID\n  {\n    '%APPID%' = s " + Quoted(name) + u"\n    " +
           Quoted(std::u16string(name) + u".DLL") + u"\n    {\n      val AppID = s '%APPID%'\n    }\n  }\n}\n";
}

}  // namespace platform::com

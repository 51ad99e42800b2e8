// The FM template engine: compiles a template text into echo and interpolation elements below one
// compound root, and writes them with variables from a data-node tree.
#include <cstring>

#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/datanode/datanode.h"
#include "ibe/template/templateobj.h"
#include "tn/memory.h"

// Turns template text into a flat list of elements once, then replays that list for a write.
// TnTemplateImplFM hooks compile, write and destroy into a template object and gives it the
// FMTemplateData they share. Compiling pulls bytes through FMTemplateGetChar, lets NextToken find
// the next markup, and appends the text before it, followed by the parsed interpolation; comments
// and directive openers yield no element. Writing calls the elements' function pointers in list
// order, so a compile has to succeed before a write. The next compile or the destroy frees the
// list.
static constexpr const char* kTarnModule = "ibe/template/fmtemplate";

namespace {

enum ElementKind : int32_t { kEcho = 1, kInterpolation = 2, kCompound = 3 };

// Common head of the element types. It is their first member, so a pointer to it can be cast back
// to the full element, and write and free stand in for virtual methods.
struct FMTemplateElement {
    FMTemplateElement* next;
    FMTemplateElement* parent;
    int32_t kind;
    int (*write)(const FMTemplateElement* element, TnDataNodeObject* variables, TnStreamObject* output);
    void (*free)(FMTemplateElement* element, TnLibCtx* lib);
};

struct FMEchoTemplateElement {
    FMTemplateElement base;
    char* text;  // not terminated
    uint32_t length;
};

struct FMInterpolationTemplateElement {
    FMTemplateElement base;
    char* expression;  // terminated, white space removed
};

struct FMCompoundTemplateElement {
    FMTemplateElement base;
    FMTemplateElement* first;
    FMTemplateElement* last;
};

// Kept in the template's localData. While root is null, a write reports
// TN_ERROR_INVALID_CALL_ORDER.
struct FMTemplateData {
    FMCompoundTemplateElement* root;  // null until compiled
};

// ----- elements -----

int FMEchoTemplateElementWrite(const FMTemplateElement* element, TnDataNodeObject*, TnStreamObject* output)
{
    auto* echo = reinterpret_cast<const FMEchoTemplateElement*>(element);
    int status = TnStreamWrite(output, echo->text, echo->length);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, nullptr, status);
    return status;
}

// Resolves the expression at write time, so one compiled template can be written with different
// variables. A stream node is copied in pieces of up to 1000 bytes, other nodes give their string
// value, and a null or empty string writes nothing. A failed resolve is returned and so ends the
// whole write.
int FMInterpolationTemplateElementWrite(const FMTemplateElement* element, TnDataNodeObject* variables,
                                        TnStreamObject* output)
{
    auto* interpolation = reinterpret_cast<const FMInterpolationTemplateElement*>(element);
    TnDataNodeObject* node = nullptr;
    int status = TnDataNodeResolveChild(variables, interpolation->expression, 0, &node);
    if (status == TN_SUCCESS && node->type == TN_DATA_NODE_STREAM) {
        TnStreamObject* stream = node->value.stream;
        TnStreamSize position = 0;
        status = TnStreamGetPosition(stream, &position);
        // Goes back to the start because an earlier use may have left the stream at its end: a
        // template that names the same stream variable twice writes its content both times.
        if (status == TN_SUCCESS && position != 0) status = TnStreamSetPosition(stream, 0, TN_STREAM_FROM_START);
        unsigned char chunk[1000];
        while (status == TN_SUCCESS) {
            TnStreamSize got = 0;
            status = TnStreamRead(stream, chunk, sizeof(chunk), &got);
            if (status == TN_ERROR_END_OF_STREAM || (status == TN_SUCCESS && got == 0)) {
                status = TN_SUCCESS;
                break;
            }
            if (status == TN_SUCCESS) status = TnStreamWrite(output, chunk, got);
        }
    } else if (status == TN_SUCCESS && node->stringValue && node->stringValue[0]) {
        status = TnStreamWrite(output, node->stringValue, TnStreamSize(std::strlen(node->stringValue)));
    }
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, nullptr, status);
    return status;
}

// Stops at the first child that fails. Output of the children before it has already gone to the
// stream and is not taken back.
int FMCompoundTemplateElementWrite(const FMTemplateElement* element, TnDataNodeObject* variables,
                                   TnStreamObject* output)
{
    auto* compound = reinterpret_cast<const FMCompoundTemplateElement*>(element);
    for (const FMTemplateElement* child = compound->first; child; child = child->next) {
        int status = child->write(child, variables, output);
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(nullptr, nullptr, status);
            return status;
        }
    }
    return TN_SUCCESS;
}

void FreeEcho(FMTemplateElement* element, TnLibCtx* lib)
{
    auto* echo = reinterpret_cast<FMEchoTemplateElement*>(element);
    TnFree(lib, &echo->text);
    TnFree(lib, &echo);
}

void FreeInterpolation(FMTemplateElement* element, TnLibCtx* lib)
{
    auto* interpolation = reinterpret_cast<FMInterpolationTemplateElement*>(element);
    TnFree(lib, &interpolation->expression);
    TnFree(lib, &interpolation);
}

void FreeCompound(FMTemplateElement* element, TnLibCtx* lib)
{
    auto* compound = reinterpret_cast<FMCompoundTemplateElement*>(element);
    for (FMTemplateElement* child = compound->first; child;) {
        // Read before the child is freed, since the link lives inside it.
        FMTemplateElement* next = child->next;
        child->free(child, lib);
        child = next;
    }
    TnFree(lib, &compound);
}

// Takes over the child, which from here on is freed with the parent. The last pointer keeps
// elements in text order without walking the list. The child's next must be null, as the zeroed
// allocation leaves it.
void Append(FMCompoundTemplateElement* parent, FMTemplateElement* child)
{
    child->parent = &parent->base;
    if (parent->last) {
        parent->last->next = child;
    } else {
        parent->first = child;
    }
    parent->last = child;
}

// Copies the text, because the caller reuses its buffer for the next token. The element is linked
// after the copy has succeeded, so the list holds no half-built echo.
int AppendEcho(FMCompoundTemplateElement* parent, const char* text, uint32_t length, TnLibCtx* lib)
{
    auto* echo = static_cast<FMEchoTemplateElement*>(TARN_ALLOC_ZERO(lib, sizeof(FMEchoTemplateElement), 0));
    if (echo) echo->text = static_cast<char*>(TarnDupBytes(lib, text, length, 0, __func__, __LINE__));
    if (!echo || !echo->text) {
        TnFree(lib, &echo);
        return TN_ERROR_MEMORY;
    }
    echo->length = length;
    echo->base.kind = kEcho;
    echo->base.write = FMEchoTemplateElementWrite;
    echo->base.free = FreeEcho;
    Append(parent, &echo->base);
    return TN_SUCCESS;
}

// ----- compiling -----

constexpr int kEndOfInput = -1;

// A growable byte buffer through the library context.
struct Bytes {
    char* data = nullptr;
    uint32_t length = 0;
    uint32_t capacity = 0;

    int Add(TnLibCtx* lib, char c)
    {
        // Grown whenever it is two bytes short of full, so a terminator always fits.
        if (length + 2 >= capacity) {
            // Starts at 64 bytes and then doubles: a capacity of 64 grows to 128 when length
            // reaches 62. At a capacity of 2^31 the doubling wraps to 0, which the next check
            // turns into a memory error.
            const uint32_t fresh = capacity ? capacity * 2 : 64;
            if (fresh <= capacity || TnRealloc(lib, fresh, 0, &data) != TN_SUCCESS) return TN_ERROR_MEMORY;
            capacity = fresh;
        }
        data[length++] = c;
        data[length] = '\0';
        return TN_SUCCESS;
    }
};

// The compiler's input: the template stream read in chunks, a small last-in-first-out push-back
// store, and the text consumed since the last token (what becomes the next echo element).
struct FMTemplateStreamInfo {
    TnLibCtx* lib;
    TnStreamObject* input;
    unsigned char chunk[4096];
    TnStreamSize chunkLength;
    TnStreamSize chunkPosition;
    // Set at the end of the stream so that the input is not read again; later calls keep giving
    // kEndOfInput once the pushed-back bytes are used up.
    bool ended;
    // NextToken puts back at most two bytes at a time: for "<#-x" first the "x" and then the "-",
    // so that they come out again in text order.
    unsigned char pushBack[4];
    uint32_t pushed;
    Bytes consumed;
};

// One byte into *c, or kEndOfInput. A NUL byte is text like any other.
int FMTemplateGetChar(FMTemplateStreamInfo* in, int* c)
{
    *c = kEndOfInput;
    unsigned char byte;
    if (in->pushed) {
        byte = in->pushBack[--in->pushed];
    } else {
        if (in->chunkPosition == in->chunkLength && !in->ended) {
            TnStreamSize got = 0;
            int status = TnStreamRead(in->input, in->chunk, sizeof(in->chunk), &got);
            if (status == TN_ERROR_END_OF_STREAM || (status == TN_SUCCESS && got == 0)) {
                in->ended = true;
                got = 0;
            } else if (status != TN_SUCCESS) {
                TARN_LOG_APPEND(in->lib, nullptr, status);
                return status;
            }
            in->chunkLength = got;
            in->chunkPosition = 0;
        }
        if (in->chunkPosition == in->chunkLength) return TN_SUCCESS;
        byte = in->chunk[in->chunkPosition++];
    }
    // Bytes from the push-back store are added again too, which matches PushBack having removed
    // them from the consumed text.
    int status = in->consumed.Add(in->lib, char(byte));
    if (status != TN_SUCCESS) {
        TARN_LOG_ORIGIN(in->lib, nullptr, status);
        return status;
    }
    *c = byte;
    return TN_SUCCESS;
}

// Hands a byte back: it was not consumed after all.
void PushBack(FMTemplateStreamInfo* in, int c)
{
    if (c == kEndOfInput) return;
    // The byte must be the last one still in the consumed text, because that text is shortened by
    // one from its end.
    in->pushBack[in->pushed++] = (unsigned char)c;
    in->consumed.data[--in->consumed.length] = '\0';
}

// Parses what follows "${" up to "}" and appends the element: "${ a.b[0] }" is stored as "a.b[0]".
// White space is dropped wherever it stands, so "a b" becomes "ab". Other characters outside the
// kept set fail the compile, and so does the end of input, whose -1 is not in the set.
int FMTemplateParseInterpolation(FMTemplateStreamInfo* in, FMCompoundTemplateElement* parent)
{
    Bytes expression;
    int status = TN_SUCCESS;
    while (status == TN_SUCCESS) {
        int c = 0;
        status = FMTemplateGetChar(in, &c);
        if (status != TN_SUCCESS || c == '}') break;
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '[' || c == ']' || c == '_';
        status = keep ? expression.Add(in->lib, char(c)) : TN_ERROR_DATA_NODE_INVALID_EXPRESSION;
        if (status != TN_SUCCESS) TARN_LOG_ORIGIN(in->lib, nullptr, status);
    }
    if (status == TN_SUCCESS && !expression.data) {  // "${}" names the variables node itself
        // An empty expression still needs an allocated, terminated string for the resolve; adding
        // a NUL byte forces the allocation.
        status = expression.Add(in->lib, '\0');
        expression.length = 0;
    }
    FMInterpolationTemplateElement* element = nullptr;
    if (status == TN_SUCCESS) {
        element = static_cast<FMInterpolationTemplateElement*>(
            TARN_ALLOC_ZERO(in->lib, sizeof(FMInterpolationTemplateElement), 0));
        if (!element) {
            status = TN_ERROR_MEMORY;
            TARN_LOG_ORIGIN(in->lib, nullptr, status);
        }
    }
    if (status != TN_SUCCESS) {
        TnFree(in->lib, &expression.data);
        return status;
    }
    // The buffer now belongs to the element, and FreeInterpolation frees it.
    element->expression = expression.data;
    element->base.kind = kInterpolation;
    element->base.write = FMInterpolationTemplateElementWrite;
    element->base.free = FreeInterpolation;
    Append(parent, &element->base);
    return TN_SUCCESS;
}

// Skips to the first ">" with at least two dashes straight before it. The opening dashes do not
// count, as the run starts at 0: "<#-->" is still open, while "<#-- a --->" closes with a run of
// three.
int FMTemplateParseComment(FMTemplateStreamInfo* in)
{
    uint32_t dashes = 0;
    for (;;) {
        int c = 0;
        int status = FMTemplateGetChar(in, &c);
        if (status != TN_SUCCESS) return status;
        if (c == kEndOfInput) {
            // An unclosed comment would swallow the rest of the page.
            TARN_LOG_ORIGIN(in->lib, nullptr, TN_ERROR_INVALID_INPUT);
            return TN_ERROR_INVALID_INPUT;
        }
        if (c == '>' && dashes >= 2) return TN_SUCCESS;
        dashes = c == '-' ? dashes + 1 : 0;
    }
}

enum Token { kText, kInterpolationStart, kCommentStart, kDirective, kEnd };

// Reads up to the next token. Text characters are simply consumed; *tokenLength is the number of
// consumed characters that belong to the token.
int NextToken(FMTemplateStreamInfo* in, Token* token, uint32_t* tokenLength)
{
    // For "a</b<#if" the "</" makes no tag with "b", so reading goes on to "<#". The "i" is put
    // back and a directive of length 2 is returned, with "a</b<#" as the consumed text.
    for (;;) {
        int c = 0, d = 0, e = 0;
        int status = FMTemplateGetChar(in, &c);
        if (status != TN_SUCCESS) return status;
        if (c == kEndOfInput) {
            *token = kEnd;
            *tokenLength = 0;
            return TN_SUCCESS;
        }
        if (c == '$') {
            if ((status = FMTemplateGetChar(in, &d)) != TN_SUCCESS) return status;
            if (d == '{') {
                *token = kInterpolationStart;
                *tokenLength = 2;
                return TN_SUCCESS;
            }
            PushBack(in, d);  // the "$" alone is text; what follows is looked at afresh
            continue;
        }
        if (c != '<') continue;
        // A byte after "<" or "</" that makes no tag with it is looked at afresh, as after "$":
        // otherwise "<${x}" would stay unexpanded and "<<#--" would write the comment out.
        if ((status = FMTemplateGetChar(in, &d)) != TN_SUCCESS) return status;
        if (d == '#') {
            if ((status = FMTemplateGetChar(in, &e)) != TN_SUCCESS) return status;
            if (e == '-') {
                int f = 0;
                if ((status = FMTemplateGetChar(in, &f)) != TN_SUCCESS) return status;
                if (f == '-') {
                    *token = kCommentStart;
                    *tokenLength = 4;
                    return TN_SUCCESS;
                }
                PushBack(in, f);
            }
            PushBack(in, e);
            *token = kDirective;  // "<#" is dropped, the rest of the tag stays text
            *tokenLength = 2;
            return TN_SUCCESS;
        }
        if (d == '/') {
            if ((status = FMTemplateGetChar(in, &e)) != TN_SUCCESS) return status;
            if (e == '#') {
                *token = kDirective;
                *tokenLength = 3;
                return TN_SUCCESS;
            }
            PushBack(in, e);
            continue;
        }
        PushBack(in, d);
    }
}

int FMTemplateParseText(FMTemplateStreamInfo* in, FMCompoundTemplateElement* root)
{
    for (;;) {
        Token token = kEnd;
        uint32_t tokenLength = 0;
        int status = NextToken(in, &token, &tokenLength);
        // The token's own characters sit at the end of the consumed text and are cut off: "Hi ${"
        // is 5 bytes with a token of 2, so the echo is "Hi ". At the end of input the token length
        // is 0 and the whole rest becomes an echo. Adding the echo before the token is parsed
        // keeps the elements in text order.
        if (status == TN_SUCCESS && in->consumed.length > tokenLength) {
            status = AppendEcho(root, in->consumed.data, in->consumed.length - tokenLength, in->lib);
            if (status != TN_SUCCESS) TARN_LOG_ORIGIN(in->lib, nullptr, status);
        }
        // Resets the length but keeps the buffer, so later text reuses the allocation.
        in->consumed.length = 0;
        if (status != TN_SUCCESS) return status;
        if (token == kInterpolationStart) status = FMTemplateParseInterpolation(in, root);
        if (token == kCommentStart) status = FMTemplateParseComment(in);
        in->consumed.length = 0;  // the token's own text is no echo
        if (status != TN_SUCCESS) {
            TARN_LOG_APPEND(in->lib, nullptr, status);
            return status;
        }
        if (token == kEnd) return TN_SUCCESS;
    }
}

// Builds the new tree aside and stores it in data->root after the whole input has parsed, so a
// write sees either a complete tree or none. The old tree is gone even when the new text fails to
// compile.
int FMTemplateCompile(TnTemplateObject* tmpl, TnStreamObject* input)
{
    TnLibCtx* lib = tmpl->header.libCtx;
    auto* data = static_cast<FMTemplateData*>(tmpl->localData);
    if (data->root) {
        FreeCompound(&data->root->base, lib);  // a failed compilation leaves none behind
        data->root = nullptr;
    }
    auto* root = static_cast<FMCompoundTemplateElement*>(TARN_ALLOC_ZERO(lib, sizeof(FMCompoundTemplateElement), 0));
    // No constructor runs here: the zeroed memory gives the counters, the ended flag and the
    // consumed buffer their starting values.
    auto* in = static_cast<FMTemplateStreamInfo*>(TARN_ALLOC_ZERO(lib, sizeof(FMTemplateStreamInfo), 0));
    if (!root || !in) {
        TnFree(lib, &root);
        TnFree(lib, &in);
        TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    root->base.kind = kCompound;
    root->base.write = FMCompoundTemplateElementWrite;
    root->base.free = FreeCompound;
    in->lib = lib;
    in->input = input;
    int status = FMTemplateParseText(in, root);
    TnFree(lib, &in->consumed.data);
    TnFree(lib, &in);
    if (status != TN_SUCCESS) {
        FreeCompound(&root->base, lib);
        TARN_LOG_APPEND(lib, nullptr, status);
        return status;
    }
    data->root = root;
    return TN_SUCCESS;
}

// Leaves the tree unchanged, so one compile can serve several writes.
int FMTemplateWrite(TnTemplateObject* tmpl, TnDataNodeObject* variables, TnStreamObject* output)
{
    auto* data = static_cast<FMTemplateData*>(tmpl->localData);
    if (!data->root) {
        TARN_LOG_ORIGIN(nullptr, tmpl, TN_ERROR_INVALID_CALL_ORDER);
        return TN_ERROR_INVALID_CALL_ORDER;
    }
    int status = data->root->base.write(&data->root->base, variables, output);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, tmpl, status);
    return status;
}

// A template that was not compiled has no root to free. Clearing localData keeps a pointer to
// freed memory out of the object.
void FMTemplateDestroy(TnTemplateObject* tmpl)
{
    TnLibCtx* lib = tmpl->header.libCtx;
    auto* data = static_cast<FMTemplateData*>(tmpl->localData);
    if (data && data->root) FreeCompound(&data->root->base, lib);
    TnFree(lib, &data);
    tmpl->localData = nullptr;
}

}  // namespace

// Sets up a template object. handleAddress is the address of a TnTemplateObject pointer, and codes
// other than TN_CODE_TEMPLATE_SET are refused. The object is changed after the local data has been
// allocated, so a failed allocation leaves it as it was.
int TnTemplateImplFM(void* handleAddress, void* /*info*/, int code)
{
    if (code != TN_CODE_TEMPLATE_SET) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_INVALID_TYPE);
        return TN_ERROR_INVALID_TYPE;
    }
    auto* tmpl = handleAddress ? *static_cast<TnTemplateObject**>(handleAddress) : nullptr;
    if (!tmpl) {
        TARN_LOG_ORIGIN(nullptr, nullptr, TN_ERROR_NULL_ARG);
        return TN_ERROR_NULL_ARG;
    }
    TnLibCtx* lib = tmpl->header.libCtx;
    auto* data = static_cast<FMTemplateData*>(TARN_ALLOC_ZERO(lib, sizeof(FMTemplateData), 0));
    if (!data) {
        TARN_LOG_ORIGIN(lib, nullptr, TN_ERROR_MEMORY);
        return TN_ERROR_MEMORY;
    }
    // Compile and Write use localData without a null check, so it is set together with them.
    tmpl->localData = data;
    tmpl->Compile = FMTemplateCompile;
    tmpl->Write = FMTemplateWrite;
    tmpl->localDestroy = FMTemplateDestroy;
    TarnSetConfigured(tmpl);
    return TN_SUCCESS;
}

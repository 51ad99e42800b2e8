// Template objects: turn a template text into output text by filling in variables from a
// data-node tree. The only engine, TnTemplateImplFM, understands interpolations "${expression}"
// (the expression is a data-node path, white space inside the braces ignored) and comments
// "<#-- ... -->", which vanish with their delimiters; directive tags "<#..." and "</#..." are
// recognised and carry no meaning. A template is compiled once from a stream and can then be
// written any number of times, each write depending only on the compiled text and the variables
// given to it. A template object is used by one thread at a time.
#ifndef TN_TEMPLATE_H
#define TN_TEMPLATE_H

#include "tn/datanode.h"
#include "tn/object.h"
#include "tn/stream.h"

struct TnTemplateObject;

// Creates a template (kind 0x080) and applies the Impl with code 832. No Impl: TN_ERROR_NO_IMPL;
// a failing Impl destroys the object and its status is returned.
int TnCreateTemplateObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnTemplateObject** tmpl);
// Releases one reference and clears *tmpl. Null accepted; another kind
// TN_ERROR_INVALID_TEMPLATE_OBJ.
int TnDestroyTemplateObject(TnTemplateObject** tmpl);

// Compiles the template text read from input to its end, replacing an earlier compilation. Null
// arguments TN_ERROR_NULL_ARG; not a template TN_ERROR_INVALID_OBJ. An interpolation not closed
// before the end, or holding a character other than letters, digits, ".", "[", "]", "_" and white
// space: TN_ERROR_DATA_NODE_INVALID_EXPRESSION; a comment not closed before the end:
// TN_ERROR_INVALID_INPUT. A failed compilation leaves the template uncompiled.
int TnTemplateCompile(TnTemplateObject* tmpl, TnStreamObject* input);
// Writes the compiled template to output with the variables below the given node. A template
// never compiled: TN_ERROR_INVALID_CALL_ORDER. A variable that does not resolve stops the write
// with the resolver's status (TN_ERROR_DATA_NODE_NOT_FOUND for a missing one); the text before it
// has been written. A stream variable is copied from its start; any other variable writes its
// string value.
int TnTemplateWrite(TnTemplateObject* tmpl, TnDataNodeObject* variables, TnStreamObject* output);

// The engine. The info is ignored; a code other than 832 gives TN_ERROR_INVALID_TYPE.
int TnTemplateImplFM(void* handleAddress, void* info, int code);

#endif  // TN_TEMPLATE_H

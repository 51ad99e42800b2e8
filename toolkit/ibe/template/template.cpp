// Template objects: creation, destruction and the two calls, which check the object and run the
// engine's operation.
#include "crypto/api/error.h"
#include "crypto/api/libctx.h"
#include "ibe/template/templateobj.h"

// Puts a common front before whatever engine an Impl installs in a template object. Creation and
// destruction go through the generic object code, steered by kTemplateKind; compiling and writing
// check their arguments, then call the function pointers stored in the object. The engine's own
// status goes back to the caller unchanged, after a log entry when it is a failure.
static constexpr const char* kTarnModule = "ibe/template/template";

namespace {

int DestroyTemplateBody(void* handleAddress)
{
    auto* tmpl = *static_cast<TnTemplateObject**>(handleAddress);
    // The engine's cleanup comes first, while the object and its localData still exist; the base
    // destruction then takes the handle. An engine without private state may leave localDestroy
    // null.
    if (tmpl && tmpl->localDestroy) tmpl->localDestroy(tmpl);
    return TarnDestroyObjectBase(handleAddress);
}

const TarnKindInfo kTemplateKind{TN_KIND_TEMPLATE,
                                 sizeof(TnTemplateObject),
                                 DestroyTemplateBody,
                                 TN_CODE_TEMPLATE_SET,
                                 0,
                                 TN_ERROR_INVALID_TEMPLATE_OBJ,
                                 kTarnModule,
                                 false,
                                 true};

// Tests both pointers for null but the kind of tmpl alone. The caller passes its own __func__, so
// the log names the public call.
int Check(const void* tmpl, const void* other, const char* function)
{
    if (!tmpl || !other) {
        TARN_LOG_NAMED(nullptr, nullptr, TN_ERROR_NULL_ARG, TN_LOG_ORIGIN, function);
        return TN_ERROR_NULL_ARG;
    }
    if (!TarnIsKind(tmpl, TN_KIND_TEMPLATE)) {
        // A pointer that is no object at all is kept out of the log entry.
        TARN_LOG_NAMED(nullptr, TarnIsObject(tmpl) ? tmpl : nullptr, TN_ERROR_INVALID_OBJ, TN_LOG_ORIGIN, function);
        return TN_ERROR_INVALID_OBJ;
    }
    return TN_SUCCESS;
}

}  // namespace

int TnCreateTemplateObject(TnLibCtx* libCtx, TnImplFunction impl, void* info, TnTemplateObject** tmpl)
{
    return TarnCreateKindObject(kTemplateKind, libCtx, impl, info, tmpl, __func__);
}

int TnDestroyTemplateObject(TnTemplateObject** tmpl)
{
    return TarnDestroyKindObject(kTemplateKind, tmpl, __func__);
}

int TnTemplateCompile(TnTemplateObject* tmpl, TnStreamObject* input)
{
    int status = Check(tmpl, input, __func__);
    if (status != TN_SUCCESS) return status;
    if (!tmpl->Compile) {
        TARN_LOG_ORIGIN(nullptr, tmpl, TN_ERROR_NO_IMPL);
        return TN_ERROR_NO_IMPL;
    }
    status = tmpl->Compile(tmpl, input);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, tmpl, status);
    return status;
}

int TnTemplateWrite(TnTemplateObject* tmpl, TnDataNodeObject* variables, TnStreamObject* output)
{
    int status = Check(tmpl, variables, __func__);
    // A second call covers the third pointer; it runs only after the first passed, so one bad call
    // is logged once.
    if (status == TN_SUCCESS) status = Check(tmpl, output, __func__);
    if (status != TN_SUCCESS) return status;
    if (!tmpl->Write) {
        TARN_LOG_ORIGIN(nullptr, tmpl, TN_ERROR_NO_IMPL);
        return TN_ERROR_NO_IMPL;
    }
    status = tmpl->Write(tmpl, variables, output);
    if (status != TN_SUCCESS) TARN_LOG_APPEND(nullptr, tmpl, status);
    return status;
}

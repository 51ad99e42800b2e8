// Internal view of template objects: the operations an engine installs.
#ifndef TARN_IBE_TEMPLATE_TEMPLATEOBJ_H
#define TARN_IBE_TEMPLATE_TEMPLATEOBJ_H

#include "crypto/api/object.h"
#include "tn/template.h"

struct TnTemplateObject {
    TarnObjectHeader header;
    int (*Compile)(TnTemplateObject* tmpl, TnStreamObject* input);
    int (*Write)(TnTemplateObject* tmpl, TnDataNodeObject* variables, TnStreamObject* output);
    void (*localDestroy)(TnTemplateObject* tmpl);
    void* localData;
};

#endif  // TARN_IBE_TEMPLATE_TEMPLATEOBJ_H

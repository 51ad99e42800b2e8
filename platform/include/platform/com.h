// COM: everything of the com module.
#pragma once

#include "platform/com_base.h"
#include "platform/com_bstr.h"
#include "platform/com_connection.h"
#include "platform/com_dispatch.h"
#include "platform/com_errorinfo.h"
#include "platform/com_marshal.h"
#include "platform/com_object.h"
#include "platform/com_persist.h"
#include "platform/com_ptr.h"
#include "platform/com_registrar.h"
#include "platform/com_stream.h"
#include "platform/com_variant.h"

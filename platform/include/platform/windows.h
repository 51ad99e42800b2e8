// Umbrella header: every module of the platform layer. Each module adds its header here.
#pragma once

#include "platform/com.h"
#include "platform/core.h"
#include "platform/dpapi.h"
#include "platform/inet.h"
#include "platform/kernel.h"
#include "platform/logging.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/shell.h"
#include "platform/ui.h"
#include "platform/ui_driver.h"

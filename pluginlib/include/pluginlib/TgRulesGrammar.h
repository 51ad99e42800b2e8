// The grammar every rules file is validated against, as the store writes it beside the rules.
#pragma once

extern const char kTgRulesDtd[];

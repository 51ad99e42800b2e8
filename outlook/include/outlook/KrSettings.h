// The per-user switches of the add-in (HKCU "Software\Orvanta\KrOutlook"), loaded into the
// globals at the extension's start-up and written back at its clean-up.
#pragma once

// Resets the record to its defaults and loads the values that are 0 or 1. A failing
// client-options query is raised to the caller.
void InitGlobalSettings();
// Writes PRadio and the fourteen switches.
void SaveGlobalSettings();

// Test hook of the shared library: makes the next builds fail as if the toolkit had refused the
// library context with the given status (0 ends it). Tests only.
#pragma once

void SetSharedToskLibBuildFailureForTesting(int status);

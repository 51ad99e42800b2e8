// Whether a process recorded in a shared lock table still runs. A process is named by its id and
// its start time, so an id that the system has handed to a new process does not pass for the old.
#ifndef TARN_PROVIDERS_FILE_PROCALIVE_H
#define TARN_PROVIDERS_FILE_PROCALIVE_H

#include <sys/types.h>
#include <cstdint>

// The start time of the calling process (clock ticks since boot).
uint64_t TarnSelfStartTime();
// False once the process has ended (also while it is a zombie) or its id was reused.
bool TarnProcessAlive(pid_t pid, uint64_t startTime);

#endif  // TARN_PROVIDERS_FILE_PROCALIVE_H

// The per-thread cancel check of the document server.
//
// Code deep inside a long operation (a copy loop, an HTTP exchange, a key download) asks
// IsThreadCancelRequested at convenient points and gives up when it answers true, without knowing
// who runs it. Whoever runs work on a thread installs the check for it: a worker installs its own
// for the duration of its task, so a Cancel press on the wait dialog reaches every poll inside the
// task.
//
// Each thread sees and changes only its own check; neither function takes a lock. A check that
// reads shared state guards that state itself. The thread's entry is freed when the thread ends.
#pragma once

#include <functional>

using KrCancelCheck = std::function<bool()>;

// Makes `check` the calling thread's check and returns the one it replaces (an empty function when
// the thread had none). A check installed on top of another should keep the returned one, ask it
// when it has no reason of its own to answer true, and put it back when its work ends.
KrCancelCheck SetThreadCancelCheck(KrCancelCheck check);

// The answer of the calling thread's check; false when the thread has none or an empty one.
bool IsThreadCancelRequested();

// What a process does as an interrupt, a hang-up, a termination or a quit ends it: steps of the
// suite's own (a command's temporaries wiped and removed, a session's files removed) run once, in
// the order they were added, before the process ends as the signal ends it.
#pragma once

namespace platform {

// A step run as one of those signals ends the process. It runs in a signal handler, on whatever
// thread the signal came to, the process's other threads held still where they can be: it must be
// async-signal-safe, take no lock another thread may hold, and be quick (it removes names; what
// takes time with a file's size, its wipe, goes to WipeAfterSteps).
using EndingStep = void (*)(int signal);

// Adds `step` (false when there is no room left, a dozen at most). Where one of the signals is at its
// default action now, a handler that runs the steps and then ends the process as the default would is
// put in its place; a handler already there is left (the terminal's hold runs the steps itself when
// it ends the process; a program's own handler keeps the process going, or ends it its own way).
bool AddEndingStep(EndingStep step);

// Runs the steps for `signal`, once in the process: a second signal on another thread waits until
// the first's steps are done. Then overwrites the files the steps handed to WipeAfterSteps, for two
// seconds at most from the signal, which a further ending signal cuts short (the process then ends
// at once). However the steps fare, the process ends within a few seconds of the signal (an alarm
// at its default ends it, as a kill does, even where a thread waits on a drive that does not
// answer). Nothing for any other signal than the four. Async-signal-safe.
void RunEndingSteps(int signal);

// What the process tells, and how it ends, when one of the signals comes once the work it was asked
// for is done (a file written in its place), so that the person is not left to think the work was
// undone. Called once the steps have run, in the signal handler (async-signal-safe, as a step): it
// may write its line, and returns the exit code the process then ends with at once, or a negative
// value to end as the signal ends it.
using EndingOutcome = int (*)(int signal);

// Sets the outcome (null: none, the process ends as the signal ends it); the last set holds. Takes the
// signals as AddEndingStep does.
void SetEndingOutcome(EndingOutcome outcome);

// What the program still had to do when the signal came (the files of its command line after the one
// at hand): called after the outcome, with its code (negative without one), in the signal handler. It
// may write its line, and returns the exit code the process ends with at once, or a negative value to
// end as the signal ends it. Null: none, the outcome's code holds.
using EndingRest = int (*)(int signal, int outcome);
void SetEndingRest(EndingRest rest);

// From a step: the open file `fd`, whose last name the step has removed, is overwritten with zeros
// once every step has run, for as long as the end allows, and closed. False where no room is left
// for it (the step closes it itself). Async-signal-safe.
bool WipeAfterSteps(int fd);

// From a step: writes `text` as a line to the standard error (the person's terminal, where one is
// there), so that the person sees at once what the end does ("Interrupted: removing ...").
// Async-signal-safe.
void TellEnding(const char* text);

// Puts the handler of the steps back on each of the four signals that is at its default action now
// (a hold of the terminal gave back the default it found), when any step, outcome or rest was set.
void TakeDefaultEndingSignals();

}  // namespace platform

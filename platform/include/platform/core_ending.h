// What a process does as an interrupt, a hang-up, a termination or a quit ends it: steps of the
// suite's own (a command's temporaries wiped and removed, a session's files removed) run once, in
// the order they were added, before the process ends as the signal ends it.
#pragma once

namespace platform {

// A step run as one of those signals ends the process. It runs in a signal handler, on whatever
// thread the signal came to, while the process's other threads still run: it must be
// async-signal-safe, and take no lock another thread may hold.
using EndingStep = void (*)(int signal);

// Adds `step` (false when there is no room left, a dozen at most). Where one of the signals is at its
// default action now, a handler that runs the steps and then ends the process as the default would is
// put in its place; a handler already there is left (the terminal's hold runs the steps itself when
// it ends the process; a program's own handler keeps the process going, or ends it its own way).
bool AddEndingStep(EndingStep step);

// Runs the steps for `signal`, once in the process: a second signal on another thread waits until
// the first's steps are done. Nothing for any other signal than the four. Async-signal-safe.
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

// Puts the handler of the steps back on each of the four signals that is at its default action now
// (a hold of the terminal gave back the default it found), when any step, outcome or rest was set.
void TakeDefaultEndingSignals();

}  // namespace platform

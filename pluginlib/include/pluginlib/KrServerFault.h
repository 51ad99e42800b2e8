// Why the last exchange with a server was refused, in words for the person who asked for it: the
// server's certificate (and which fault), a redirect away from the server, an answer longer than
// its kind can hold or not whole in time, a key that is not the person's. The code that refuses
// notes it; the message box that then tells of the failure adds it, so the person learns what
// was wrong and not only that something was.
//
// One note per process, guarded by a mutex: an operation runs on a worker thread and its failure
// is told on the window's thread after it has ended.
#pragma once

#include <string>

// Replaces the note (UTF-8 text, one or more sentences).
void KrNoteServerFault(const std::string& text);
// Drops the note: at the start of an exchange, so a note is never an older exchange's.
void KrClearServerFault();
// The note, cleared; empty when there is none.
std::string KrTakeServerFault();

// What an Internet error of an exchange with `host` is told as, for the faults a person can act on:
// the server's certificate (not trusted, another name, expired), a refused redirect, no answer in
// time. Empty for the others.
std::string KrServerFaultText(unsigned long error, const std::string& host);

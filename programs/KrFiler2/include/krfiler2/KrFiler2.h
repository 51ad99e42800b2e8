// KrFiler2: the desktop program that turns one verb and each of its paths, one after the other,
// into a command of the document server's Manager, and that makes itself the user's handler of .pdf files so that
// protected PDF containers open in it. It has no window of its own: every dialog, box and progress of a command belongs
// to the manager.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/core.h"

namespace krfiler2 {

// Exit codes. 0 only when the verb did what it was asked.
// The command failed (the user was told), could not start, or the verb is unknown.
inline constexpr int KRFILER_FAILED = 1;
// An "open" whose PDF container must be opened by a fresh process.
inline constexpr int KRFILER_DOVERB_SERVERFAULT = 2;
// The user cancelled the command.
inline constexpr int KRFILER_CANCELLED = 3;
// The protected file was written, but the clear file could not be removed, or only its name was:
// another name still leads to its bytes (the user was told).
inline constexpr int KRFILER_CLEAR_FILE_REMAINS = 4;
// "encryptandemail" wrote the protected file and removed the clear one, but made no e-mail: the
// mail program is missing or refused it (the user was told why, naming the file to attach), or
// the person cancelled its window.
inline constexpr int KRFILER_EMAIL_NOT_MADE = 5;
// An Office-document verb, which changes nothing here: Office documents are protected, and their
// protection changed or removed, inside Word, Excel and PowerPoint (the user was told so).
inline constexpr int KRFILER_NOT_DONE_HERE = 6;

// The registered window message that ends every running KrFiler2 ("quit").
inline constexpr char16_t kQuitMessageName[] = u"{35aeeb7c-ace7-42ee-b3f3-3b2bc2932703}";

// String table of the program (and of its resource library "KrFiler2Res").
inline constexpr UINT IDS_APP_TITLE = 128;
inline constexpr UINT IDS_USAGE_CAPTION = 133;
inline constexpr UINT IDS_USAGE = 136;
inline constexpr UINT IDS_OFFICE2007_REQUIRED = 175;
inline constexpr UINT IDS_OFFICE2007_REQUIRED_CAPTION = 176;
// What is wrong with the path a file command was given ("%s" is the path, or the verb for a
// missing path), and a document whose application did not open it.
inline constexpr UINT IDS_PATH_NOT_FOUND = 177;
inline constexpr UINT IDS_PATH_IS_FOLDER = 178;
inline constexpr UINT IDS_NO_PATH = 179;
inline constexpr UINT IDS_NOT_OPENED = 180;
// A path that is a symbolic link leading to nothing.
inline constexpr UINT IDS_LINK_LEADS_NOWHERE = 186;
// A path whose name is not text (bytes that are not UTF-8, given as U+FFFD).
inline constexpr UINT IDS_PATH_NOT_TEXT = 291;
// Temporaries are refused by the platform ("%s" is its reason, as its log tells it): no command
// that could write clear content runs.
inline constexpr UINT IDS_TEMPORARIES_REFUSED = 181;
// A folder of the platform's cannot be had ("%s" is the platform's reason): no verb runs.
inline constexpr UINT IDS_FOLDERS_MISSING = 182;
// Above the usage, when it stands for a command line without a verb or with one that is unknown
// ("%s" is the word given).
inline constexpr UINT IDS_NO_VERB = 400;
inline constexpr UINT IDS_UNKNOWN_VERB = 401;
// After a command on several files, those not done with their outcomes ("%verb" the command,
// "%done" of "%count" files done, "%list" the paths with their outcomes).
inline constexpr UINT IDS_FILES_NOT_DONE = 402;
// An interrupt while a command works on one of several files: those after it ("%list"), undone.
inline constexpr UINT IDS_FILES_UNDONE = 404;
// A plain file that no program here opens: the system's Open With could not be started ("%s").
inline constexpr UINT IDS_NO_PROGRAM_OPENS = 403;

// Registry keys and values the program reads and writes.
inline constexpr char16_t kOrvantaKey[] = u"Software\\Orvanta";
inline constexpr char16_t kLeafvaneKey[] = u"Software\\Orvanta\\Leafvane";

struct CommandLine {
    std::u16string verb;                // empty without arguments; compared case-sensitively
    std::vector<std::u16string> paths;  // command-line order, each once
    std::set<std::u16string> options;   // arguments beginning with "-", never used
};

// Splits a command line by the system's argument rules (the first argument is the program) and
// trims blanks, tabs and line ends from both ends of every argument.
CommandLine ParseCommandLine(const std::u16string& commandLine);

// Carries out the command line's one verb, on each of its paths in turn, and returns the exit code:
// 0 or one of the codes above, the worst of the paths' (a failure, then an Office verb's nothing
// done, then a cancel, then a clear file left, then no e-mail made, then an open handed to a new
// process). After several paths, those not
// done are named with their outcomes in a line on the standard error stream.
// COM must be initialised on the calling thread.
// Where the platform refuses temporaries (its records folder is a link or another account's), no
// command of the document server runs: the person is told the reason and the code is
// KRFILER_FAILED. The verbs that reach no command (usage, quit and the registrations) still run.
int Run(const std::u16string& commandLine);

// The whole program: logging, COM, the resource library, Run, and the one relaunch after a
// server fault ("open_norepeat" with the same paths, started from filer2Path). Where a folder of
// the platform's cannot be had (no home folder, say), no verb runs: the person is told why (on the
// standard error stream where no box can be shown) and the code is KRFILER_FAILED.
int Filer2Main(const std::u16string& commandLine);

// Makes the program's ProgID "wpxpdf" the user's .pdf handler unless it already is (or always,
// with `force`), keeping a copy of the PDF reader's ProgID and its open command for plain PDFs.
// False when a registry entry could not be written (each is tried; the log names those that
// failed, and the registration is not recorded as made, so the next run tries again).
bool RegisterWPXPdf(bool force);
// Gives .pdf back to the PDF reader and forgets the registration; false (the log names what) when
// an entry could not be written.
bool UnregisterWPXPdf();

// Whether an open command names this program: following it would only start this program again
// and hand the file straight back.
bool NamesThisProgram(const std::u16string& command);

}  // namespace krfiler2

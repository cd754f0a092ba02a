// The process's standard output and error, written one writer at a time.
// The program's log and the toolkit's messages both come here, so that
// neither lands inside the other; neither floor may include the other's
// code, and a libui from the system would bring none of ours.
#pragma once

#include <chrono>
#include <string_view>

namespace streams {

// How long the end of the process waits for a stalled reader: for a last
// word (the program's last line, the toolkit's last message) and for a log
// line under way once the window has gone.
inline constexpr std::chrono::milliseconds lastWriteWait{200};

// How long exitWithin gives the exit: its handlers, the toolkit's last
// messages and what stdio holds.
inline constexpr std::chrono::milliseconds exitWait{500};

// Whether standard output and standard error are one file now: the same
// pipe, socket or file (fstat's device and inode), the same terminal by
// any of its names (its device), or the same pty's master. A descriptor
// can be replaced while the program runs, so this is asked at each write.
bool oneFile();

// Writes all of text to fd (STDOUT_FILENO or STDERR_FILENO), waiting for
// the other writers and the reader as long as it takes, also when fd was
// left non-blocking; so the program never calls it on the UI thread. No
// other text written here on fd's file lands inside it, nor it inside a
// library's stdio text. How, and where a write still blocks: the note at
// the top of streams.cpp.
void writeWhole(int fd, std::string_view text);

// The same for a last word, waiting lastWriteWait at most: false if it is
// not written by then. Its thread may then still be in a write that holds
// stdio's locks, which a plain exit() would wait for: end with _exit or
// exitWithin.
bool writeLast(int fd, std::string_view text);

// exit(status), which runs every exit handler and writes what stdio holds,
// within exitWait: past that (a stalled reader, a handler waiting on one)
// the process ends at once with status.
[[noreturn]] void exitWithin(int status);

} // namespace streams

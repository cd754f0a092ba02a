// The process's standard output and error, written one writer at a time.
// The program's log and the toolkit's messages both come here, so that
// neither lands inside the other; neither floor may include the other's
// code, and a libui from the system would bring none of ours.
#pragma once

#include <chrono>
#include <string_view>

namespace streams {

// How long the end of the process waits for a stalled reader, on either
// stream: for a last word (the program's last line, the toolkit's last
// message), for a writer that holds a stream, for a log line under way once
// the window has gone, and for what a library left in stdio's buffers.
inline constexpr std::chrono::milliseconds lastWriteWait{200};

// Whether standard output and standard error are one file now: the same
// pipe, socket or file (fstat's device and inode), the same terminal by
// any of its names (its device), or the same pty's master. A descriptor
// can be replaced while the program runs, so this is asked at each write.
bool oneFile();

// Writes all of text to fd (STDOUT_FILENO or STDERR_FILENO), waiting for
// the other writers and the reader as long as it takes, also when fd was
// left non-blocking. No other text written here on fd's file lands inside
// it, on either stream while they are one file; a library's text printed
// through stdio could only come between two pieces of it, when the reader
// stalled part-way. The text keeps to the file it started on if fd is
// replaced meanwhile. A stalled reader on the other stream's file holds up
// nothing here. If a text before on the file was cut short (a full disk, a
// reader gone), this one starts on a line of its own. Never call it on the
// UI thread.
void writeWhole(int fd, std::string_view text);

// The same for a last word, waiting lastWriteWait at most: false if it is
// not written by then, and the caller must end the process at once, without
// the exit handlers, since the writing thread may still be using them.
bool writeLast(int fd, std::string_view text);

// Readies the streams for exit, which flushes them under stdio's locks and
// waits for their readers, and runs exit handlers that may print: takes both
// locks for the calling thread for the rest of the process, writes what a
// library left in stdio's buffers (narrow or wide, however long) in its
// file's turn, and gives the calling thread standard descriptors of its own
// on the same files whose writes never block, all within lastWriteWait. No
// other thread or child of theirs sees those descriptors; a text of ours
// begun after this waits for locks this thread keeps, and is not written.
// False if that could not be done in time (a stalled reader, a library's
// write blocked while it holds a lock) or at all, and the caller must end
// with _exit.
bool holdForExit();

} // namespace streams

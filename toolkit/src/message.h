// What the toolkit says on standard error: outside input quoted safely, and
// messages handed to a writer of their own so that no caller waits for a
// reader.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tk {

// How many characters of a quoted value are kept before an ellipsis.
constexpr std::size_t quotedLength = 200;

// value made safe to put before a user: C0 and C1 controls and DEL, line
// and paragraph separators, other characters a terminal does not show as
// themselves (direction overrides, say), quotes, backslashes and invalid
// UTF-8 escaped: \a \b \t \n \v \f \r \e by name, other bytes below 0x80
// and invalid bytes as \xNN, characters up to U+FFFF as \uNNNN and above it
// as \UNNNNNNNN, so no escape can be read as a shorter one and a digit; and
// only the first quotedLength characters kept, then "…".
std::string escaped(const char *value);
// The same in double quotes.
std::string quoted(const char *value);

// The longest message, in bytes: what a pipe takes in one piece. A longer
// one is cut at a character boundary and ends in "…" (and its newline).
constexpr std::size_t messageLimit = 4096;
// How many bytes of messages wait at most for a slow or held reader, for
// each stream (for both together while they are one file); a message beyond
// that is dropped.
constexpr std::size_t backlogLimit = 64 * 1024;

// Hands text to the toolkit's writer for fd and returns at once. The writer,
// a thread of the toolkit's own for each stream, started with its first
// message, writes the messages in order, each whole and with nothing inside
// it, waiting for the reader as long as it takes; a stalled reader of one
// stream holds up nothing on the other, and while both are one file their
// messages keep the order given across both. fd's flags stay as they are
// for everyone who shares it. Once the process exits, written as a last
// message is.
void queueMessage(int fd, std::string_view text);

// The same for a message after which the process ends: the caller waits
// until it (and every message before it) is written, streams::lastWriteWait
// at most; not at all if the backlog is full and it is dropped.
void writeLastMessage(int fd, std::string_view text);

// Registers the exit handler after which every message is a last one: the
// writers' threads might not get to it before the process has ended. It
// waits for the messages queued before, streams::lastWriteWait at most.
// Handlers registered later run before it; in a child that a library
// forked, it does nothing.
void writeMessagesAtExit();

// Whether every message queued so far, on both streams, has been written (or
// dropped), waiting for that up to within.
bool messagesWritten(std::chrono::milliseconds within);

// GLib's own messages (GTK's warnings, GDK's last word on a lost Wayland
// display), formatted as GLib's default writer does and queued: a stalled
// reader can neither freeze the UI thread nor keep alive a process that is
// about to exit.
GLogWriterOutput writeGlibMessage(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer);

// Set on the UI thread while a window that another client destroyed is torn
// down: GTK then reports, as warnings and criticals of GLib-GObject and
// GDK, the frame clock that went with the window, though nothing is wrong,
// and those are not passed on. GDK's own warning that the window was
// destroyed comes before and stays.
extern thread_local bool tearingDownStaleWindow;

} // namespace tk

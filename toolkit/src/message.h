// What the toolkit says on standard error: outside input quoted safely, and
// lines written without ever waiting for a reader.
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

// How long a message waits for a terminal that takes it slowly, for those
// that end the process (a programming error, the display lost) and for
// GLib's (GDK ends the process itself when a Wayland display is lost).
constexpr std::chrono::milliseconds lastWordWait{200};
constexpr std::chrono::milliseconds glibMessageWait{50};

// Writes text to fd whole or not at all, and never waits for a reader: a
// pipe or a stream socket only if it has room for all of it now, a datagram
// socket as one datagram, a file or /dev/null plainly. A terminal only says
// whether it takes anything, so its messages go to a thread of the
// toolkit's own that writes each whole (the terminal lets nothing in
// between), waiting for the terminal as long as that takes; the caller
// waits for it at most `wait`, and a terminal that takes nothing now (held
// with Ctrl-S) gets nothing. fd's own flags stay as they are for everyone
// who shares it.
void writeWithoutWaiting(int fd, std::string_view text, std::chrono::milliseconds wait = {});

// GLib's own messages (GTK's warnings, GDK's last word on a lost Wayland
// display), formatted as GLib's default writer does but written without
// waiting, so that a stalled reader cannot freeze the UI thread or keep a
// process that is about to exit alive.
GLogWriterOutput writeGlibMessage(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer);

} // namespace tk

// What the toolkit says on standard error: outside input quoted safely, and
// lines written without ever waiting for a reader.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tk {

// How many characters of a quoted value are kept before an ellipsis.
constexpr std::size_t quotedLength = 200;

// value made safe to put before a user: control characters, quotes,
// backslashes and invalid UTF-8 escaped (\e, \x07, \u202E, ...), and only
// the first quotedLength characters kept, then "…".
std::string escaped(const char *value);
// The same in double quotes.
std::string quoted(const char *value);

// Writes text to fd if it can be written now, else drops what is left.
// The descriptor itself stays blocking for everyone who shares it: a pipe or
// terminal is written through a non-blocking descriptor of its own.
void writeWithoutWaiting(int fd, std::string_view text);

// GLib's own messages (GTK's warnings, GDK's last word on a lost Wayland
// display), formatted as GLib's default writer does but written without
// waiting, so that a stalled reader cannot freeze the UI thread or keep a
// process that is about to exit alive.
GLogWriterOutput writeGlibMessage(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer);

} // namespace tk

// What the toolkit says, written through the standard streams (streams.h),
// so that no caller waits for a stalled reader.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tk {

// The longest message, in bytes: what a pipe takes in one piece. A longer
// one is cut at a character boundary and ends in "…" (and its newline).
constexpr std::size_t messageLimit = 4096;

// Writes a message to fd whole and returns at once (streams::writeOrQueue).
void queueMessage(int fd, std::string_view text);
// The same for a message after which the process ends: waited for,
// streams::lastWriteWait at most.
void writeLastMessage(int fd, std::string_view text);

// GLib's own messages (GTK's warnings, GDK's last word on a lost Wayland
// display), formatted as GLib's default writer does, on the streams it
// picks.
GLogWriterOutput writeGlibMessage(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer);

// Set on the UI thread while a window that another client destroyed is torn
// down: GTK then reports, as warnings and criticals of GLib-GObject and
// GDK, the frame clock that went with the window, though nothing is wrong,
// and those are not passed on. GDK's own warning that the window was
// destroyed comes before and stays.
extern thread_local bool tearingDownStaleWindow;

} // namespace tk

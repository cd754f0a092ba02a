// GLib's messages, written through the standard streams (streams.h).
#pragma once

#include <gtk/gtk.h>

namespace tk {

// GLib's writer: GLib's and GTK's messages formatted as GLib's default
// writer does, on the streams it picks, never waiting for a stalled reader.
GLogWriterOutput writeGlibMessage(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer);

// Set on the UI thread while a window that another client destroyed is torn
// down: GTK then warns, in GLib-GObject and GDK, of the frame clock that
// went with the window, though nothing is wrong; those are not passed on.
extern thread_local bool tearingDownStaleWindow;

} // namespace tk

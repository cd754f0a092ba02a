// GLib's messages on the standard streams.
#include "control.h"

#include <cstring>
#include <string>

#include <unistd.h>

#include "streams.h"

namespace tk {

thread_local bool tearingDownStaleWindow = false;

GLogWriterOutput writeGlibMessage(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer)
{
	const bool alert = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0;
	if (alert)
		endGdksAnswer();
	const char *domain = "";
	for (gsize i = 0; i < count; ++i)
		if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value != nullptr)
			domain = static_cast<const char *>(fields[i].value);
	if (alert && (level & G_LOG_LEVEL_ERROR) == 0 && tearingDownStaleWindow &&
	    (std::strcmp(domain, "GLib-GObject") == 0 || std::strcmp(domain, "Gdk") == 0))
		return G_LOG_WRITER_HANDLED;
	// A service's journal takes structured entries, as GLib sends them.
	if (g_log_writer_is_journald(STDERR_FILENO))
		return g_log_writer_default(level, fields, count, nullptr);
	if (g_log_writer_default_would_drop(level, *domain != '\0' ? domain : nullptr))
		return G_LOG_WRITER_HANDLED;
	// The streams GLib's default writer picks for each level.
	const int fd = alert || (level & G_LOG_LEVEL_MESSAGE) != 0 ? STDERR_FILENO : STDOUT_FILENO;
	g_autofree char *text =
	        g_log_writer_format_fields(level, fields, count, g_log_writer_supports_color(fd));
	// GLib ends the process after a fatal message, and GDK after its only
	// plain message, which says it lost its Wayland display. A g_log()
	// message comes without its fatal flag: GLib's always-fatal levels tell.
	const int fatal = alert ? g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK)) : 0;
	if (alert)
		g_log_set_always_fatal(static_cast<GLogLevelFlags>(fatal));
	const bool last = (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR | fatal)) != 0 ||
	                  ((level & G_LOG_LEVEL_MESSAGE) != 0 && std::strcmp(domain, "Gdk") == 0);
	streams::put(fd, std::string(text) + '\n', last ? streams::Wait::last : streams::Wait::none);
	return G_LOG_WRITER_HANDLED;
}

} // namespace tk

#include "message.h"
#include "control.h"

#include <cstring>

#include <unistd.h>

#include "streams.h"

namespace tk {

namespace {

// text cut to messageLimit bytes at the start of a character, "…" after
// the cut and the newline it ended with kept.
std::string limited(std::string_view text)
{
	if (text.size() <= messageLimit)
		return std::string(text);
	const bool line = text.back() == '\n';
	std::size_t cut = messageLimit - std::strlen("…") - (line ? 1 : 0);
	while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
		--cut; // a UTF-8 continuation byte: still inside a character
	return std::string(text.substr(0, cut)) + "…" + (line ? "\n" : "");
}

} // namespace

void queueMessage(int fd, std::string_view text)
{
	streams::writeOrQueue(fd, limited(text));
}

void writeLastMessage(int fd, std::string_view text)
{
	queueMessage(fd, text);
	streams::written(streams::lastWriteWait);
}

thread_local bool tearingDownStaleWindow = false;

GLogWriterOutput writeGlibMessage(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer)
{
	if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0)
		endGdksAnswer();
	const char *domain = nullptr;
	for (gsize i = 0; i < count; ++i)
		if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
			domain = static_cast<const char *>(fields[i].value);
	const auto from = [domain](const char *name) {
		return domain != nullptr && std::strcmp(domain, name) == 0;
	};
	if (tearingDownStaleWindow && (from("GLib-GObject") || from("Gdk")) &&
	    (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL)) != 0)
		return G_LOG_WRITER_HANDLED;
	// A service's journal takes structured entries, as GLib sends them.
	if (g_log_writer_is_journald(STDERR_FILENO))
		return g_log_writer_default(level, fields, count, nullptr);
	if (g_log_writer_default_would_drop(level, domain))
		return G_LOG_WRITER_HANDLED;
	// The streams GLib's default writer picks for each level.
	const bool alert = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
	                             G_LOG_LEVEL_MESSAGE)) != 0;
	const int fd = alert ? STDERR_FILENO : STDOUT_FILENO;
	g_autofree char *text =
	        g_log_writer_format_fields(level, fields, count, g_log_writer_supports_color(fd));
	const std::string line = std::string(text) + '\n';
	// GLib ends the process after a fatal message, and GDK after the plain
	// message (its only ones at that level) that says it lost its Wayland
	// display.
	if ((level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0 ||
	    ((level & G_LOG_LEVEL_MESSAGE) != 0 && from("Gdk")))
		writeLastMessage(fd, line);
	else
		queueMessage(fd, line);
	return G_LOG_WRITER_HANDLED;
}

} // namespace tk

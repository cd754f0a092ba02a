#include "message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tk {

namespace {

void appendHex(std::string &out, const char *format, unsigned value)
{
	char escaped[16];
	std::snprintf(escaped, sizeof escaped, format, value);
	out += escaped;
}

// Writes until done, or until the descriptor would wait or fails.
void writeAvailable(int fd, std::string_view text, bool socket)
{
	while (!text.empty()) {
		const ssize_t written =
		        socket ? send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
		               : write(fd, text.data(), text.size());
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return;
		text.remove_prefix(static_cast<std::size_t>(written));
	}
}

} // namespace

std::string escaped(const char *value)
{
	std::string out;
	const char *end = value + std::strlen(value);
	std::size_t kept = 0;
	for (const char *p = value; p < end; ++kept) {
		if (kept == quotedLength) {
			out += "…";
			break;
		}
		const gunichar c = g_utf8_get_char_validated(p, end - p);
		if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
			appendHex(out, "\\x%02X", static_cast<unsigned char>(*p));
			++p;
			continue;
		}
		const char *next = g_utf8_next_char(p);
		switch (c) {
		case '\\':
			out += "\\\\";
			break;
		case '"':
			out += "\\\"";
			break;
		case '\a':
			out += "\\a";
			break;
		case '\b':
			out += "\\b";
			break;
		case '\t':
			out += "\\t";
			break;
		case '\n':
			out += "\\n";
			break;
		case '\v':
			out += "\\v";
			break;
		case '\f':
			out += "\\f";
			break;
		case '\r':
			out += "\\r";
			break;
		case 0x1b:
			out += "\\e";
			break;
		default:
			// Printable is what the terminal shows as itself; C1 controls
			// and direction overrides are not.
			if (g_unichar_isprint(c))
				out.append(p, next);
			else if (c < 0x80)
				appendHex(out, "\\x%02X", c);
			else
				appendHex(out, "\\u%04X", c);
		}
		p = next;
	}
	return out;
}

std::string quoted(const char *value)
{
	return '"' + escaped(value) + '"';
}

void writeWithoutWaiting(int fd, std::string_view text)
{
	struct stat st {};
	if (fstat(fd, &st) != 0)
		return;
	if (S_ISSOCK(st.st_mode)) {
		writeAvailable(fd, text, true);
		return;
	}
	if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
		// O_NONBLOCK on fd itself would change it for the terminal or the
		// parent's pipe it shares; a new open of the same pipe or terminal
		// is non-blocking for us alone.
		char path[32];
		std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
		const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		if (own >= 0) {
			writeAvailable(own, text, false);
			close(own);
			return;
		}
		// No reader left, or no /proc: only what goes without waiting.
		pollfd ready{fd, POLLOUT, 0};
		if (poll(&ready, 1, 0) != 1 || (ready.revents & (POLLERR | POLLHUP)) != 0)
			return;
	}
	// A file or a device that is ready: writing does not wait on a reader.
	writeAvailable(fd, text, false);
}

GLogWriterOutput writeGlibMessage(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer)
{
	// A service's journal takes structured entries, as GLib sends them.
	if (g_log_writer_is_journald(STDERR_FILENO))
		return g_log_writer_default(level, fields, count, nullptr);
	const char *domain = nullptr;
	for (gsize i = 0; i < count; ++i)
		if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
			domain = static_cast<const char *>(fields[i].value);
	if (g_log_writer_default_would_drop(level, domain))
		return G_LOG_WRITER_HANDLED;
	// The streams GLib's default writer picks for each level.
	const bool alert = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
	                             G_LOG_LEVEL_MESSAGE)) != 0;
	const int fd = alert ? STDERR_FILENO : STDOUT_FILENO;
	g_autofree char *text =
	        g_log_writer_format_fields(level, fields, count, g_log_writer_supports_color(fd));
	std::string line = text;
	line += '\n';
	writeWithoutWaiting(fd, line);
	return G_LOG_WRITER_HANDLED;
}

} // namespace tk

#include "message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tk {

namespace {

void appendHex(std::string &out, const char *format, unsigned value)
{
	char escaped[16];
	std::snprintf(escaped, sizeof escaped, format, value);
	out += escaped;
}

constexpr std::size_t page = 4096;

// Writes all of text, waiting as long as fd takes (also when whoever
// started us left it non-blocking), until done or fd fails; only for a
// descriptor that waits on no reader, or on the toolkit's own thread.
void writeWhole(int fd, std::string_view text)
{
	while (!text.empty()) {
		const ssize_t written = write(fd, text.data(), text.size());
		if (written < 0 && errno == EINTR)
			continue;
		pollfd room{fd, POLLOUT, 0};
		if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && poll(&room, 1, -1) >= 0)
			continue;
		if (written <= 0)
			return;
		text.remove_prefix(static_cast<std::size_t>(written));
	}
}

// Bytes a pipe takes now without waiting, at the least: its free buffers
// whole, less the one a reader is part-way through and the one the last
// write part-filled; 0 if that cannot be told.
std::size_t pipeRoom(int fd)
{
	const int capacity = fcntl(fd, F_GETPIPE_SZ);
	int used = 0;
	if (capacity <= 0 || ioctl(fd, FIONREAD, &used) != 0 || used < 0)
		return 0;
	if (used == 0)
		return static_cast<std::size_t>(capacity);
	const std::size_t slots = static_cast<std::size_t>(capacity) / page;
	const std::size_t taken = (static_cast<std::size_t>(used) + page - 1) / page + 1;
	return slots > taken ? (slots - taken) * page : 0;
}

// Bytes a stream socket takes now without waiting; a datagram socket takes
// a message whole or refuses it, so any size goes.
std::size_t socketRoom(int fd)
{
	int type = 0;
	socklen_t length = sizeof type;
	if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0)
		return 0;
	if (type != SOCK_STREAM)
		return SIZE_MAX;
	int buffer = 0;
	int queued = 0;
	length = sizeof buffer;
	if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0 || ioctl(fd, SIOCOUTQ, &queued) != 0)
		return 0;
	return buffer > queued ? static_cast<std::size_t>(buffer - queued) : 0;
}

// One write of the whole text to a pipe known to have room for it, never
// waiting: with RWF_NOWAIT, else through a non-blocking descriptor of its
// own for the same pipe (O_NONBLOCK on fd itself would change it for every
// process sharing it), else plainly, which the room makes safe.
void writeToPipe(int fd, std::string_view text)
{
	iovec part{const_cast<char *>(text.data()), text.size()};
	ssize_t written = -1;
	do
		written = pwritev2(fd, &part, 1, -1, RWF_NOWAIT);
	while (written < 0 && errno == EINTR);
	if (written >= 0 || (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL))
		return;
	char path[32];
	std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	const int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	const int target = own >= 0 ? own : fd;
	while (write(target, text.data(), text.size()) < 0 && errno == EINTR) {
	}
	if (own >= 0)
		close(own);
}

// A terminal says only whether it takes anything at all, not how much, and
// a non-blocking write would leave a message cut wherever its room ran out.
// A thread of the toolkit's own writes each message whole instead, waiting
// for the terminal as long as it takes; the terminal lets no other write in
// between, so no log line lands inside one. Messages beyond what it holds
// while it waits are dropped.
struct TerminalWriter {
	std::mutex mutex;
	std::condition_variable changed;
	std::deque<std::pair<int, std::string>> queue;
	std::size_t queuedBytes = 0;
	std::uint64_t queuedCount = 0;  // messages ever queued
	std::uint64_t writtenCount = 0; // of those, how many are out
	bool started = false;
};

constexpr std::size_t terminalBacklog = 64 * 1024;

// Never destroyed: its thread may still be waiting on the terminal while
// the process exits.
TerminalWriter &terminalWriter()
{
	static auto *writer = new TerminalWriter;
	return *writer;
}

void writeTerminalMessages(TerminalWriter &writer)
{
	std::unique_lock lock(writer.mutex);
	for (;;) {
		writer.changed.wait(lock, [&] { return !writer.queue.empty(); });
		auto [fd, text] = std::move(writer.queue.front());
		writer.queue.pop_front();
		lock.unlock();
		writeWhole(fd, text);
		lock.lock();
		writer.queuedBytes -= text.size();
		++writer.writtenCount;
		writer.changed.notify_all();
	}
}

void writeToTerminal(int fd, std::string_view text, std::chrono::milliseconds wait)
{
	// A terminal held with Ctrl-S, or whose reader has stopped, takes
	// nothing: the message is dropped, not kept for later.
	pollfd ready{fd, POLLOUT, 0};
	if (poll(&ready, 1, 0) != 1 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
		return;
	TerminalWriter &writer = terminalWriter();
	std::unique_lock lock(writer.mutex);
	if (writer.queuedBytes + text.size() > terminalBacklog)
		return;
	if (!writer.started) {
		try {
			std::thread(writeTerminalMessages, std::ref(writer)).detach();
		} catch (const std::system_error &) {
			return; // no thread to be had (a limit on processes): dropped
		}
		writer.started = true;
	}
	writer.queue.emplace_back(fd, std::string(text));
	writer.queuedBytes += text.size();
	const std::uint64_t mine = ++writer.queuedCount;
	writer.changed.notify_all();
	writer.changed.wait_for(lock, wait, [&] { return writer.writtenCount >= mine; });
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
			// and direction overrides are not, nor are line and paragraph
			// separators, which some terminals and viewers break lines at.
			const GUnicodeType type = g_unichar_type(c);
			if (g_unichar_isprint(c) && type != G_UNICODE_LINE_SEPARATOR &&
			    type != G_UNICODE_PARAGRAPH_SEPARATOR)
				out.append(p, next);
			else if (c < 0x80)
				appendHex(out, "\\x%02X", c);
			else if (c <= 0xFFFF)
				appendHex(out, "\\u%04X", c);
			else
				appendHex(out, "\\U%08X", c);
		}
		p = next;
	}
	return out;
}

std::string quoted(const char *value)
{
	return '"' + escaped(value) + '"';
}

void writeWithoutWaiting(int fd, std::string_view text, std::chrono::milliseconds wait)
{
	struct stat st {};
	if (text.empty() || fstat(fd, &st) != 0)
		return;
	if (S_ISSOCK(st.st_mode)) {
		if (text.size() <= socketRoom(fd))
			while (send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
			       errno == EINTR) {
			}
	} else if (S_ISFIFO(st.st_mode)) {
		if (text.size() <= pipeRoom(fd))
			writeToPipe(fd, text);
	} else if (S_ISCHR(st.st_mode) && isatty(fd)) {
		writeToTerminal(fd, text, wait);
	} else {
		// A file, or a device such as /dev/null: writing waits on no reader.
		writeWhole(fd, text);
	}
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
	writeWithoutWaiting(fd, line, glibMessageWait);
	return G_LOG_WRITER_HANDLED;
}

} // namespace tk

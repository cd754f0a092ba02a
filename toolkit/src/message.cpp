#include "message.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <pthread.h>
#include <unistd.h>

#include "streams.h"

namespace tk {

namespace {

void appendHex(std::string &out, const char *format, unsigned value)
{
	char escaped[16];
	std::snprintf(escaped, sizeof escaped, format, value);
	out += escaped;
}

// text cut to messageLimit bytes at the start of a character, "…" after
// the cut and the newline it ended with kept.
std::string limited(std::string_view text)
{
	if (text.size() <= messageLimit)
		return std::string(text);
	constexpr std::string_view ellipsis = "…";
	const bool line = text.back() == '\n';
	std::size_t cut = messageLimit - ellipsis.size() - (line ? 1 : 0);
	while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
		--cut; // a UTF-8 continuation byte: still inside a character
	std::string out(text.substr(0, cut));
	out += ellipsis;
	if (line)
		out += '\n';
	return out;
}

// A stream's messages not yet written, and whether the thread that writes
// them runs.
struct Writer {
	std::mutex mutex;
	std::condition_variable changed;
	std::deque<std::pair<int, std::string>> backlog;
	std::size_t backlogBytes = 0; // queued and not yet written
	std::uint64_t queued = 0;     // messages ever queued
	std::uint64_t written = 0;    // of those, how many the thread is done with
	bool running = false;
};

// Each stream has a writer of its own, so that a stalled reader of one
// holds up nothing on the other; while both are one file, standard error's
// takes the messages of both, in the order given. Never destroyed: a
// thread may still wait on a reader while the process exits.
Writer &writerFor(int fd)
{
	static auto *writers = new Writer[2];
	return writers[fd == STDOUT_FILENO && !streams::oneFile() ? 0 : 1];
}

void writeMessages(Writer &w)
{
	// Signals go to the process's other threads: a reader gone (SIGPIPE)
	// would end the process over a message.
	sigset_t all;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, nullptr);
	std::unique_lock lock(w.mutex);
	for (;;) {
		w.changed.wait(lock, [&] { return !w.backlog.empty(); });
		auto [fd, text] = std::move(w.backlog.front());
		w.backlog.pop_front();
		lock.unlock();
		streams::writeWhole(fd, text);
		lock.lock();
		w.backlogBytes -= text.size();
		++w.written;
		w.changed.notify_all();
	}
}

// Set by the exit handler of the process that registered it.
std::atomic<bool> exiting{false};
pid_t exitingProcess = 0;

// Queues text for w, the writer for fd: its number, or 0 if the backlog is
// full (or text is empty).
std::uint64_t enqueue(Writer &w, int fd, std::string_view text)
{
	if (text.empty())
		return 0;
	std::string message = limited(text);
	std::lock_guard lock(w.mutex);
	if (w.backlogBytes + message.size() > backlogLimit)
		return 0;
	// A plain thread, not std::thread, whose polymorphic state
	// UndefinedBehaviorSanitizer checks through a pipe: a process out of
	// descriptors may still give a message. With no thread to be had now (a
	// limit on processes), the message waits for the next one's try.
	pthread_t thread{};
	const auto run = [](void *writer) -> void * {
		writeMessages(*static_cast<Writer *>(writer));
		return nullptr;
	};
	if (!w.running && pthread_create(&thread, nullptr, run, &w) == 0) {
		pthread_detach(thread);
		w.running = true;
	}
	w.backlogBytes += message.size();
	w.backlog.emplace_back(fd, std::move(message));
	w.changed.notify_all();
	return ++w.queued;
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

void queueMessage(int fd, std::string_view text)
{
	if (exiting.load(std::memory_order_acquire))
		writeLastMessage(fd, text);
	else
		enqueue(writerFor(fd), fd, text);
}

void writeLastMessage(int fd, std::string_view text)
{
	Writer &w = writerFor(fd);
	const std::uint64_t mine = enqueue(w, fd, text);
	if (mine == 0)
		return; // nothing to write, or dropped: the backlog is full
	std::unique_lock lock(w.mutex);
	if (w.running) {
		w.changed.wait_for(lock, streams::lastWriteWait, [&] { return w.written >= mine; });
		return;
	}
	// No thread to be had (a limit on processes, which GLib then ends the
	// process over).
	lock.unlock();
	streams::writeLast(fd, limited(text));
}

void writeMessagesAtExit()
{
	exitingProcess = getpid();
	std::atexit([] {
		if (getpid() != exitingProcess)
			return;
		exiting.store(true, std::memory_order_release);
		messagesWritten(streams::lastWriteWait);
	});
}

bool messagesWritten(std::chrono::milliseconds within)
{
	const auto due = std::chrono::steady_clock::now() + within;
	for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
		Writer &w = writerFor(fd);
		std::unique_lock lock(w.mutex);
		if (!w.changed.wait_until(lock, due, [&] { return w.written == w.queued; }))
			return false;
	}
	return true;
}

thread_local bool tearingDownStaleWindow = false;

GLogWriterOutput writeGlibMessage(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer)
{
	const char *domain = nullptr;
	for (gsize i = 0; i < count; ++i)
		if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0)
			domain = static_cast<const char *>(fields[i].value);
	if (tearingDownStaleWindow && domain != nullptr &&
	    (std::strcmp(domain, "GLib-GObject") == 0 || std::strcmp(domain, "Gdk") == 0) &&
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
	std::string line = text;
	line += '\n';
	// GLib ends the process after a fatal message, and GDK after the plain
	// message (its only ones at that level) that says it lost its Wayland
	// display.
	const bool last =
	        (level & (G_LOG_FLAG_FATAL | G_LOG_LEVEL_ERROR)) != 0 ||
	        ((level & G_LOG_LEVEL_MESSAGE) != 0 && domain != nullptr && std::strcmp(domain, "Gdk") == 0);
	if (last)
		writeLastMessage(fd, line);
	else
		queueMessage(fd, line);
	return G_LOG_WRITER_HANDLED;
}

} // namespace tk

/* A library that prints through stdio, as fontconfig's debug output or a
 * plug-in does: loaded into the program with LD_PRELOAD, it prints
 * LIBRARY_LINES lines of 100 bytes ("library-N" and x's) to standard output
 * with printf and never flushes, one every LIBRARY_EVERY_MS milliseconds from
 * half a second after the start (once the program has set its streams up);
 * with LIBRARY_NO_NEWLINE set, the lines have no newline and stay in stdio's
 * buffer. LIBRARY_TAIL is printed after them with no newline; with
 * LIBRARY_WIDE set, everything is printed as wide text (fwide, wprintf).
 * Once all are printed, it makes the file LIBRARY_DONE names, if
 * one is named, so that a test can wait for that rather than for a time.
 * With LIBRARY_FORK naming a file, it then forks as a library that runs a
 * helper does: the child prints a line and calls exit(0), and the library
 * waits for it and writes "status N" of the child to that file.
 *
 * LIBRARY_STREAM=stderr prints to standard error instead; LIBRARY_BUFFER=N
 * gives that stream a buffer of N bytes, fully buffered, as a library that
 * sets its own does; LIBRARY_THREADS prints from that many threads at once,
 * and LIBRARY_WIDTH sets the number of x's in a line (84). LIBRARY_AT_EXIT
 * is printed by the library's destructor, which runs inside exit(). With
 * LIBRARY_FORK_LOOP naming a file, a thread forks children in a tight loop
 * for as long as the process lives, each of which appends "moved N" to that
 * file if its descriptor N (1 or 2) is not on the file the parent's was on
 * at the start. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

static long setting(const char *name, long otherwise)
{
	const char *value = getenv(name);
	return value != NULL ? strtol(value, NULL, 10) : otherwise;
}

static void pause_ms(long ms)
{
	struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&t, &t) != 0)
		;
}

static FILE *out;
static char xs[65536];

static void *print_lines(void *unused)
{
	const long lines = setting("LIBRARY_LINES", 0);
	const long every = setting("LIBRARY_EVERY_MS", 5);
	const int width = (int) setting("LIBRARY_WIDTH", 84);
	const char *end = getenv("LIBRARY_NO_NEWLINE") != NULL ? "" : "\n";
	(void) unused;
	const int wide = getenv("LIBRARY_WIDE") != NULL;
	if (wide)
		fwide(out, 1);
	for (long i = 0; i < lines; ++i) {
		/* "library-" and six digits, a space, x's: 100 bytes with the newline. */
		if (wide)
			fwprintf(out, L"library-%06ld %.*s%s", i, width, xs, end);
		else
			fprintf(out, "library-%06ld %.*s%s", i, width, xs, end);
		pause_ms(every);
	}
	return NULL;
}

static void *fork_loop(void *report)
{
	struct stat before[3];
	for (int fd = 1; fd <= 2; ++fd)
		fstat(fd, &before[fd]);
	for (;;) {
		const pid_t child = fork();
		if (child == 0) {
			for (int fd = 1; fd <= 2; ++fd) {
				struct stat now;
				if (fstat(fd, &now) != 0 || now.st_dev != before[fd].st_dev ||
				    now.st_ino != before[fd].st_ino) {
					char line[16] = "moved 1\n";
					line[6] = (char) ('0' + fd);
					const int f =
					        open(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
					if (write(f, line, strlen(line)) < 0)
						_exit(1);
				}
			}
			_exit(0);
		}
		if (child > 0)
			waitpid(child, NULL, 0);
	}
	return NULL;
}

static void *print_all(void *unused)
{
	const long threads = setting("LIBRARY_THREADS", 1);
	pthread_t others[16];
	long started = 0;
	(void) unused;
	pause_ms(500);
	/* After the program has set its streams up, as a library's own would. */
	const long buffer = setting("LIBRARY_BUFFER", 0);
	if (buffer > 0)
		setvbuf(out, malloc((size_t) buffer), _IOFBF, (size_t) buffer);
	while (started < threads - 1 && started < 16 &&
	       pthread_create(&others[started], NULL, print_lines, NULL) == 0)
		++started;
	print_lines(NULL);
	while (started > 0)
		pthread_join(others[--started], NULL);
	const char *tail = getenv("LIBRARY_TAIL");
	if (tail != NULL && getenv("LIBRARY_WIDE") != NULL)
		fwprintf(out, L"%s", tail);
	else if (tail != NULL)
		fprintf(out, "%s", tail);
	const char *done = getenv("LIBRARY_DONE");
	if (done != NULL)
		close(open(done, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
	const char *forked = getenv("LIBRARY_FORK");
	if (forked != NULL) {
		fflush(stdout);
		const pid_t child = fork();
		if (child == 0) {
			printf("library-child\n");
			exit(0);
		}
		int status = -1;
		if (child > 0)
			waitpid(child, &status, 0);
		FILE *report = fopen(forked, "we");
		if (report != NULL) {
			fprintf(report, "status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
			fclose(report);
		}
	}
	return NULL;
}

__attribute__((constructor)) static void start(void)
{
	const char *stream = getenv("LIBRARY_STREAM");
	out = stream != NULL && strcmp(stream, "stderr") == 0 ? stderr : stdout;
	memset(xs, 'x', sizeof xs - 1);
	pthread_t thread;
	if (pthread_create(&thread, NULL, print_all, NULL) == 0)
		pthread_detach(thread);
	const char *report = getenv("LIBRARY_FORK_LOOP");
	if (report != NULL && pthread_create(&thread, NULL, fork_loop, (void *) report) == 0)
		pthread_detach(thread);
}

__attribute__((destructor)) static void finish(void)
{
	const char *text = getenv("LIBRARY_AT_EXIT");
	if (text != NULL)
		fputs(text, out);
}

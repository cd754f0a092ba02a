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
 * waits for it and writes "status N" of the child to that file. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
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

static void *print_lines(void *unused)
{
	const long lines = setting("LIBRARY_LINES", 0);
	const long every = setting("LIBRARY_EVERY_MS", 5);
	const char *end = getenv("LIBRARY_NO_NEWLINE") != NULL ? "" : "\n";
	(void) unused;
	pause_ms(500);
	const char *tail = getenv("LIBRARY_TAIL");
	const int wide = getenv("LIBRARY_WIDE") != NULL;
	const char *xs = "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
	if (wide)
		fwide(stdout, 1);
	for (long i = 0; i < lines; ++i) {
		/* "library-" and six digits, a space, x's: 100 bytes with the newline. */
		if (wide)
			wprintf(L"library-%06ld %.84s%s", i, xs, end);
		else
			printf("library-%06ld %.84s%s", i, xs, end);
		pause_ms(every);
	}
	if (tail != NULL && wide)
		wprintf(L"%s", tail);
	else if (tail != NULL)
		printf("%s", tail);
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
	pthread_t thread;
	if (pthread_create(&thread, NULL, print_lines, NULL) == 0)
		pthread_detach(thread);
}

/* A library that prints through stdio, as fontconfig's debug output or a
 * plug-in does: loaded into the program with LD_PRELOAD, it prints
 * LIBRARY_LINES lines of 100 bytes ("library-N" and x's) to standard output
 * with printf and never flushes, one every LIBRARY_EVERY_MS milliseconds from
 * half a second after the start (once the program has set its streams up),
 * or once the file LIBRARY_AFTER names exists;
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
 * at the start.
 *
 * What libraries do at the exit: with LIBRARY_JOIN_AT_EXIT set, a thread
 * prints "library-tick" every 100 us until the destructor stops it, waits
 * for it and prints "library-joined"; with LIBRARY_THREAD_AT_EXIT=N, the
 * destructor starts a thread that prints N lines, flushes them and ends, and
 * waits for it; LIBRARY_WARN_AT_EXIT is given by the
 * destructor as a GLib warning; LIBRARY_FILL_DESCRIPTORS=N sets the limit on
 * descriptors to N and, once all is printed, uses every one of them;
 * LIBRARY_REFUSE_UNSHARE has unshare(2) refused with EPERM, as a sandbox's
 * seccomp filter does; LIBRARY_EXIT=N calls exit(N) once all is printed,
 * and LIBRARY_LINGER_MS is how long an exit handler registered before main
 * takes, which then prints LIBRARY_LINGERED.
 *
 * What libraries do with GLib's messages: LIBRARY_WARN_FORKED has the
 * library give a GLib warning before it forks (LIBRARY_FORK) and the child
 * one before its exit; LIBRARY_REFUSE_CLONE has clone(2) refused, as at a
 * limit on processes, and LIBRARY_REFUSE_PWRITEV2 pwritev2(2) with EPERM, as
 * a sandbox that allows only the calls it knows does, before LIBRARY_WARNING
 * is given as a GLib warning; LIBRARY_DEBUG_MESSAGES=N gives N debug
 * messages of 1000 x's in the domain "library". Loaded as a GTK module too,
 * with LIBRARY_INFO_BYTES=N it gives, on the thread that runs GLib's main
 * context, an info message of N x's once the file LIBRARY_INFO_WHEN names
 * exists, and then makes the file LIBRARY_INFO_GIVEN names.
 *
 * With LIBRARY_FILL=N (1 or 2), once done it fills that descriptor's file
 * with lines of f's through a description of its own, opened with
 * O_NONBLOCK, until the file takes nothing more.
 *
 * What libraries do on the X display, loaded as a GTK module (GTK_MODULES)
 * with LIBRARY_X_ERRORS naming it, 1.5 s after GTK has started unless said:
 * "masked", a bad colormap and a bad window in one batch; "batch", a bad
 * colormap, cursor, font and colormap again in one; "trap", a bad colormap inside
 * a trap of its own, which it pops after letting the main loop run;
 * "handler", one with an Xlib error handler of its own set; "chain", one
 * with a handler of its own that passes each error on to the handler it
 * replaced; "windows", a bad window, drawable, pixmap and picture, and a
 * picture made on no drawable, in one batch of their own; "details",
 * a bad colormap, then 20 bad cursors inside a trap of its own; "opening", a
 * bad colormap as GDK's display opens; "second", one on a second display of
 * GDK's, opened as GTK starts; "exit", one inside exit(). Each batch is
 * sent with XSync. It prints "library-serial N", N the first bad request's
 * serial, and "library-trap N", N what the pop of its trap returned, or the
 * code its own handler saw. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <X11/extensions/Xrender.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
static pthread_t ticker;
static atomic_bool ticking;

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

static void *tick(void *unused)
{
	(void) unused;
	while (atomic_load(&ticking)) {
		fprintf(out, "library-tick\n");
		nanosleep(&(struct timespec){0, 100000}, NULL);
	}
	return NULL;
}

/* Every descriptor below a limit of limit taken: the last one taken. */
static int fill_descriptors(long limit)
{
	struct rlimit descriptors;
	getrlimit(RLIMIT_NOFILE, &descriptors);
	descriptors.rlim_cur = (rlim_t) limit;
	setrlimit(RLIMIT_NOFILE, &descriptors);
	int last = -1;
	for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
		last = fd;
	return last;
}

static void *print_at_exit(void *unused)
{
	(void) unused;
	for (long i = 0; i < setting("LIBRARY_THREAD_AT_EXIT", 0); ++i)
		fprintf(out, "library-%06ld %.84s\n", i, xs);
	fflush(out);
	return NULL;
}

static gboolean give_info(gpointer unused)
{
	(void) unused;
	if (access(getenv("LIBRARY_INFO_WHEN"), F_OK) != 0)
		return G_SOURCE_CONTINUE;
	g_log("library", G_LOG_LEVEL_INFO, "%.*s", (int) setting("LIBRARY_INFO_BYTES", 0), xs);
	close(open(getenv("LIBRARY_INFO_GIVEN"), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
	return G_SOURCE_REMOVE;
}

/* Writes lines of f's to fd's file through a description of its own until
 * it is full. */
static void fill(int fd)
{
	char path[32], line[512];
	snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
	memset(line, 'f', sizeof line - 1);
	line[sizeof line - 1] = '\n';
	const int own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	/* A terminal moves what it took on a little later, which makes room
	 * again: full once a pause makes none. */
	for (int taken = 1; own >= 0 && taken; pause_ms(50))
		for (taken = 0; write(own, line, sizeof line) > 0;)
			taken = 1;
	close(own);
}

static void linger(void)
{
	pause_ms(setting("LIBRARY_LINGER_MS", 0));
	if (getenv("LIBRARY_LINGERED") != NULL)
		fputs(getenv("LIBRARY_LINGERED"), out);
}

/* The system calls given refused with error on every thread, the rest
 * allowed. */
static void refuse(int error, long first, long second)
{
#if defined(__x86_64__)
	const unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
	const unsigned arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
	const unsigned arch = AUDIT_ARCH_AARCH64;
#endif
	struct sock_filter filter[] = {
	        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
	        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
	        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
	        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned) first, 1, 0),
	        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned) second, 0, 1),
	        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned) error),
	        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
	    syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
		perror("stdio_library: seccomp");
		_exit(99);
	}
}

static void *print_all(void *unused)
{
	const long threads = setting("LIBRARY_THREADS", 1);
	pthread_t others[16];
	long started = 0;
	(void) unused;
	const char *after = getenv("LIBRARY_AFTER");
	if (after == NULL)
		pause_ms(500);
	while (after != NULL && access(after, F_OK) != 0)
		pause_ms(10);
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
	if (getenv("LIBRARY_REFUSE_CLONE") != NULL) {
#ifdef SYS_clone3
		refuse(EAGAIN, SYS_clone, SYS_clone3);
#else
		refuse(EAGAIN, SYS_clone, SYS_clone);
#endif
	}
	if (getenv("LIBRARY_REFUSE_PWRITEV2") != NULL)
		refuse(EPERM, SYS_pwritev2, SYS_pwritev2);
	if (getenv("LIBRARY_WARNING") != NULL)
		g_log("library", G_LOG_LEVEL_WARNING, "%s", getenv("LIBRARY_WARNING"));
	for (long i = 0; i < setting("LIBRARY_DEBUG_MESSAGES", 0); ++i)
		g_log("library", G_LOG_LEVEL_DEBUG, "library-debug-%06ld %.1000s", i, xs);
	const long limit = setting("LIBRARY_FILL_DESCRIPTORS", 0);
	const int last = limit > 0 ? fill_descriptors(limit) : -1;
	if (getenv("LIBRARY_FILL") != NULL)
		fill((int) setting("LIBRARY_FILL", 1));
	const char *done = getenv("LIBRARY_DONE");
	if (done != NULL) {
		/* Made in the last descriptor, which is then taken again. */
		close(last);
		close(open(done, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
		if (last >= 0)
			open("/dev/null", O_RDONLY | O_CLOEXEC);
	}
	const char *forked = getenv("LIBRARY_FORK");
	if (forked != NULL) {
		const int warn = getenv("LIBRARY_WARN_FORKED") != NULL;
		if (warn)
			g_log("library", G_LOG_LEVEL_WARNING, "library-before-fork");
		fflush(stdout);
		const pid_t child = fork();
		if (child == 0) {
			printf("library-child\n");
			if (warn)
				g_log("library", G_LOG_LEVEL_WARNING, "library-in-child");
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
	if (getenv("LIBRARY_EXIT") != NULL)
		exit((int) setting("LIBRARY_EXIT", 0));
	return NULL;
}

__attribute__((constructor)) static void start(void)
{
	if (getenv("LIBRARY_REFUSE_UNSHARE") != NULL)
		refuse(EPERM, SYS_unshare, SYS_unshare);
	if (getenv("LIBRARY_LINGER_MS") != NULL)
		atexit(linger);
	const char *stream = getenv("LIBRARY_STREAM");
	out = stream != NULL && strcmp(stream, "stderr") == 0 ? stderr : stdout;
	memset(xs, 'x', sizeof xs - 1);
	pthread_t thread;
	if (pthread_create(&thread, NULL, print_all, NULL) == 0)
		pthread_detach(thread);
	const char *report = getenv("LIBRARY_FORK_LOOP");
	if (report != NULL && pthread_create(&thread, NULL, fork_loop, (void *) report) == 0)
		pthread_detach(thread);
	if (getenv("LIBRARY_JOIN_AT_EXIT") != NULL) {
		atomic_store(&ticking, 1);
		if (pthread_create(&ticker, NULL, tick, NULL) != 0)
			atomic_store(&ticking, 0);
	}
}

static void free_bad_colormap(Display *x);

__attribute__((destructor)) static void finish(void)
{
	const char *text = getenv("LIBRARY_AT_EXIT");
	if (text != NULL)
		fputs(text, out);
	if (atomic_exchange(&ticking, 0)) {
		pthread_join(ticker, NULL);
		fputs("library-joined\n", out);
	}
	pthread_t printer;
	if (getenv("LIBRARY_THREAD_AT_EXIT") != NULL && pthread_create(&printer, NULL, print_at_exit, NULL) == 0)
		pthread_join(printer, NULL);
	const char *warning = getenv("LIBRARY_WARN_AT_EXIT");
	if (warning != NULL)
		g_log("library", G_LOG_LEVEL_WARNING, "%s", warning);
	const char *errors = getenv("LIBRARY_X_ERRORS");
	if (errors != NULL && strcmp(errors, "exit") == 0 && gdk_display_get_default() != NULL) {
		Display *x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
		free_bad_colormap(x);
		XSync(x, False);
	}
}

/* Bad requests on GDK's display, or on a second one it opens. */
static void free_bad_colormap(Display *x)
{
	fprintf(stderr, "library-serial %lu\n", NextRequest(x));
	fflush(stderr);
	XFreeColormap(x, XAllocID(x));
}

static int seen_by_own_handler;
static XErrorHandler replaced;

static int own_handler(Display *x, XErrorEvent *event)
{
	(void) x;
	seen_by_own_handler = event->error_code;
	return 0;
}

static int chaining_handler(Display *x, XErrorEvent *event)
{
	seen_by_own_handler = event->error_code;
	return replaced(x, event);
}

static gboolean make_x_errors(gpointer what)
{
	GdkDisplay *display = gdk_display_get_default();
	if (strcmp(what, "second") == 0)
		display = gdk_display_open(gdk_display_get_name(display));
	if (display == NULL || !GDK_IS_X11_DISPLAY(display))
		return G_SOURCE_REMOVE;
	Display *x = GDK_DISPLAY_XDISPLAY(display);
	if (strcmp(what, "trap") == 0) {
		gdk_x11_display_error_trap_push(display);
		free_bad_colormap(x);
		XFlush(x);
		for (int i = 0; i < 5; ++i) {
			pause_ms(20);
			g_main_context_iteration(NULL, FALSE);
		}
		fprintf(stderr, "library-trap %d\n", gdk_x11_display_error_trap_pop(display));
		return G_SOURCE_REMOVE;
	}
	if (strcmp(what, "handler") == 0 || strcmp(what, "chain") == 0) {
		XErrorHandler before = XSetErrorHandler(strcmp(what, "chain") == 0 ? chaining_handler : own_handler);
		replaced = before;
		free_bad_colormap(x);
		XSync(x, False);
		XSetErrorHandler(before);
		fprintf(stderr, "library-trap %d\n", seen_by_own_handler);
		return G_SOURCE_REMOVE;
	}
	if (strcmp(what, "windows") == 0) {
		fprintf(stderr, "library-serial %lu\n", NextRequest(x));
		fflush(stderr);
		XMapWindow(x, XAllocID(x));
		XFillRectangle(x, XAllocID(x), DefaultGC(x, DefaultScreen(x)), 0, 0, 1, 1);
		XFreePixmap(x, XAllocID(x));
		XRenderFreePicture(x, XAllocID(x));
		XRenderCreatePicture(x, XAllocID(x), XRenderFindStandardFormat(x, PictStandardARGB32), 0, NULL);
		XSync(x, False);
		return G_SOURCE_REMOVE;
	}
	free_bad_colormap(x);
	if (strcmp(what, "masked") == 0)
		XMapWindow(x, XAllocID(x));
	if (strcmp(what, "batch") == 0) {
		XFreeCursor(x, XAllocID(x));
		XUnloadFont(x, XAllocID(x));
		XFreeColormap(x, XAllocID(x));
	}
	if (strcmp(what, "details") == 0) {
		gdk_x11_display_error_trap_push(display);
		for (int i = 0; i < 20; ++i)
			XFreeCursor(x, XAllocID(x));
		fprintf(stderr, "library-trap %d\n", gdk_x11_display_error_trap_pop(display));
	}
	XSync(x, False);
	return G_SOURCE_REMOVE;
}

static void on_display_opened(GdkDisplayManager *manager, GdkDisplay *display, gpointer what)
{
	(void) manager;
	(void) display;
	make_x_errors(what);
}

/* As a GTK module: GTK calls this as it starts, its display opened or
 * about to be. */
void gtk_module_init(int *argc, char ***argv)
{
	(void) argc;
	(void) argv;
	/* From GTK's own thread: ThreadSanitizer cannot see GLib's locks. */
	if (getenv("LIBRARY_INFO_BYTES") != NULL)
		g_timeout_add(10, give_info, NULL);
	const char *what = getenv("LIBRARY_X_ERRORS");
	if (what == NULL || strcmp(what, "exit") == 0)
		return;
	if (strcmp(what, "opening") != 0 && strcmp(what, "second") != 0)
		g_timeout_add(1500, make_x_errors, (gpointer) what);
	else if (gdk_display_get_default() != NULL)
		make_x_errors((gpointer) what);
	else
		g_signal_connect(gdk_display_manager_get(), "display-opened", G_CALLBACK(on_display_opened),
		                 (gpointer) what);
}

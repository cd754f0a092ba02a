/* The C interface of the user-interface toolkit the program is written
 * against, valid C11 and C++.
 *
 * The thread that calls uiInit is the UI thread; every function here but
 * uiQueueMain belongs to it. Programming errors (a call off the UI thread
 * or before uiInit, a NULL or wrongly cast handle, a second parent, an
 * index or value out of range) write one "ui-CRITICAL **: ..." line naming
 * the function and the misuse and abort; destroying a control that still
 * has a parent says "You cannot destroy a uiControl while it still has a
 * parent. (control: %p)" instead. Correct use prints nothing.
 *
 * The toolkit makes and owns every control; one put into a container
 * belongs to it and is destroyed with it. Strings passed in are copied; a
 * NULL title or page name is the empty one. Flags are ints: nonzero is on.
 */
#ifndef VELQUORIN_UI_H
#define VELQUORIN_UI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uiInitOptions uiInitOptions;
struct uiInitOptions {
	size_t Size;
};

/* Sets GTK up on the calling thread, which becomes the UI thread, without
 * the program's arguments. NULL on success; otherwise a new message naming
 * the cause (no display to open: the displays of the backends GDK_BACKEND
 * lets GTK try; no descriptor left), any display name in it escaped and
 * cut short, which the caller releases with uiFreeInitError. After a
 * failure it may be called again; after a success, it is a programming
 * error.
 *
 * GTK takes GLib's prgname, set before uiInit, as the application ID, and
 * its OpenGL probe is off (GDK_GL=disable, unless set). From uiInit on, no
 * message makes its caller wait for a stalled reader (streams.cpp), a lost
 * X display ends the process with a line and status 1, and an X error that
 * no trap or library's handler takes is said and ends nothing (x11.cpp says
 * which go unsaid). GTK's own end still comes where no thread can be had to
 * ask GDK of the error, and for an error made on the display's opening by a
 * handler connected before uiInit's. */
const char *uiInit(uiInitOptions *options);
void uiFreeInitError(const char *err);

/* Runs the event loop until a uiQuit takes effect. */
void uiMain(void);
/* Queues the loop's end behind the jobs already queued: the caller's
 * callback and those jobs still run, then uiMain returns. */
void uiQuit(void);

/* Hands f(data) to the UI thread, from any thread at any time: each job
 * runs once there, in the order queued; those still queued when the loop
 * has ended never run, and data stays the caller's. */
void uiQueueMain(void (*f)(void *data), void *data);

/* Keeps the handler a Quit menu item would ask before quitting. The
 * toolkit builds no menus, so it never calls it. */
void uiOnShouldQuit(int (*f)(void *data), void *data);

typedef struct uiControl uiControl;
#define uiControl(x) ((uiControl *) (x))
/* Shows a control; a window is also presented (mapped and raised). Every
 * control but a window is visible from creation. */
void uiControlShow(uiControl *c);
/* Frees a control that has no parent, with everything inside it; the
 * handle is gone afterwards. One with a parent is a programming error. */
void uiControlDestroy(uiControl *c);

typedef struct uiWindow uiWindow;
#define uiWindow(x) ((uiWindow *) (x))
/* A top-level window, hidden until uiControlShow, whose content area is
 * width x height pixels (GTK may grow it to fit what it holds). Its icon is
 * the icon theme's icon named as the program (GLib's prgname), if one is
 * installed. hasMenubar must be 0: there are no menus. */
uiWindow *uiNewWindow(const char *title, int width, int height, int hasMenubar);
/* f runs when the window is closed from outside (the window manager's close
 * button): nonzero destroys the window and its tree at once; zero, or no
 * handler, keeps it open. When another client destroys the window, f runs
 * too, and the tree is destroyed whatever it answers. */
void uiWindowOnClosing(uiWindow *w, int (*f)(uiWindow *w, void *data), void *data);
/* Makes child the window's content and the window its owner; a previous
 * child is taken out, not destroyed. */
void uiWindowSetChild(uiWindow *w, uiControl *child);
/* Nonzero: GTK's conventional 12 px margin around the content. */
void uiWindowSetMargined(uiWindow *w, int margined);

typedef struct uiTab uiTab;
#define uiTab(x) ((uiTab *) (x))
/* A notebook. uiTabAppend adds a page labelled name at the end and owns
 * it; uiTabSetMargined puts a 12 px margin around a page's content (page
 * out of range is a programming error). */
uiTab *uiNewTab(void);
void uiTabAppend(uiTab *t, const char *name, uiControl *c);
void uiTabSetMargined(uiTab *t, int page, int margined);

typedef struct uiBox uiBox;
#define uiBox(x) ((uiBox *) (x))
/* A row or a column. Padded puts 12 px between children in a row, 6 px in
 * a column. uiBoxAppend adds a child at the end and owns it: stretchy
 * children share the spare length equally, the others keep their natural
 * size, and across the box every child fills it. uiBoxDelete takes child
 * index out (those after it move down one) without destroying it; it has
 * no parent then. An index out of range is a programming error. */
uiBox *uiNewHorizontalBox(void);
uiBox *uiNewVerticalBox(void);
void uiBoxSetPadded(uiBox *b, int padded);
void uiBoxAppend(uiBox *b, uiControl *child, int stretchy);
void uiBoxDelete(uiBox *b, int index);

typedef struct uiGroup uiGroup;
#define uiGroup(x) ((uiGroup *) (x))
/* One child under a title, drawn bold at the group's start edge with no
 * frame; the group owns the child, and a previous child is taken out, not
 * destroyed. Margined puts 12 px between the group's edges and its child. */
uiGroup *uiNewGroup(const char *title);
void uiGroupSetMargined(uiGroup *g, int margined);
void uiGroupSetChild(uiGroup *g, uiControl *child);

typedef struct uiSpinbox uiSpinbox;
#define uiSpinbox(x) ((uiSpinbox *) (x))
/* An integer entry with arrows over [min, max] (a reversed range is
 * swapped), step 1, starting at min. The setter clamps to the range and
 * raises no change event; the handler runs for the user's changes only
 * (arrows, keys, typing, the wheel, an assistive technology). */
uiSpinbox *uiNewSpinbox(int min, int max);
int uiSpinboxValue(uiSpinbox *s);
void uiSpinboxSetValue(uiSpinbox *s, int value);
void uiSpinboxOnChanged(uiSpinbox *s, void (*f)(uiSpinbox *s, void *data), void *data);

typedef struct uiSlider uiSlider;
#define uiSlider(x) ((uiSlider *) (x))
/* A horizontal scale over [min, max] that draws no value: its tooltip says
 * it, after every change, the setter's too. Otherwise as the spin box. */
uiSlider *uiNewSlider(int min, int max);
int uiSliderValue(uiSlider *s);
void uiSliderSetValue(uiSlider *s, int value);
void uiSliderOnChanged(uiSlider *s, void (*f)(uiSlider *s, void *data), void *data);

typedef struct uiProgressBar uiProgressBar;
#define uiProgressBar(x) ((uiProgressBar *) (x))
/* A bar from 0 to 100 percent, starting empty. -1 makes it pulse
 * (indeterminate); any other value outside 0..100 is a programming error. */
uiProgressBar *uiNewProgressBar(void);
void uiProgressBarSetValue(uiProgressBar *p, int n);

#ifdef __cplusplus
}
#endif

#endif

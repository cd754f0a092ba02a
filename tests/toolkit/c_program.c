/* A small program written against ui.h in plain C. Built as C11 and as
 * C++; it checks the declarations' exact types and that the interface
 * behaves, and exits 0 when all is well. */
#include <ui.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Each function must have exactly its documented type; these are not
 * static so that no compiler calls them unused. */
const char *(*checkInit)(uiInitOptions *) = uiInit;
/* The check is the initialisation itself: a return or parameter type that differs does not match
   the pointer's type, so the compiler objects. */
void (*checkFreeInitError)(const char *) = uiFreeInitError;
void (*checkMain)(void) = uiMain;
void (*checkQuit)(void) = uiQuit;
void (*checkQueueMain)(void (*)(void *), void *) = uiQueueMain;
void (*checkOnShouldQuit)(int (*)(void *), void *) = uiOnShouldQuit;
void (*checkControlShow)(uiControl *) = uiControlShow;
void (*checkControlDestroy)(uiControl *) = uiControlDestroy;
uiWindow *(*checkNewWindow)(const char *, int, int, int) = uiNewWindow;
void (*checkWindowOnClosing)(uiWindow *, int (*)(uiWindow *, void *), void *) = uiWindowOnClosing;
void (*checkWindowSetChild)(uiWindow *, uiControl *) = uiWindowSetChild;
void (*checkWindowSetMargined)(uiWindow *, int) = uiWindowSetMargined;
uiTab *(*checkNewTab)(void) = uiNewTab;
void (*checkTabAppend)(uiTab *, const char *, uiControl *) = uiTabAppend;
void (*checkTabSetMargined)(uiTab *, int, int) = uiTabSetMargined;
uiBox *(*checkNewHorizontalBox)(void) = uiNewHorizontalBox;
uiBox *(*checkNewVerticalBox)(void) = uiNewVerticalBox;
void (*checkBoxSetPadded)(uiBox *, int) = uiBoxSetPadded;
void (*checkBoxAppend)(uiBox *, uiControl *, int) = uiBoxAppend;
void (*checkBoxDelete)(uiBox *, int) = uiBoxDelete;
uiGroup *(*checkNewGroup)(const char *) = uiNewGroup;
void (*checkGroupSetMargined)(uiGroup *, int) = uiGroupSetMargined;
void (*checkGroupSetChild)(uiGroup *, uiControl *) = uiGroupSetChild;
uiSpinbox *(*checkNewSpinbox)(int, int) = uiNewSpinbox;
int (*checkSpinboxValue)(uiSpinbox *) = uiSpinboxValue;
void (*checkSpinboxSetValue)(uiSpinbox *, int) = uiSpinboxSetValue;
void (*checkSpinboxOnChanged)(uiSpinbox *, void (*)(uiSpinbox *, void *), void *) = uiSpinboxOnChanged;
uiSlider *(*checkNewSlider)(int, int) = uiNewSlider;
int (*checkSliderValue)(uiSlider *) = uiSliderValue;
void (*checkSliderSetValue)(uiSlider *, int) = uiSliderSetValue;
void (*checkSliderOnChanged)(uiSlider *, void (*)(uiSlider *, void *), void *) = uiSliderOnChanged;
uiProgressBar *(*checkNewProgressBar)(void) = uiNewProgressBar;
void (*checkProgressBarSetValue)(uiProgressBar *, int) = uiProgressBarSetValue;

/* Counts failed checks; main turns any count above zero into exit status 1. */
static int failures = 0;

/* Reports a failed check and carries on, so one run shows every failure and check still gets to
   its teardown and uiQuit. */
static void expect(int ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "c_program: %s\n", what);
		failures++;
	}
}

/* What the callbacks need, passed to them as their data pointer. It lives on main's stack, which
   holds because main stays inside uiMain while they run. */
struct page {
	uiWindow *window;
	uiBox *row;
	uiSpinbox *spinbox;
	uiSlider *slider;
	uiProgressBar *progressbar;
	int changes;
};

static void onChanged(uiSpinbox *s, void *data)
{
	(void) s;
	((struct page *) data)->changes++;
}

/* Answering 1 lets the window be destroyed with its contents; 0 would keep it open. */
static int onClosing(uiWindow *w, void *data)
{
	(void) w;
	(void) data;
	uiQuit();
	return 1;
}

/* Runs once inside uiMain, as the job main queued: tries the setters, then the box, then tears
   everything down and ends the loop. */
static void check(void *data)
{
	struct page *p = (struct page *) data;
	uiGroup *extra = uiNewGroup("extra");
	/* The range is 10 to 20 after the swap, so 500 comes back as 20. */
	uiSpinboxSetValue(p->spinbox, 500);
	expect(uiSpinboxValue(p->spinbox) == 20, "the spin box clamps to its maximum");
	uiSliderSetValue(p->slider, 3);
	expect(uiSliderValue(p->slider) == 3, "the slider takes a value in range");
	uiProgressBarSetValue(p->progressbar, 50);
	/* The spin box went from 10 to 20 above with onChanged connected, so a count of 0 shows that
	   only user changes are reported. */
	expect(p->changes == 0, "setting a value raises no change event");
	/* The row already holds the group at index 0, so this one lands at index 1, the index deleted
	   next. */
	uiBoxAppend(p->row, uiControl(extra), 0);
	uiBoxDelete(p->row, 1);
	/* uiBoxDelete only detaches, so the window's destruction would no longer reach this group; it
	   has to be destroyed by itself. */
	uiControlDestroy(uiControl(extra));
	/* Takes the tab, row, group and value controls with it, so the pointers in the page must not
	   be used after this. */
	uiControlDestroy(uiControl(p->window));
	uiQuit();
}

int main(void)
{
	uiInitOptions options;
	const char *err;
	struct page p;
	uiTab *tab;
	uiGroup *group;
	uiBox *column;

	memset(&options, 0, sizeof options);
	memset(&p, 0, sizeof p);
	/* NULL means success; otherwise the message is ours until uiFreeInitError, so it is printed
	   first. */
	err = uiInit(&options);
	if (err != NULL) {
		fprintf(stderr, "c_program: %s\n", err);
		uiFreeInitError(err);
		return 1;
	}
	p.window = uiNewWindow("C program", 200, 100, 0);
	uiWindowOnClosing(p.window, onClosing, NULL);
	tab = uiNewTab();
	uiWindowSetChild(p.window, uiControl(tab));
	uiWindowSetMargined(p.window, 1);
	p.row = uiNewHorizontalBox();
	uiBoxSetPadded(p.row, 1);
	uiTabAppend(tab, "page", uiControl(p.row));
	/* Page 0 exists only once uiTabAppend has run. */
	uiTabSetMargined(tab, 0, 1);
	group = uiNewGroup("group");
	uiGroupSetMargined(group, 1);
	uiBoxAppend(p.row, uiControl(group), 1);
	column = uiNewVerticalBox();
	uiGroupSetChild(group, uiControl(column));
	/* Minimum and maximum are given in reverse on purpose; the value read below must be 10. */
	p.spinbox = uiNewSpinbox(20, 10);
	p.slider = uiNewSlider(0, 5);
	p.progressbar = uiNewProgressBar();
	uiSpinboxOnChanged(p.spinbox, onChanged, &p);
	uiBoxAppend(column, uiControl(p.spinbox), 0);
	uiBoxAppend(column, uiControl(p.slider), 0);
	uiBoxAppend(column, uiControl(p.progressbar), 0);
	expect(uiSpinboxValue(p.spinbox) == 10, "a reversed range is swapped and starts at its minimum");
	uiControlShow(uiControl(p.window));
	uiQueueMain(check, &p);
	uiMain();
	return failures == 0 ? 0 : 1;
}

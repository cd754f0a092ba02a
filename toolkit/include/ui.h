/* The C interface of the user-interface toolkit the program is written
 * against. Valid C11 and C++; every function but uiQueueMain belongs to the
 * thread that called uiInit. */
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

const char *uiInit(uiInitOptions *options);
void uiFreeInitError(const char *err);
void uiMain(void);
void uiQuit(void);
void uiQueueMain(void (*f)(void *data), void *data);
void uiOnShouldQuit(int (*f)(void *data), void *data);

typedef struct uiControl uiControl;
#define uiControl(x) ((uiControl *) (x))
void uiControlShow(uiControl *c);
void uiControlDestroy(uiControl *c);

typedef struct uiWindow uiWindow;
#define uiWindow(x) ((uiWindow *) (x))
uiWindow *uiNewWindow(const char *title, int width, int height, int hasMenubar);
void uiWindowOnClosing(uiWindow *w, int (*f)(uiWindow *w, void *data), void *data);
void uiWindowSetChild(uiWindow *w, uiControl *child);
void uiWindowSetMargined(uiWindow *w, int margined);

typedef struct uiTab uiTab;
#define uiTab(x) ((uiTab *) (x))
uiTab *uiNewTab(void);
void uiTabAppend(uiTab *t, const char *name, uiControl *c);
void uiTabSetMargined(uiTab *t, int page, int margined);

typedef struct uiBox uiBox;
#define uiBox(x) ((uiBox *) (x))
uiBox *uiNewHorizontalBox(void);
uiBox *uiNewVerticalBox(void);
void uiBoxSetPadded(uiBox *b, int padded);
void uiBoxAppend(uiBox *b, uiControl *child, int stretchy);
void uiBoxDelete(uiBox *b, int index);

typedef struct uiGroup uiGroup;
#define uiGroup(x) ((uiGroup *) (x))
uiGroup *uiNewGroup(const char *title);
void uiGroupSetMargined(uiGroup *g, int margined);
void uiGroupSetChild(uiGroup *g, uiControl *child);

typedef struct uiSpinbox uiSpinbox;
#define uiSpinbox(x) ((uiSpinbox *) (x))
uiSpinbox *uiNewSpinbox(int min, int max);
int uiSpinboxValue(uiSpinbox *s);
void uiSpinboxSetValue(uiSpinbox *s, int value);
void uiSpinboxOnChanged(uiSpinbox *s, void (*f)(uiSpinbox *s, void *data), void *data);

typedef struct uiSlider uiSlider;
#define uiSlider(x) ((uiSlider *) (x))
uiSlider *uiNewSlider(int min, int max);
int uiSliderValue(uiSlider *s);
void uiSliderSetValue(uiSlider *s, int value);
void uiSliderOnChanged(uiSlider *s, void (*f)(uiSlider *s, void *data), void *data);

typedef struct uiProgressBar uiProgressBar;
#define uiProgressBar(x) ((uiProgressBar *) (x))
uiProgressBar *uiNewProgressBar(void);
void uiProgressBarSetValue(uiProgressBar *p, int n);

#ifdef __cplusplus
}
#endif

#endif

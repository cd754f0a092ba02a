// The "QOB Splash" page: the row that holds "Numbers" and the cycling group.
#pragma once

#include <ui.h>

// The page's row. Child 0 is "Numbers"; child 1, when there is one, is the
// cycling group. Set by makeSplashPage on the UI thread; null once the
// window has closed.
extern uiBox *hbox;
// The column inside "Numbers".
extern uiBox *vbox;

uiControl *makeSplashPage();
// The window and the page with it are gone: drop the pointers to them.
void forgetSplashPage();

void onSpinboxChanged(uiSpinbox *spinbox, void *data);
void onSliderChanged(uiSlider *slider, void *data);

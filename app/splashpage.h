// The "QOB Splash" page: the row that holds "Numbers" and the cycling group.
#pragma once

#include <ui.h>

// The page's row. Child 0 is "Numbers"; child 1, when there is one, is the
// cycling group. Set by makeSplashPage on the UI thread; set to null by
// the program (forgetWindow) when the window closes.
extern uiBox *hbox;
// The column inside "Numbers"; set to null with hbox.
extern uiBox *vbox;

// Builds the page on the UI thread; returns it, which is hbox.
uiControl *makeSplashPage();

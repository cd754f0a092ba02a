// The "QOB Splash" page: the row that holds "Numbers" and the cycling group.
#pragma once

#include <ui.h>

// The page's row: "Numbers", then the cycling group when there is one.
// Null once the window closes (forgetWindow).
extern uiBox *hbox;
// The column inside "Numbers"; set to null with hbox.
extern uiBox *vbox;

// Builds the page on the UI thread; returns it, which is hbox.
uiControl *makeSplashPage();

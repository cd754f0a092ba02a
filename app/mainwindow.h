// The main window "Velquorin" and what closing or quitting it does.
#pragma once

#include <ui.h>

// The main window; UI thread only, null once it has been destroyed.
extern uiWindow *mainwin;

void setupUI();
int onWindowClosing(uiWindow *window, void *data);
int onQuitRequested(void *data);

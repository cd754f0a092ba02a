// The main window "Velquorin" and what closing it does.
#pragma once

#include <ui.h>

// The main window; UI thread only, null once it has been destroyed.
extern uiWindow *mainwin;

// Builds and shows the window; the loop's first job.
void setupUI();

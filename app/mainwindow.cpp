// The main window "Velquorin", built top-down, and what closing it does;
// the should-quit handler is for a toolkit with a Quit menu item.
#include "mainwindow.h"

#include "program.h"
#include "splashpage.h"

uiWindow *mainwin = nullptr;

namespace {

// The window is being destroyed with everything in it.
void forgetMainWindow()
{
	forgetWindow();
	mainwin = nullptr;
}

int onWindowClosing(uiWindow *, void *)
{
	uiQuit();
	forgetMainWindow();
	return 1;
}

int onQuitRequested(void *)
{
	if (mainwin != nullptr) {
		uiControlDestroy(uiControl(mainwin));
		forgetMainWindow();
	}
	return 1;
}

} // namespace

void setupUI()
{
	mainwin = uiNewWindow("Velquorin", 300, 200, 0);
	uiWindowOnClosing(mainwin, onWindowClosing, nullptr);
	uiOnShouldQuit(onQuitRequested, nullptr);

	uiTab *tab = uiNewTab();
	uiWindowSetChild(mainwin, uiControl(tab));
	uiWindowSetMargined(mainwin, 1);

	uiTabAppend(tab, "QOB Splash", makeSplashPage());
	uiTabSetMargined(tab, 0, 1);

	uiControlShow(uiControl(mainwin));
	markPageReady();
}

#include "splashpage.h"

uiBox *hbox = nullptr;
uiBox *vbox = nullptr;

namespace {

// The controls both change handlers update: one page, one record.
struct NumberControls {
	uiSpinbox *spinbox;
	uiSlider *slider;
	uiProgressBar *progressbar;
};

NumberControls numbers{};

// A value set in code raises no change event, so the handlers never call
// each other; the bar takes the user's value, not the other's clamped copy.
void onSpinboxChanged(uiSpinbox *spinbox, void *data)
{
	const auto *controls = static_cast<NumberControls *>(data);
	const int value = uiSpinboxValue(spinbox);
	uiSliderSetValue(controls->slider, value);
	uiProgressBarSetValue(controls->progressbar, value);
}

void onSliderChanged(uiSlider *slider, void *data)
{
	const auto *controls = static_cast<NumberControls *>(data);
	const int value = uiSliderValue(slider);
	uiSpinboxSetValue(controls->spinbox, value);
	uiProgressBarSetValue(controls->progressbar, value);
}

} // namespace

uiControl *makeSplashPage()
{
	hbox = uiNewHorizontalBox();
	uiBoxSetPadded(hbox, 1);

	uiGroup *group = uiNewGroup("Numbers");
	uiGroupSetMargined(group, 1);
	uiBoxAppend(hbox, uiControl(group), 1);

	vbox = uiNewVerticalBox();
	uiBoxSetPadded(vbox, 1);
	uiGroupSetChild(group, uiControl(vbox));

	numbers.spinbox = uiNewSpinbox(47, 100);
	numbers.slider = uiNewSlider(21, 100);
	numbers.progressbar = uiNewProgressBar();
	uiSpinboxOnChanged(numbers.spinbox, onSpinboxChanged, &numbers);
	uiSliderOnChanged(numbers.slider, onSliderChanged, &numbers);
	uiBoxAppend(vbox, uiControl(numbers.spinbox), 0);
	uiBoxAppend(vbox, uiControl(numbers.slider), 0);
	uiBoxAppend(vbox, uiControl(numbers.progressbar), 0);

	return uiControl(hbox);
}

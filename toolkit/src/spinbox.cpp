// Spin box: an integer entry with arrows over [min, max].
#include "control.h"

#include <utility>

struct uiSpinbox {
	uiControl c;
	void (*onChanged)(uiSpinbox *s, void *data);
	void *onChangedData;
	gulong changedHandler;
};

namespace {

void ignoreChange(uiSpinbox *, void *) {}

void onValueChanged(GtkSpinButton *, gpointer data)
{
	auto *s = static_cast<uiSpinbox *>(data);
	s->onChanged(s, s->onChangedData);
}

} // namespace

extern "C" {

uiSpinbox *uiNewSpinbox(int min, int max)
{
	tk::checkThread("uiNewSpinbox");
	if (min > max)
		std::swap(min, max);
	GtkWidget *widget = gtk_spin_button_new_with_range(min, max, 1);
	gtk_spin_button_set_digits(GTK_SPIN_BUTTON(widget), 0);
	gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(widget), TRUE);
	auto *s = tk::adoptWidget(new uiSpinbox{}, tk::Kind::Spinbox, widget);
	s->onChanged = ignoreChange;
	s->changedHandler = g_signal_connect(widget, "value-changed", G_CALLBACK(onValueChanged), s);
	return s;
}

int uiSpinboxValue(uiSpinbox *s)
{
	s = tk::checked(s, tk::Kind::Spinbox, "uiSpinboxValue");
	return gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(s->c.widget));
}

void uiSpinboxSetValue(uiSpinbox *s, int value)
{
	s = tk::checked(s, tk::Kind::Spinbox, "uiSpinboxSetValue");
	// A value set in code is not the user's change: hold the handler back.
	g_signal_handler_block(s->c.widget, s->changedHandler);
	gtk_spin_button_set_value(GTK_SPIN_BUTTON(s->c.widget), value);
	g_signal_handler_unblock(s->c.widget, s->changedHandler);
}

void uiSpinboxOnChanged(uiSpinbox *s, void (*f)(uiSpinbox *s, void *data), void *data)
{
	s = tk::checked(s, tk::Kind::Spinbox, "uiSpinboxOnChanged");
	s->onChanged = f != nullptr ? f : ignoreChange;
	s->onChangedData = data;
}

} // extern "C"

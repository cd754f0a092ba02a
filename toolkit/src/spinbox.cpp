// Spin box: an integer entry with arrows over [min, max].
#include "control.h"

// Builds a GtkSpinButton that steps by 1 and hands it to the shared tk helpers; reads and writes
// go straight to that widget, so no copy of the value is kept here.
struct uiSpinbox : tk::Ranged<uiSpinbox> {
	static constexpr tk::Kind kind = tk::Kind::Spinbox;
};

extern "C" {

uiSpinbox *uiNewSpinbox(int min, int max)
{
	return tk::newRanged<uiSpinbox>(__func__, min, max, [](int low, int high) {
		GtkWidget *widget = gtk_spin_button_new_with_range(low, high, 1);
		gtk_spin_button_set_digits(GTK_SPIN_BUTTON(widget), 0);
		// Makes GTK ignore typed characters that cannot belong to a number.
		gtk_spin_button_set_numeric(GTK_SPIN_BUTTON(widget), TRUE);
		return widget;
	});
}

int uiSpinboxValue(uiSpinbox *s)
{
	return gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(tk::checked(s, __func__)->c.widget));
}

void uiSpinboxSetValue(uiSpinbox *s, int value)
{
	// GTK clamps to the range: with 0 to 10, setting 12 stores 10.
	tk::setQuietly(s, __func__,
	               [&](GtkWidget *w) { gtk_spin_button_set_value(GTK_SPIN_BUTTON(w), value); });
}

void uiSpinboxOnChanged(uiSpinbox *s, void (*f)(uiSpinbox *s, void *data), void *data)
{
	tk::setChangeHandler(s, __func__, f, data);
}

} // extern "C"

// Group: a titled frame around one child, optionally margined.
#include "control.h"

struct uiGroup {
	uiControl c;
	uiControl *child;
	bool margined;
};

extern "C" {

uiGroup *uiNewGroup(const char *title)
{
	tk::checkThread(__func__);
	return tk::adoptWidget(new uiGroup{}, gtk_frame_new(title));
}

void uiGroupSetMargined(uiGroup *g, int margined)
{
	g = tk::checked(g, __func__);
	g->margined = margined != 0;
	if (g->child != nullptr)
		tk::setMargin(g->child->widget, g->margined);
}

void uiGroupSetChild(uiGroup *g, uiControl *child)
{
	g = tk::checked(g, __func__);
	// The margin is the group's, not the child's: it goes with the child.
	if (g->child != nullptr)
		tk::setMargin(g->child->widget, false);
	tk::setOnlyChild(&g->c, g->child, child, __func__);
	if (g->child != nullptr)
		tk::setMargin(g->child->widget, g->margined);
}

} // extern "C"

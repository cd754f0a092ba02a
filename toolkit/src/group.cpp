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
	tk::checkThread("uiNewGroup");
	return tk::adoptWidget(new uiGroup{}, tk::Kind::Group, gtk_frame_new(title));
}

void uiGroupSetMargined(uiGroup *g, int margined)
{
	g = tk::checked(g, tk::Kind::Group, "uiGroupSetMargined");
	g->margined = margined != 0;
	if (g->child != nullptr)
		tk::setMargin(g->child->widget, g->margined);
}

void uiGroupSetChild(uiGroup *g, uiControl *child)
{
	g = tk::checked(g, tk::Kind::Group, "uiGroupSetChild");
	if (g->child != nullptr) {
		gtk_container_remove(GTK_CONTAINER(g->c.widget), g->child->widget);
		tk::setMargin(g->child->widget, false);
		tk::detach(g->child);
		g->child = nullptr;
	}
	if (child == nullptr)
		return;
	tk::attach(&g->c, child, "uiGroupSetChild");
	g->child = child;
	tk::setMargin(child->widget, g->margined);
	gtk_container_add(GTK_CONTAINER(g->c.widget), child->widget);
}

} // extern "C"

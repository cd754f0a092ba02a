#include <ui.h>
int main() { return 0; }

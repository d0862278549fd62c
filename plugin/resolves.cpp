// Linked with the process form of quelvar.so and the host library, never run: its link fails if
// the plug-in uses a symbol that neither the host nor the plug-in's own libraries define.
int main() { return 0; }

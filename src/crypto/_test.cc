// Defines one zero-initialised integer with external linkage and nothing else.
int kxdPlaceholder;

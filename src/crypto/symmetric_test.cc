// Defines one zero-initialised global integer and contains no tests.
int kxdPlaceholder;

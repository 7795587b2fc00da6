/*
 * Defines Low, always returning 1, as declared in its own header.
 */
#include "low/low.h"
int Low() { return 1; }

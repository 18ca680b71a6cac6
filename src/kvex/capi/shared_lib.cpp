// libkvex: the C interface as a shared library. Everything it exports comes
// from the core library, linked in whole; this file only gives the target a
// source of its own.
#include "kvex.h"

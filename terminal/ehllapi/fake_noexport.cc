// A library that looks like an EHLLAPI DLL by name but exports no entry point.
#include "platform/dynlib.h"

TARVO_EXPORT int tarvo_not_hllapi() { return 0; }

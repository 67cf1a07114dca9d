/* The shared library is the engine archive linked whole; this unit only gives
   the target a source of its own. */
#include "quorvelin.h"

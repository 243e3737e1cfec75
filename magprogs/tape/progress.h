// The status line moved to lib/ (what the suite's programs share); this
// header forwards to it for the branches that still include it here.
#pragma once
#include "lib/progress.h"

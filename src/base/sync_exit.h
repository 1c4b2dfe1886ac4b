// Callbacks run newest first when the process exits normally.
#pragma once

// Registers fn to run at normal process exit, after the entry function returned: callbacks run
// newest first, one registered by a callback runs too. 0, or -1 when no memory was left.
int zr_at_exit(void (*fn)());

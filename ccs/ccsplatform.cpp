// Only the facade's platform service lives here, so that a test program that
// defines it never pulls this unit in.
#include <cstdlib>

#include "ccs/ccsstate.h"

void* ccs::AllocateRegistration(std::size_t size) { return std::malloc(size); }

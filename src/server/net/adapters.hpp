// The listing of the host's network adapters at start-up.
#pragma once

#include "platform/adapters.hpp"
#include "platform/console.hpp"

namespace qd {

// Prints each adapter in two lines (name and description; address, hardware address and mask)
// and an empty line after the last; nothing when the list cannot be had.
void getMAC(Console& con, AdapterSource& adapters);

}  // namespace qd

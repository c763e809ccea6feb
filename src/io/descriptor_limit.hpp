#pragma once

// Raises the soft limit on open descriptors to the hard one, which a process
// may do without privilege: Debian's soft default of 1024 would otherwise
// cap the connections a service can hold. Where the hard limit is unbounded,
// the soft one goes to the kernel's own per-process maximum instead.
void raiseDescriptorLimit();

// The fake input protocol's interface tables, which wayland-scanner writes as C, built as C++ with
// the C linkage that the client header declares for them.
#include "fake-input-client-protocol.h"

// After the header, which gives the tables their C linkage.
#include "fake-input-protocol.c"

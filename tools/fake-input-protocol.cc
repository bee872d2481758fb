// The fake input protocol's interface tables, which wayland-scanner writes as C, built as C++ with
// the C linkage that the client header declares for them.
#include "fake-input-client-protocol.h"
#include "fake-input-protocol.c"

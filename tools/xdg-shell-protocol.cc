// The xdg-shell protocol's interface tables, which wayland-scanner writes as C, built as C++ with
// the C linkage that the client header declares for them.
#include "xdg-shell-client-protocol.h"

// After the header, which gives the tables their C linkage.
#include "xdg-shell-protocol.c"

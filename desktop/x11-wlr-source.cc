// The wlroots desktops' copy of their outputs as the Linux binding's pixel source, in a Wayland
// session whose compositor offers ext-image-copy-capture with cursor sessions: its code is a
// module of its own (rangemeter-wlr.so, desktop/wlr/), loaded only here, so that on X11 the
// program maps none of its libraries.
#include "desktop/desktop.h"
#include "desktop/wlr/wlr-module.h"
#include "desktop/x11-binding.h"

namespace rangemeter {

namespace {

// The loaded module and the image its spot is drawn from.
struct WlrSource {
  const WlrModule* module;
  XImage* block;
};

WlrSource copy = {};

const WlrHost host = {PrintError};

POINT ReadWlrPointer() { return copy.module->readPointer(); }

void CaptureWlrSpot(int x0, int y0, Capture* capture) {
  copy.module->captureSpot(x0, y0, capture->pixels);
  PutCapturedColors(x0, y0, copy.block, capture);
}

bool WaitForWlrScreen(int milliseconds) { return copy.module->waitForScreen(milliseconds); }

// The primary output's buffer; the X server's primary monitor until an output is known.
ScreenSize GetWlrScreenSize() {
  POINT origin;
  ScreenSize size = GetRootScreenSize(&origin);
  copy.module->waitForScreen(kFirstFrameWaitMs);
  copy.module->primarySize(&size.width, &size.height);
  return size;
}

void CloseWlr() { copy.module->close(); }

const PixelSource wlrSource = {ReadWlrPointer, CaptureWlrSpot, WaitForWlrScreen, GetWlrScreenSize,
                               CloseWlr};

const WlrModule* LoadWlrModule() {
  if (copy.module == nullptr) {
    void* entry = LoadSourceModule(RANGEMETER_WLR_MODULE, kWlrModuleEntry, "the screen copy");
    copy.module = reinterpret_cast<const WlrModule* (*)(const WlrHost*)>(entry)(&host);
  }
  return copy.module;
}

}  // namespace

bool PortalGivesPointer() { return LoadWlrModule()->portalGivesPointer(); }

bool ConnectWlrCopy() { return LoadWlrModule()->open(); }

const PixelSource* OpenWlrSource() {
  copy.block = CreateClientImage(kSpotSide);
  return &wlrSource;
}

}  // namespace rangemeter

// A Windows test tool: the loop's per-pass work on the real desktop (cursor read, enlarged copy,
// the spot's 4096 pixel reads), repeated without the pause, with the process's resources printed
// after a warm-up and at the end, so that a caller can check they do not grow.
//   winsoak WARMUP   runs WARMUP passes and prints "start ...", then reads a line holding the
//                    number of passes to run, runs them and prints "end ...", and waits for one
//                    line more; so the caller can choose the run's length from the warm-up's
//                    time, and look at the process from outside while it stands still.
// Each of those lines reads
//   start|end passes N seconds S gdi G user U table T workingset B pagefile B
// gdi and user: GetGuiResources' GDI and USER objects of the process (Wine answers 0); table: the
// entries in use of the process's GDI handle table, which Wine keeps per process; workingset and
// pagefile: GetProcessMemoryInfo's WorkingSetSize and PagefileUsage in bytes.
#ifndef NOMINMAX
#define NOMINMAX  // windows.h would otherwise define min and max macros
#endif
#include <windows.h>
#include <psapi.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/desktop.h"
#include "meter/constants.h"
#include "meter/meter.h"

namespace {

// The part of one GDI handle table entry that is read here; 24 bytes each on 64-bit Windows and
// in Wine, whose table has 65536 of them.
struct GdiHandleEntry {
  ULONGLONG object;
  USHORT processId;
  USHORT count;
  USHORT unique;
  UCHAR type;
  UCHAR flags;
  ULONGLONG userPointer;
};
static_assert(sizeof(GdiHandleEntry) == 24, "a GDI handle table entry is 24 bytes");
constexpr int kGdiHandleEntries = 0x10000;
// Where the 64-bit PEB keeps the table's address (its GdiSharedHandleTable field).
constexpr size_t kPebGdiTableOffset = 0xF8;

// NOTE: Wine gives an entry a type while its object lives and clears it when the object is
// deleted; Windows shares the table between processes and keeps the type of deleted entries, so
// there this count means little and GetGuiResources is the figure to read.
int CountGdiTableEntries() {
  PROCESS_BASIC_INFORMATION basic = {};
  NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic,
                            nullptr);
  const char* peb = reinterpret_cast<const char*>(basic.PebBaseAddress);
  if (peb == nullptr) {
    return -1;
  }
  const GdiHandleEntry* table =
      *reinterpret_cast<const GdiHandleEntry* const*>(peb + kPebGdiTableOffset);
  if (table == nullptr) {
    return -1;
  }
  int used = 0;
  for (int i = 0; i < kGdiHandleEntries; ++i) {
    if (table[i].type != 0) {
      ++used;
    }
  }
  return used;
}

// Prints the line and returns the number on the line read back, 0 when there is none.
int Report(const char* when, int passes, double seconds) {
  HANDLE self = GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS memory = {};
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(self, &memory, sizeof memory);
  std::printf("%s passes %d seconds %.1f gdi %lu user %lu table %d workingset %llu pagefile %llu\n",
              when, passes, seconds, GetGuiResources(self, GR_GDIOBJECTS),
              GetGuiResources(self, GR_USEROBJECTS), CountGdiTableEntries(),
              static_cast<unsigned long long>(memory.WorkingSetSize),
              static_cast<unsigned long long>(memory.PagefileUsage));
  std::fflush(stdout);
  char line[16];
  return std::fgets(line, sizeof line, stdin) != nullptr ? std::atoi(line) : 0;
}

void RunPasses(rangemeter::Magnifier magnifier, int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    rangemeter::POINT cursor = rangemeter::ReadCursor();
    int x0 = cursor.x - rangemeter::kSpotOffset;
    int y0 = cursor.y - rangemeter::kSpotOffset;
    rangemeter::CopyAndMeasure(magnifier, x0, y0);
  }
}

double Seconds(LARGE_INTEGER from, LARGE_INTEGER to, LARGE_INTEGER frequency) {
  return static_cast<double>(to.QuadPart - from.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int main(int argc, char** argv) {
  int warmup = argc == 2 ? std::atoi(argv[1]) : 0;
  if (warmup <= 0) {
    std::fprintf(stderr, "usage: winsoak WARMUP\n");
    return 1;
  }
  rangemeter::Magnifier magnifier = rangemeter::OpenMagnifier();
  if (magnifier.window == nullptr) {
    std::fprintf(stderr, "winsoak: the magnifier window could not be created\n");
    return 1;
  }
  LARGE_INTEGER frequency, began, ended;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&began);
  RunPasses(magnifier, warmup);
  QueryPerformanceCounter(&ended);
  int passes = Report("start", warmup, Seconds(began, ended, frequency));
  QueryPerformanceCounter(&began);
  RunPasses(magnifier, passes);
  QueryPerformanceCounter(&ended);
  Report("end", passes, Seconds(began, ended, frequency));
  return 0;
}

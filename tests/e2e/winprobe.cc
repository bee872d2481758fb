// A Windows helper for the end-to-end tests: it looks at rangemeter from inside Windows and prints
// what it finds on standard output, one fact per line.
//   winprobe console NAME  the console of the process whose program file is NAME: "cursor X Y",
//                          "events N" (input events waiting), "presses N" (key presses among
//                          them), then "row TEXT" for every row from the top down to the
//                          cursor's, trailing blanks dropped
//   winprobe clear NAME    drops that console's waiting input when it holds no key press (only
//                          key releases and the like, which console key reads skip); exits with
//                          status 3 when a key press waits
//   winprobe foreground NAME  makes that console's window the foreground window, as a click on
//                          it would; exits with status 3 when Wine keeps another one there
//   winprobe window TITLE  the top-level window with that title: "outer LEFT TOP RIGHT BOTTOM",
//                          "client X Y WIDTH HEIGHT" (on the screen), "topmost 0|1" and "dpi N"
//                          (the screen's, as the system has it)
// It exits with status 2 when the process, its console or the window is not found.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Lines go to the standard output the helper was started with, which attaching to another
// console would replace.
HANDLE out = INVALID_HANDLE_VALUE;

void Emit(const std::string& line) {
  std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

DWORD FindProcess(const char* name) {
  DWORD id = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (_stricmp(entry.szExeFile, name) == 0) {
      id = entry.th32ProcessID;
    }
  }
  CloseHandle(snapshot);
  return id;
}

HANDLE OpenConsoleDevice(const char* device) {
  return CreateFileA(device, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, 0, nullptr);
}

bool AttachToConsoleOf(const char* name) {
  DWORD id = FindProcess(name);
  FreeConsole();
  return id != 0 && AttachConsole(id);
}

// The input events waiting at the console, and how many of them are key presses.
DWORD CountInput(HANDLE input, int* presses) {
  *presses = 0;
  DWORD count = 0;
  GetNumberOfConsoleInputEvents(input, &count);
  std::vector<INPUT_RECORD> events(count + 1);
  if (count > 0 && PeekConsoleInputA(input, events.data(), count, &count)) {
    for (DWORD i = 0; i < count; ++i) {
      if (events[i].EventType == KEY_EVENT && events[i].Event.KeyEvent.bKeyDown) {
        ++*presses;
      }
    }
  }
  return count;
}

int ShowConsoleFacts(const char* name) {
  if (!AttachToConsoleOf(name)) {
    return 2;
  }
  HANDLE screen = OpenConsoleDevice("CONOUT$");
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(screen, &info)) {
    return 2;
  }
  // Everything is read before anything is printed, so that the facts belong together.
  int presses = 0;
  DWORD events = CountInput(OpenConsoleDevice("CONIN$"), &presses);
  std::vector<std::string> rows;
  std::vector<char> text(static_cast<size_t>(info.dwSize.X));
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    COORD at = {0, y};
    ReadConsoleOutputCharacterA(screen, text.data(), static_cast<DWORD>(text.size()), at, &read);
    std::string row(text.data(), read);
    row.erase(row.find_last_not_of(' ') + 1);
    rows.push_back(row);
  }
  FreeConsole();
  Emit("cursor " + std::to_string(info.dwCursorPosition.X) + " " +
       std::to_string(info.dwCursorPosition.Y));
  Emit("events " + std::to_string(events));
  Emit("presses " + std::to_string(presses));
  for (const std::string& row : rows) {
    Emit("row " + row);
  }
  return 0;
}

int ClearConsoleInput(const char* name) {
  if (!AttachToConsoleOf(name)) {
    return 2;
  }
  HANDLE input = OpenConsoleDevice("CONIN$");
  int presses = 0;
  CountInput(input, &presses);
  if (presses > 0) {
    return 3;
  }
  FlushConsoleInputBuffer(input);
  return 0;
}

// NOTE: Wine 10 no longer takes the X keyboard focus as the Win32 activation: keys typed into a
// console window that has the focus but is not the foreground window do not reach the console.
int BringConsoleForward(const char* name) {
  if (!AttachToConsoleOf(name)) {
    return 2;
  }
  HWND console = GetConsoleWindow();
  FreeConsole();
  if (console == nullptr) {
    return 2;
  }
  SetForegroundWindow(console);
  return GetForegroundWindow() == console ? 0 : 3;
}

int ShowWindowFacts(const char* title) {
  HWND window = FindWindowA(nullptr, title);
  if (window == nullptr) {
    return 2;
  }
  RECT outer;
  GetWindowRect(window, &outer);
  RECT client;
  GetClientRect(window, &client);
  POINT origin = {0, 0};
  ClientToScreen(window, &origin);
  LONG exStyle = GetWindowLongA(window, GWL_EXSTYLE);
  Emit("outer " + std::to_string(outer.left) + " " + std::to_string(outer.top) + " " +
       std::to_string(outer.right) + " " + std::to_string(outer.bottom));
  Emit("client " + std::to_string(origin.x) + " " + std::to_string(origin.y) + " " +
       std::to_string(client.right) + " " + std::to_string(client.bottom));
  Emit(std::string("topmost ") + ((exStyle & WS_EX_TOPMOST) != 0 ? "1" : "0"));
  HDC screen = GetDC(nullptr);
  Emit("dpi " + std::to_string(GetDeviceCaps(screen, LOGPIXELSX)));
  ReleaseDC(nullptr, screen);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (argc == 3 && std::strcmp(argv[1], "console") == 0) {
    return ShowConsoleFacts(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "clear") == 0) {
    return ClearConsoleInput(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "foreground") == 0) {
    return BringConsoleForward(argv[2]);
  }
  if (argc == 3 && std::strcmp(argv[1], "window") == 0) {
    return ShowWindowFacts(argv[2]);
  }
  std::fprintf(stderr,
               "usage: winprobe console NAME | clear NAME | foreground NAME | window TITLE\n");
  return 1;
}

// Windows: the system's own services, called with exactly the arguments the
// program was designed around.
#include "platform/Platform.h"

#include <windows.h>
#include <mmsystem.h>

#include <map>
#include <utility>

namespace velkutra::platform {
namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr, nullptr);
  return text;
}

HINSTANCE Module() { return GetModuleHandleW(nullptr); }

}  // namespace

// A GUI program: no signals to honour, no terminal to write to.
void PrepareProcess(int, char**) {}

JobWatch* WatchForTheJob() { return nullptr; }

// ---- Command line --------------------------------------------------------------

CommandLine SystemCommandLine(int, char**, const IsNumber&) { return CommandLine{Narrow(GetCommandLineW()), {}}; }

// No options: every argument is the share of memory, as it always was.
std::optional<int> ActOnOptions() { return std::nullopt; }

// ---- Memory -----------------------------------------------------------------------

namespace {

class WindowsMemory final : public MemoryServices {
 public:
  MemoryStatus QueryStatus() override {
    MEMORYSTATUSEX status{};
    status.dwLength = 64;
    if (!GlobalMemoryStatusEx(&status)) return {};
    return MemoryStatus{status.ullTotalPhys, status.ullAvailPhys};
  }
  // Windows does not overcommit: a commit beyond the commit limit fails here.
  void* CommitBlock() override {
    return VirtualAlloc(nullptr, 0x100000, MEM_COMMIT, PAGE_READWRITE | PAGE_NOCACHE);
  }
  void ReleaseBlock(void* block) override { VirtualFree(block, 0, MEM_RELEASE); }
};

}  // namespace

MemoryServices& SystemMemory() {
  static WindowsMemory memory;
  return memory;
}

// ---- Sound ------------------------------------------------------------------------

void PlayEmbeddedSound() { PlaySoundW(L"#100", nullptr, SND_RESOURCE); }

// ---- Message loop and timers --------------------------------------------------------

namespace {

std::map<UINT_PTR, std::function<void()>>& TimerHandlers() {
  static std::map<UINT_PTR, std::function<void()>> handlers;
  return handlers;
}

void CALLBACK OnTimerMessage(HWND, UINT, UINT_PTR id, DWORD) {
  const auto found = TimerHandlers().find(id);
  if (found == TimerHandlers().end()) return;
  const std::function<void()> onTimer = found->second;  // the handler may stop its timer
  onTimer();
}

}  // namespace

TimerId StartTimer(unsigned intervalMs, std::function<void()> onTimer) {
  const UINT_PTR id = SetTimer(nullptr, 0, intervalMs, OnTimerMessage);
  if (id != 0) TimerHandlers()[id] = std::move(onTimer);
  return id;
}

void StopTimer(TimerId timer) {
  KillTimer(nullptr, timer);
  TimerHandlers().erase(timer);
}

void RunMessageLoop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void QuitMessageLoop() { PostQuitMessage(0); }

// ---- Windows ------------------------------------------------------------------------

namespace {

constexpr wchar_t kApplicationClass[] = L"TApplication";
// Where the form record puts the main form, in pixels (a dialog template can only say dialog units).
constexpr RECT kFormClientArea{0, 0, 197, 125};
constexpr POINT kFormPosition{431, 251};

INT_PTR CALLBACK FormDialogProc(HWND window, UINT message, WPARAM, LPARAM) {
  if (message != WM_INITDIALOG) return FALSE;
  RECT frame = kFormClientArea;
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  SetWindowPos(window, nullptr, kFormPosition.x, kFormPosition.y, frame.right - frame.left,
               frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
  SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(LoadIconW(Module(), L"MAINICON")));
  return FALSE;  // no control to focus
}

}  // namespace

WindowHandle CreateApplicationWindow(const std::string& title) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = Module();
  windowClass.hIcon = LoadIconW(Module(), L"MAINICON");
  windowClass.lpszClassName = kApplicationClass;
  RegisterClassW(&windowClass);  // fails harmlessly when already registered
  // Created without WS_VISIBLE and of no size: it is never seen.
  const HWND window = CreateWindowExW(0, kApplicationClass, Widen(title).c_str(),
                                      WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                                      0, 0, 0, 0, nullptr, nullptr, Module(), nullptr);
  return reinterpret_cast<WindowHandle>(window);
}

WindowHandle CreateFormWindow(const char* formRecordName) {
  const HWND window = CreateDialogParamW(Module(), Widen(formRecordName).c_str(), nullptr, FormDialogProc, 0);
  return reinterpret_cast<WindowHandle>(window);
}

void SetWindowTitle(WindowHandle window, const std::string& title) {
  if (window != 0) SetWindowTextW(reinterpret_cast<HWND>(window), Widen(title).c_str());
}

void HideWindow(WindowHandle window) { ShowWindow(reinterpret_cast<HWND>(window), SW_HIDE); }

void DestroyWindow(WindowHandle window) {
  if (window != 0) ::DestroyWindow(reinterpret_cast<HWND>(window));
}

// ---- Instance lock ------------------------------------------------------------------

InstanceLock::InstanceLock(const char* name) {
  const std::wstring wideName = Widen(name);
  // Any failure to open, not only absence, lets start-up proceed. The handle
  // is closed at once: held while the warning waits for OK, it would keep the
  // mutex alive after the running instance has ended and refuse every later
  // start until someone dismissed the box.
  if (const HANDLE other = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, wideName.c_str())) {
    CloseHandle(other);
    heldElsewhere_ = true;
    return;
  }
  const HANDLE own = CreateMutexW(nullptr, FALSE, wideName.c_str());
  if (own == nullptr) return;
  // Created by another instance between the two calls: that one won the race.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(own);
    heldElsewhere_ = true;
    return;
  }
  handle_ = reinterpret_cast<std::intptr_t>(own);
}

InstanceLock::~InstanceLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// The mutex was created unowned, so this changes nothing; its handle stays open.
void InstanceLock::Release() {
  if (handle_ != -1) ReleaseMutex(reinterpret_cast<HANDLE>(handle_));
}

// ---- Warning ------------------------------------------------------------------------

void ShowWarning(const char* caption, const char* text) {
  MessageBoxW(GetForegroundWindow(), Widen(text).c_str(), Widen(caption).c_str(), MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace velkutra::platform

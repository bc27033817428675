// A small debugger for the tests of the one-instance rule. It starts a Windows
// program under the Win32 debug API and puts breakpoints on the functions the
// program imports, so the tests can make a moment happen instead of hoping
// for it:
//   --race NAME  makes the mutex NAME just before the program's CreateMutexW
//                runs, after its OpenMutexW found none: the program loses the race;
//   --hold       stops the program at its first 1 MiB commit, well into its
//                run and holding its mutex, until a line arrives on standard input.
// It reports each moment on standard output and exits with the program's code.
//   debug_start [--race NAME] [--hold] PROGRAM [ARG]...
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr BYTE kBreakInstruction = 0xCC;
constexpr DWORD kTrapFlag = 0x100;
constexpr SIZE_T kBlockSize = 0x100000;

void Report(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// An int3 on the first byte of a function of a system DLL. Those DLLs sit at
// the same address in every process, so the address is looked up here.
struct Breakpoint {
  BYTE* address = nullptr;
  BYTE* moduleBase = nullptr;  // armed once the program has this module at the same base
  BYTE original = 0;
  bool armed = false;
  bool done = false;

  Breakpoint(const wchar_t* module, const char* function) {
    address = reinterpret_cast<BYTE*>(GetProcAddress(GetModuleHandleW(module), function));
    HMODULE owner = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(address), &owner);
    moduleBase = reinterpret_cast<BYTE*>(owner);
  }

  void Arm(HANDLE process) {
    SIZE_T count = 0;
    if (armed || done || !ReadProcessMemory(process, address, &original, 1, &count)) return;
    armed = WriteProcessMemory(process, address, &kBreakInstruction, 1, &count) != 0;
    FlushInstructionCache(process, address, 1);
  }

  void Disarm(HANDLE process) {
    SIZE_T count = 0;
    if (!armed) return;
    WriteProcessMemory(process, address, &original, 1, &count);
    FlushInstructionCache(process, address, 1);
    armed = false;
  }
};

class ThreadContext {
 public:
  explicit ThreadContext(DWORD threadId)
      : thread_(OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, threadId)) {
    context.ContextFlags = CONTEXT_CONTROL;
    GetThreadContext(thread_, &context);
  }
  ~ThreadContext() {
    SetThreadContext(thread_, &context);
    CloseHandle(thread_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  CONTEXT context{};

 private:
  HANDLE thread_;
};

struct Options {
  const char* raceMutex = nullptr;
  bool hold = false;
  std::string commandLine;
};

class Session {
 public:
  Session(const Options& options, HANDLE process) : options_(options), process_(process) {}

  // Handles one exception; the status to continue with.
  DWORD OnException(const EXCEPTION_DEBUG_INFO& exception, DWORD threadId) {
    const auto* at = static_cast<BYTE*>(exception.ExceptionRecord.ExceptionAddress);
    const DWORD code = exception.ExceptionRecord.ExceptionCode;
    if (code == EXCEPTION_SINGLE_STEP && stepping_ != nullptr) {
      ThreadContext thread(threadId);
      thread.context.EFlags &= ~kTrapFlag;
      stepping_->Arm(process_);
      stepping_ = nullptr;
      return DBG_CONTINUE;
    }
    if (code != EXCEPTION_BREAKPOINT) return DBG_EXCEPTION_NOT_HANDLED;
    for (Breakpoint* breakpoint : {&createMutex_, &virtualAlloc_}) {
      if (breakpoint->armed && at == breakpoint->address) {
        OnBreakpoint(*breakpoint, threadId);
        return DBG_CONTINUE;
      }
    }
    return DBG_CONTINUE;  // the loader's breakpoint at start
  }

  void OnDllLoaded(const void* base) {
    for (Breakpoint* breakpoint : {&createMutex_, &virtualAlloc_}) {
      if (base == breakpoint->moduleBase && Wanted(*breakpoint)) breakpoint->Arm(process_);
    }
  }

 private:
  bool Wanted(const Breakpoint& breakpoint) const {
    return &breakpoint == &virtualAlloc_ || options_.raceMutex != nullptr;
  }

  void OnBreakpoint(Breakpoint& breakpoint, DWORD threadId) {
    ThreadContext thread(threadId);
    thread.context.Eip = reinterpret_cast<DWORD>(breakpoint.address);  // run the real first instruction
    breakpoint.Disarm(process_);
    if (&breakpoint == &createMutex_) {
      ownMutex_ = CreateMutexA(nullptr, FALSE, options_.raceMutex);
      Report(ownMutex_ != nullptr ? "mutex made before CreateMutexW" : "could not make the mutex");
      breakpoint.done = true;
      return;
    }
    // VirtualAlloc(address, size, type, protection): the arguments above the return address.
    DWORD arguments[4] = {};
    SIZE_T count = 0;
    ReadProcessMemory(process_, reinterpret_cast<void*>(thread.context.Esp + 4), arguments, sizeof arguments, &count);
    if (arguments[1] == kBlockSize && (arguments[2] & MEM_COMMIT) != 0) {
      breakpoint.done = true;
      Report("first block committed");
      if (options_.hold) WaitForGoAhead();
      return;
    }
    // Another allocation: step over it, then put the breakpoint back.
    thread.context.EFlags |= kTrapFlag;
    stepping_ = &breakpoint;
  }

  static void WaitForGoAhead() {
    Report("held");
    char line[64];
    std::fgets(line, sizeof line, stdin);
  }

  const Options& options_;
  HANDLE process_;
  Breakpoint createMutex_{L"kernel32.dll", "CreateMutexW"};
  Breakpoint virtualAlloc_{L"kernel32.dll", "VirtualAlloc"};
  Breakpoint* stepping_ = nullptr;
  HANDLE ownMutex_ = nullptr;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  int next = 1;
  for (; next < argc && std::strncmp(argv[next], "--", 2) == 0; ++next) {
    if (std::strcmp(argv[next], "--race") == 0 && next + 1 < argc) {
      options.raceMutex = argv[++next];
    } else if (std::strcmp(argv[next], "--hold") == 0) {
      options.hold = true;
    } else {
      return false;
    }
  }
  if (next >= argc) return false;
  for (; next < argc; ++next) {
    if (!options.commandLine.empty()) options.commandLine += ' ';
    options.commandLine += '"';
    options.commandLine += argv[next];
    options.commandLine += '"';
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: debug_start [--race NAME] [--hold] PROGRAM [ARG]...\n");
    return 2;
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(nullptr, options.commandLine.data(), nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS,
                      nullptr, nullptr, &startup, &started)) {
    std::fprintf(stderr, "debug_start: cannot start %s (error %lu)\n", options.commandLine.c_str(), GetLastError());
    return 2;
  }
  Session session(options, started.hProcess);
  DWORD exitCode = 1;
  for (bool running = true; running;) {
    DEBUG_EVENT event{};
    if (!WaitForDebugEvent(&event, INFINITE)) break;
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        session.OnDllLoaded(event.u.LoadDll.lpBaseOfDll);
        break;
      case EXCEPTION_DEBUG_EVENT:
        status = session.OnException(event.u.Exception, event.dwThreadId);
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        exitCode = event.u.ExitProcess.dwExitCode;
        running = false;
        break;
      default:
        break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  std::printf("exit code %lu\n", exitCode);
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return static_cast<int>(exitCode);
}

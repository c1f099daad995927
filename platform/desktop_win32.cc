// The Win32 desktop: user32 procedures bound by name on first use.
#ifdef _WIN32
#include "platform/desktop.h"
#include "platform/win32_text.h"

namespace tarvo::platform {
namespace {

#if !defined(_WIN64)
static_assert(sizeof(INPUT) == 28, "INPUT record of a 32-bit process");
#endif

using EnumWindowsFn = BOOL(WINAPI*)(WNDENUMPROC, LPARAM);
using IsWindowVisibleFn = BOOL(WINAPI*)(HWND);
using GetWindowTextWFn = int(WINAPI*)(HWND, LPWSTR, int);
using ShowWindowFn = BOOL(WINAPI*)(HWND, int);
using SetForegroundWindowFn = BOOL(WINAPI*)(HWND);
using SendInputFn = UINT(WINAPI*)(UINT, LPINPUT, int);
using GetAsyncKeyStateFn = SHORT(WINAPI*)(int);

struct User32 {
  EnumWindowsFn enumWindows = nullptr;
  IsWindowVisibleFn isWindowVisible = nullptr;
  GetWindowTextWFn getWindowTextW = nullptr;
  ShowWindowFn showWindow = nullptr;
  SetForegroundWindowFn setForegroundWindow = nullptr;
  SendInputFn sendInput = nullptr;
  GetAsyncKeyStateFn getAsyncKeyState = nullptr;
};

template <typename Fn>
Fn bind(HMODULE lib, const char* name) {
  return lib ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(lib, name))) : nullptr;
}

const User32& user32() {
  static const User32 u = [] {
    User32 x;
    HMODULE lib = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    x.enumWindows = bind<EnumWindowsFn>(lib, "EnumWindows");
    x.isWindowVisible = bind<IsWindowVisibleFn>(lib, "IsWindowVisible");
    x.getWindowTextW = bind<GetWindowTextWFn>(lib, "GetWindowTextW");
    x.showWindow = bind<ShowWindowFn>(lib, "ShowWindow");
    x.setForegroundWindow = bind<SetForegroundWindowFn>(lib, "SetForegroundWindow");
    x.sendInput = bind<SendInputFn>(lib, "SendInput");
    x.getAsyncKeyState = bind<GetAsyncKeyStateFn>(lib, "GetAsyncKeyState");
    return x;
  }();
  return u;
}

BOOL CALLBACK visitWindow(HWND hwnd, LPARAM param) {
  auto* visit = reinterpret_cast<const std::function<bool(WindowHandle)>*>(param);
  return (*visit)(reinterpret_cast<WindowHandle>(hwnd)) ? TRUE : FALSE;
}

class User32Desktop final : public Desktop {
 public:
  void Windows(const std::function<bool(WindowHandle)>& visit) override {
    if (user32().enumWindows) {
      user32().enumWindows(visitWindow, reinterpret_cast<LPARAM>(&visit));
    }
  }
  bool Visible(WindowHandle w) override {
    return user32().isWindowVisible && user32().isWindowVisible(hwnd(w));
  }
  std::string Title(WindowHandle w) override {
    if (!user32().getWindowTextW) return std::string();
    wchar_t buf[256];
    int n = user32().getWindowTextW(hwnd(w), buf, 256);
    if (n <= 0) return std::string();
    return Narrow(std::wstring_view(buf, static_cast<size_t>(n)));
  }
  void Show(WindowHandle w, int command) override {
    if (user32().showWindow) user32().showWindow(hwnd(w), command);
  }
  void BringToFront(WindowHandle w) override {
    if (user32().setForegroundWindow) user32().setForegroundWindow(hwnd(w));
  }
  unsigned Send(const std::vector<KeyboardInput>& records) override {
    if (!user32().sendInput || records.empty()) return 0;
    std::vector<INPUT> in(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      in[i] = INPUT{};
      in[i].type = INPUT_KEYBOARD;
      in[i].ki.wVk = records[i].vk;
      in[i].ki.wScan = records[i].scan;
      in[i].ki.dwFlags = records[i].flags;
    }
    return user32().sendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  }
  int16_t KeyState(int vk) override {
    return user32().getAsyncKeyState ? user32().getAsyncKeyState(vk) : int16_t{0};
  }

 private:
  static HWND hwnd(WindowHandle w) { return reinterpret_cast<HWND>(w); }
};

}  // namespace

Desktop& SystemDesktop() {
  static User32Desktop* desktop = new User32Desktop();
  return *desktop;
}

}  // namespace tarvo::platform
#endif  // _WIN32

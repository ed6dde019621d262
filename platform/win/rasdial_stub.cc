// A stand-in for the system's dial-up tool in the tests: appends one line to
// the file that VYR_RASDIAL_RECORD names, its arguments (after the program)
// as the C runtime split them, in UTF-8, each ended by a '|' byte.
#include <windows.h>

#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // its NUL
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"VYR_RASDIAL_RECORD", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) line += Utf8(argv[i]) + "|";
  line += "\n";
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(file, line.data(), DWORD(line.size()), &written, nullptr);
  CloseHandle(file);
  return 0;
}

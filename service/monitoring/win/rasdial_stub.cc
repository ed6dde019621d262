// A stand-in for the system's dial-up tool in the tests: appends one line to
// the file that VYR_RASDIAL_RECORD names, its arguments (after the program)
// as the C runtime split them, each ended by a '|' byte.
#include <windows.h>

#include <string>

int main(int argc, char** argv) {
  char path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("VYR_RASDIAL_RECORD", path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + "|";
  line += "\n";
  HANDLE file = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  WriteFile(file, line.data(), DWORD(line.size()), &written, nullptr);
  CloseHandle(file);
  return 0;
}

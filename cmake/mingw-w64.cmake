# Cross build of the Windows programs with Debian's MinGW-w64 compilers (the
# posix-threads flavour, which std::thread needs):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# VYR_WINDOWS_ARCH picks the target: i686 (32-bit, the programs as shipped,
# the default) or x86_64. Tests run under Wine through cmake/wine_run.sh.
set(CMAKE_SYSTEM_NAME Windows)
if(NOT VYR_WINDOWS_ARCH)
  set(VYR_WINDOWS_ARCH i686)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${VYR_WINDOWS_ARCH})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VYR_WINDOWS_ARCH)

set(VYR_MINGW_TRIPLE ${VYR_WINDOWS_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${VYR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VYR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VYR_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VYR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests start the test programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine_run.sh)

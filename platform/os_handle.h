// The system's handle of an open object as the platform layer hands it out:
// a file descriptor on Linux, a HANDLE on Windows. Code written for one
// system passes it to that system's calls; portable code only stores it and
// hands it back to the platform layer.
#pragma once

namespace vyr {

#if defined(_WIN32)
using OsHandle = void*;
/// The value of an OsHandle that refers to nothing.
inline constexpr OsHandle kNoOsHandle = nullptr;
#else
using OsHandle = int;
/// The value of an OsHandle that refers to nothing.
inline constexpr OsHandle kNoOsHandle = -1;
#endif

}  // namespace vyr

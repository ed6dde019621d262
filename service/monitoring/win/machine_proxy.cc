#include "service/monitoring/win/machine_proxy.h"

// The WinHTTP header clashes with the Internet client library's: this file
// alone includes it.
// clang-format off
#include <windows.h>
#include <winhttp.h>
// clang-format on

namespace vyr {

bool ReadMachineProxy(MachineProxy* proxy) {
  WINHTTP_PROXY_INFO info{};
  if (!::WinHttpGetDefaultProxyConfiguration(&info)) return false;
  const bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
                     info.lpszProxy != nullptr && info.lpszProxy[0] != L'\0';
  if (named) {
    proxy->server = info.lpszProxy;
    proxy->bypass = info.lpszProxyBypass != nullptr ? info.lpszProxyBypass : L"";
  }
  if (info.lpszProxy != nullptr) ::GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) ::GlobalFree(info.lpszProxyBypass);
  return named;
}

}  // namespace vyr

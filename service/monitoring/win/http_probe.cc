// HTTP probe through the system's Internet client library (WinINet), in
// process.
//
// The request runs in the library's asynchronous mode and this thread waits
// for its end, the wake event or the probe's deadline, whichever comes
// first. The library's own time-outs are no bound to rely on: a server that
// takes the connection and never answers holds a synchronous request far
// beyond them under Wine, and there closing the handles from another thread
// does not end a blocked call either. A request given up on goes on inside
// the library until its time-outs (set to the probe's bound) end it; the
// state its callbacks use is freed by the last of them.
#include "service/monitoring/http_probe.h"

// windows.h before the library's header.
// clang-format off
#include <windows.h>
#include <wininet.h>
// clang-format on

#include <atomic>
#include <iterator>
#include <new>
#include <string>

#include "platform/win/owned_handle.h"
#include "platform/win/system_error.h"
#include "platform/win/wide_text.h"
#include "service/monitoring/win/machine_proxy.h"

namespace vyr {
namespace {

// As many redirects as a probe follows; the Linux build's helper has the
// same limit.
constexpr int kMaxRedirects = 10;

// What the library's callbacks use: the event of the request's end and how
// it ended. Shared by the probe and each of the two handles made with it as
// their context; whoever lets go last frees it. A handle's last callback is
// the one that tells of its closing.
struct Exchange {
  std::atomic<int> refs{1};
  KernelHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> succeeded{false};
  std::atomic<int> redirects{0};
};

void Release(Exchange* exchange) {
  if (exchange->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete exchange;
}

// Called by the library, on its own threads or inside its calls.
void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  auto* exchange = reinterpret_cast<Exchange*>(context);
  if (exchange == nullptr) return;
  if (status == INTERNET_STATUS_REQUEST_COMPLETE) {
    const auto* result = static_cast<const INTERNET_ASYNC_RESULT*>(info);
    if (exchange->redirects <= kMaxRedirects)
      exchange->succeeded = result != nullptr && result->dwResult != 0;
    ::SetEvent(exchange->done.get());
  } else if (status == INTERNET_STATUS_REDIRECT) {
    // Wine follows a redirect loop without end; one that goes on past the
    // limit ends the probe as a failure.
    if (++exchange->redirects > kMaxRedirects) {
      exchange->succeeded = false;
      ::SetEvent(exchange->done.get());
    }
  } else if (status == INTERNET_STATUS_HANDLE_CLOSING) {
    Release(exchange);
  }
}

// Closes an Internet handle when it goes out of scope.
class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
  ~InternetHandle() {
    if (handle_ != nullptr) ::InternetCloseHandle(handle_);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
};

// The parts of a URL that the request is made of.
struct UrlParts {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

bool SplitUrl(const std::string& url, UrlParts* parts) {
  wchar_t host[INTERNET_MAX_HOST_NAME_LENGTH] = {};
  wchar_t path[INTERNET_MAX_PATH_LENGTH] = {};
  wchar_t extra[INTERNET_MAX_PATH_LENGTH] = {};
  URL_COMPONENTSW components{};
  components.dwStructSize = sizeof(components);
  components.lpszHostName = host;
  components.dwHostNameLength = INTERNET_MAX_HOST_NAME_LENGTH;
  components.lpszUrlPath = path;
  components.dwUrlPathLength = INTERNET_MAX_PATH_LENGTH;
  components.lpszExtraInfo = extra;
  components.dwExtraInfoLength = INTERNET_MAX_PATH_LENGTH;
  const std::wstring wide_url = Wide(url);
  if (!::InternetCrackUrlW(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &components)) {
    return false;
  }
  if (components.nScheme != INTERNET_SCHEME_HTTP && components.nScheme != INTERNET_SCHEME_HTTPS) {
    return false;
  }
  if (host[0] == L'\0') return false;
  parts->secure = components.nScheme == INTERNET_SCHEME_HTTPS;
  parts->host = host;
  parts->port = components.nPort;
  parts->path = std::wstring(path[0] == L'\0' ? L"/" : path) + extra;
  return true;
}

std::string SetupFault(const char* what) {
  return std::string("HTTP probe: ") + what + ": " + SystemErrorText(::GetLastError());
}

// Waits for the request's end, the wake event or the deadline; true when
// the request ended.
bool WaitForEnd(const Exchange& exchange, const WakeEvent* wake, DWORD limit_ms) {
  HANDLE handles[2] = {exchange.done.get(), nullptr};
  DWORD count = 1;
  if (wake != nullptr && wake->valid()) handles[count++] = static_cast<HANDLE>(wake->handle());
  return ::WaitForMultipleObjects(count, handles, FALSE, limit_ms) == WAIT_OBJECT_0;
}

bool ReachableStatus(HINTERNET request) {
  wchar_t status[10] = {};
  DWORD size = sizeof(status);
  DWORD index = 0;
  if (!::HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE, status, &size, &index)) return false;
  const std::wstring text(status, size < sizeof(status) ? size / sizeof(wchar_t) : 10);
  return text == L"200" || text == L"302";
}

// The library's own work on a request given up on ends by these.
void SetTimeOuts(HINTERNET handle, DWORD bound_ms) {
  for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                       INTERNET_OPTION_RECEIVE_TIMEOUT}) {
    DWORD value = bound_ms;
    ::InternetSetOptionW(handle, option, &value, sizeof(value));
  }
}

constexpr wchar_t kHeaders[] = L"Cache-Control: no-cache\r\nPragma: no-cache\r\n";

}  // namespace

std::string HttpProbeNote() { return {}; }

bool HttpProbe(const std::string& host, const WakeEvent* wake, std::string* fault) {
  std::string ignored_fault;
  std::string& setup_fault = fault != nullptr ? *fault : ignored_fault;
  setup_fault.clear();
  if (wake != nullptr && wake->Signalled()) return false;
  UrlParts url;
  if (!SplitUrl(BuildProbeUrl(host), &url)) return false;
  const DWORD bound_ms = static_cast<DWORD>(HttpProbeBoundMs());

  // The user agent goes out as these same ASCII bytes.
  MachineProxy proxy;
  const bool proxied = ReadMachineProxy(&proxy);
  InternetHandle session(::InternetOpenW(
      L"InetURL:/1.0", proxied ? INTERNET_OPEN_TYPE_PROXY : INTERNET_OPEN_TYPE_PRECONFIG,
      proxied ? proxy.server.c_str() : nullptr,
      proxied && !proxy.bypass.empty() ? proxy.bypass.c_str() : nullptr, INTERNET_FLAG_ASYNC));
  if (session.get() == nullptr) {
    setup_fault = SetupFault("cannot open an Internet session");
    return false;
  }
  SetTimeOuts(session.get(), bound_ms);
  if (::InternetSetStatusCallbackW(session.get(), OnStatus) == INTERNET_INVALID_STATUS_CALLBACK) {
    setup_fault = SetupFault("cannot follow the request");
    return false;
  }
  auto* exchange = new (std::nothrow) Exchange;
  if (exchange == nullptr || !exchange->done) {
    delete exchange;
    setup_fault = "HTTP probe: out of resources for a request";
    return false;
  }
  const auto context = reinterpret_cast<DWORD_PTR>(exchange);

  bool reachable = false;
  {
    // Each handle made with the context holds a share of it until its
    // closing is reported.
    exchange->refs.fetch_add(1);
    InternetHandle connection(::InternetConnectW(session.get(), url.host.c_str(), url.port, nullptr,
                                                 nullptr, INTERNET_SERVICE_HTTP, 0, context));
    if (connection.get() == nullptr) exchange->refs.fetch_sub(1);
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_COOKIES |
                  INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_AUTH |
                  INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP | INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS;
    if (url.secure) flags |= INTERNET_FLAG_SECURE;
    HINTERNET request_handle = nullptr;
    if (connection.get() != nullptr) {
      exchange->refs.fetch_add(1);
      request_handle = ::HttpOpenRequestW(connection.get(), L"GET", url.path.c_str(), nullptr,
                                          nullptr, nullptr, flags, context);
      if (request_handle == nullptr) exchange->refs.fetch_sub(1);
    }
    InternetHandle request(request_handle);
    // Wine's requests take no time-outs from their session.
    if (request.get() != nullptr) SetTimeOuts(request.get(), bound_ms);
    if (request.get() != nullptr) {
      bool ended =
          ::HttpSendRequestW(request.get(), kHeaders, DWORD(std::size(kHeaders) - 1), nullptr, 0);
      if (!ended && ::GetLastError() == ERROR_IO_PENDING) {
        ended = WaitForEnd(*exchange, wake, bound_ms) && exchange->succeeded;
      }
      ended = ended && exchange->redirects <= kMaxRedirects;
      reachable = ended && ReachableStatus(request.get());
    }
    // Closing the handles ends what the library can end at once; a request
    // still on its way ends by the time-outs above.
  }
  Release(exchange);
  return reachable;
}

}  // namespace vyr

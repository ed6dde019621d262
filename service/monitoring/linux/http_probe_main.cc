// vyr_http_probe URL
//
// One GET of URL for the daemon's HTTP probe. Started by the daemon for each
// probe; gives up root before it touches the network.
//
// Output: the final response's 3-digit status code and a newline on stdout,
// nothing when no response arrived. Exit code: 0 for status 200 or 302, 1 for
// any other status, 2 when the transfer failed without a status, 3 for a bad
// command line or when the privileges could not be given up.
//
// Redirects are followed (http and https only, at most 10); proxies come from
// the environment (http_proxy, https_proxy, no_proxy); caches are told not to
// answer. The connection and the whole request are each bounded by 60 s;
// $VYR_HTTP_PROBE_TIMEOUT_S (1 to 60) shortens that bound and exists for the
// tests only.
#include <curl/curl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "service/monitoring/linux/http_probe_helper.h"

namespace {

constexpr long kBoundS = 60;
constexpr long kMaxRedirects = 10;
constexpr int kExitReachable = 0;
constexpr int kExitOtherStatus = 1;
constexpr int kExitNoStatus = 2;
constexpr int kExitSetup = 3;

/// Switches to the helper's own system user when run as root, or to
/// "nobody" (uid/gid 65534 when it is not listed either) where that user
/// does not exist, and checks that root can't be regained. True when the
/// process now runs without root.
bool DropRoot() {
  if (geteuid() != 0 && getuid() != 0) return true;
  uid_t uid = 65534;
  gid_t gid = 65534;
  for (const char* name : {vyr::kHttpProbeUser, "nobody"}) {
    if (const passwd* user = getpwnam(name); user != nullptr && user->pw_uid != 0) {
      uid = user->pw_uid;
      gid = user->pw_gid;
      break;
    }
  }
  if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    return false;
  }
  if (setuid(0) == 0 || seteuid(0) == 0) return false;
  if (getuid() == 0 || geteuid() == 0 || getgid() == 0 || getegid() == 0) return false;
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  return true;
}

long BoundSeconds() {
  if (const char* text = std::getenv("VYR_HTTP_PROBE_TIMEOUT_S"); text != nullptr) {
    long value = std::strtol(text, nullptr, 10);
    if (value >= 1 && value <= kBoundS) return value;
  }
  return kBoundS;
}

struct Transfer {
  CURL* curl = nullptr;
  bool location_seen = false;
  bool stopped_by_us = false;
};

bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Ends the transfer once the headers of the final response are in: a
// redirect with a Location goes on to be followed; any other response is
// final and its body is of no interest.
size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::string_view line(data, size * count);
  if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    transfer->location_seen = true;
  }
  if (line != "\r\n" && line != "\n") return line.size();
  long code = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &code);
  bool followed = IsRedirect(code) && transfer->location_seen;
  transfer->location_seen = false;
  if (code < 200 || followed) return line.size();
  transfer->stopped_by_us = true;
  return 0;
}

// Bodies of followed redirects never reach here; any body that does belongs
// to the final response, whose status is already known.
size_t OnBody(char*, size_t, size_t, void* context) {
  static_cast<Transfer*>(context)->stopped_by_us = true;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the resolver's thread: a peer or a daemon that hangs up must end
  // the transfer with an error, not the helper with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2 || argv[1][0] == '\0') {
    std::fprintf(stderr, "usage: vyr_http_probe URL\n");
    return kExitSetup;
  }
  if (!DropRoot()) {
    std::fprintf(stderr, "vyr_http_probe: cannot give up root\n");
    return kExitSetup;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != 0) return kExitNoStatus;
  Transfer transfer;
  transfer.curl = curl_easy_init();
  if (transfer.curl == nullptr) return kExitNoStatus;
  CURL* curl = transfer.curl;
  const long bound = BoundSeconds();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "InetURL:/1.0");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, bound);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, bound);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A proxy tunnel's own response must not pass for the server's.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  CURLcode result = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  bool have_status =
      code >= 100 && code <= 999 &&
      (result == CURLE_OK || (result == CURLE_WRITE_ERROR && transfer.stopped_by_us));
  if (!have_status) std::fprintf(stderr, "vyr_http_probe: %s\n", curl_easy_strerror(result));
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_global_cleanup();
  if (!have_status) return kExitNoStatus;
  std::printf("%03ld\n", code);
  std::fflush(stdout);
  return code == 200 || code == 302 ? kExitReachable : kExitOtherStatus;
}

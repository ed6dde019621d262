// What the HTTP probe's tests of both systems share: a server on loopback
// with the routes they ask for, and a fixture that keeps proxies out.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/test_support.h"

namespace vyr {

/// The routes: a status with an optional Location each; "/endless" sends a
/// body that ends only when the client or the server goes; any other path
/// is 404.
inline test::HttpReply ProbeRoute(const test::HttpRequest& request) {
  struct Route {
    int status;
    const char* location;
  };
  static const std::map<std::string, Route> routes = {
      {"/ok", {200, ""}},
      {"/found", {302, ""}},
      {"/found-to-ok", {302, "/ok"}},
      {"/moved", {301, ""}},
      {"/moved-to-ok", {301, "/ok"}},
      {"/moved-to-missing", {301, "/missing"}},
      {"/chain1", {302, "/chain2"}},
      {"/chain2", {307, "/chain3"}},
      {"/chain3", {303, "/moved-to-ok"}},
      {"/loop", {302, "/loop"}},
      {"/not-modified", {304, ""}},
      {"/status500", {500, ""}},
      {"/endless", {200, ""}},
  };
  const auto route = routes.find(request.path());
  test::HttpReply reply;
  reply.status = route != routes.end() ? route->second.status : 404;
  if (route != routes.end()) reply.location = route->second.location;
  reply.endless = request.path() == "/endless";
  if (!reply.endless && reply.status != 304) reply.body = "fine";
  return reply;
}

/// Requests to loopback must not go to a proxy that the environment names.
class HttpProbeTest : public ::testing::Test {
 protected:
  HttpProbeTest() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env_.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    }
    env_.push_back(std::make_unique<test::ScopedEnv>("no_proxy", "*"));
    env_.push_back(std::make_unique<test::ScopedEnv>("VYR_HTTP_PROBE_TIMEOUT_S", std::nullopt));
  }

  /// Count of requests for `path` so far.
  size_t RequestsFor(const std::string& path) {
    size_t n = 0;
    for (const test::HttpRequest& r : server_.Requests()) n += r.path() == path;
    return n;
  }

  std::vector<std::unique_ptr<test::ScopedEnv>> env_;
  test::LoopbackHttpServer server_{ProbeRoute};
};

}  // namespace vyr

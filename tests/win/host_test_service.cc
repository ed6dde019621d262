// A service of the tests' own on the platform's service host: it writes
// what the manager asks of it, one word a line, into the file named after
// the program with ".events" appended.
#include <cstdio>
#include <string>

#include "platform/service_host.h"

namespace {

class RecordingService final : public vyr::ServiceHandlers {
 public:
  explicit RecordingService(std::string path) : path_(std::move(path)) {}
  void Start() override { Record("start"); }
  bool Stop(vyr::StopRequest request) override {
    Record(request == vyr::StopRequest::kStop ? "stop" : "shutdown");
    return true;
  }

 private:
  void Record(const char* what) {
    if (FILE* f = std::fopen(path_.c_str(), "a")) {
      std::fprintf(f, "%s\n", what);
      std::fclose(f);
    }
  }
  std::string path_;
};

}  // namespace

int main() {
  RecordingService service(vyr::SelfExecutablePath() + ".events");
  return vyr::RunService("vyr_host_test", service);
}

// A service of the tests' own on the platform's service host: it writes
// what the manager asks of it, one word a line, into the file named after
// the program with ".events" appended. When the file named after the
// program with ".slow" appended holds a number of milliseconds, its start
// and its stop each take that long.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/service_host.h"

namespace {

class RecordingService final : public vyr::ServiceHandlers {
 public:
  explicit RecordingService(std::string path) : path_(std::move(path)) {
    if (FILE* f = std::fopen((path_ + ".slow").c_str(), "r")) {
      if (std::fscanf(f, "%d", &slow_ms_) != 1) slow_ms_ = 0;
      std::fclose(f);
    }
  }
  void Start() override {
    Take();
    Record("start");
  }
  bool Stop(vyr::StopRequest request) override {
    Take();
    Record(request == vyr::StopRequest::kStop ? "stop" : "shutdown");
    return true;
  }

 private:
  void Take() { std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms_)); }
  void Record(const char* what) {
    if (FILE* f = std::fopen((path_ + ".events").c_str(), "a")) {
      std::fprintf(f, "%s\n", what);
      std::fclose(f);
    }
  }
  std::string path_;
  int slow_ms_ = 0;
};

}  // namespace

int main() {
  RecordingService service(vyr::SelfExecutablePath());
  return vyr::RunService("vyr_host_test", service);
}

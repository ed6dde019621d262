// vyr_lumo_sim: a watchdog board on a pseudo terminal, for tests, benches and people.
#include <cstdio>

#include "sim/options.h"
#include "sim/simulator.h"

int main(int argc, char** argv) {
  vyr::sim::Options options;
  bool help = false;
  if (!vyr::sim::ParseOptions(argc, argv, &options, &help)) return 2;
  if (help) {
    std::fputs(vyr::sim::kUsage, stdout);
    return 0;
  }
  vyr::sim::Simulator sim(options);
  return sim.Run();
}

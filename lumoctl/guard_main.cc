// vyr_lumo_guard HOLDER_PID HOLDER_START SERVICE RECORD: started by the tool or the
// window before it stops the service to use the board. It waits for that
// process's end; if the process ended without starting the service again
// (killed, crashed), it starts the service and clears the stop record.
#include <string>
#include <vector>

#include "platform/board_lease.h"

int main(int argc, char** argv) {
  return vyr::RunGuardian(std::vector<std::string>(argv + 1, argv + argc));
}

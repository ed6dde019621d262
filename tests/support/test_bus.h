// The private D-Bus of the Linux tests lies in linux/dbus_test_bus.h; this name
// stays for the main form's tests, which include it by it.
#pragma once

#include "tests/support/linux/dbus_test_bus.h"

/*
 * Turns the platform's dial-up entry names into Qt strings, keeping their order.
 */
#include "config/dialup_list.h"

#include "platform/dialup.h"

namespace vyr {

QStringList ListDialUpEntryNames() {
  QStringList names;
  for (const std::string& name : ListDialUpEntries()) names << QString::fromStdString(name);
  return names;
}

}  // namespace vyr

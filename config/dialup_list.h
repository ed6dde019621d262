// The dial-up entries for the Qt window: the platform's list
// (platform/dialup.h) in the toolkit's texts.
#pragma once

#include <QStringList>

namespace vyr {

/// ListDialUpEntries of the platform, each name taken as UTF-8.
QStringList ListDialUpEntryNames();

}  // namespace vyr

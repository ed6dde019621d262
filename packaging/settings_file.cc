/*
 * Builds the text from kSettingTable, so a new row of a known type shows up without a change here:
 * a fixed header, then each row's description and default, both behind '#'.
 */
#include "packaging/settings_file.h"

#include "platform/settings_lines.h"
#include "settings/settings.h"

namespace vyr {

std::string DefaultSettingsFileText() {
  std::string text =
      "# Settings of the VYR Lumo watchdog service (vyr_ls), read once at its\n"
      "# start: restart the service after a change (systemctl restart\n"
      "# vyr_lumo_service). Every setting is listed at its default, commented\n"
      "# out; take away the '#' and change the value to set it. The\n"
      "# configuration window (vyr_lumo_config) and vyr_lumoctl write this file\n"
      "# too. See vyr_ls(8).\n";
  for (const SettingRow& row : kSettingTable) {
    std::string name(row.name);
    std::string value;
    switch (row.type) {
      case SettingType::kInteger:
        value = std::to_string(row.default_integer);
        break;
      case SettingType::kBoolean:
        value = row.default_integer != 0 ? "true" : "false";
        break;
      case SettingType::kText:
        value = QuoteSettingText(DefaultText(row));
        break;
      case SettingType::kTextList:
        // The list's first entry; the others have no default.
        name += "0";
        value = QuoteSettingText(row.default_text);
        break;
    }
    // Only the start of `what` gets a '#', so it must be a single line. The closing newline
    // matters too: the test's line loop needs the text to end in one.
    text += "\n# " + std::string(row.what) + "\n# " + name + " = " + value + "\n";
  }
  return text;
}

}  // namespace vyr

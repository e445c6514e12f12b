#include "cmd/usage.h"

#include <fmt/format.h>

#include "settings/settings_table.h"

namespace pf {

std::string usageText() {
  std::string text =
      "Usage: portfwd [--help | --version]\n"
      "\n"
      "A TCP+UDP port-forwarding gateway managed from a web control panel it serves itself.\n"
      "Without arguments it starts: it keeps tasks.json and its traffic history in the working\n"
      "directory, serves the panel on port 9999 until changed there, and shuts down gracefully\n"
      "on SIGINT or SIGTERM (Ctrl+C, Ctrl+Break or closing the console on Windows).\n"
      "\n"
      "  --help, -h   print this text and exit\n"
      "  --version    print the version and build details and exit\n"
      "\n"
      "Settings: environment variables, read once at start; an invalid value gives the default.\n"
      "Durations are written like 300ms, 1.5s, 2m30s, 1h.\n"
      "\n";
  for (const SettingDoc& setting : settingTable()) {
    text += fmt::format("  {:<29}default {}\n      {}\n", setting.name, setting.shownDefault,
                        setting.meaning);
  }
  return text;
}

}  // namespace pf

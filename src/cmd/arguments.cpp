#include "cmd/arguments.h"

#include <optional>

namespace pf {
namespace {

std::optional<Arguments::Action> questionOf(std::string_view arg) {
  if (arg == "--version") return Arguments::Action::version;
  if (arg == "--help" || arg == "-h") return Arguments::Action::help;
  return std::nullopt;
}

}  // namespace

Arguments parseArguments(std::span<const std::string_view> args) {
  if (args.empty()) return {};
  if (args.size() == 1) {
    if (auto action = questionOf(args[0])) return Arguments{.action = *action, .refused = {}};
  }
  // One question at a time: in "--help --version" the second one is the mistake.
  std::string_view refused = args[0];
  if (questionOf(refused)) refused = args[1];
  return Arguments{.action = Arguments::Action::refuse, .refused = std::string(refused)};
}

}  // namespace pf

#pragma once
#include <span>
#include <string>
#include <string_view>

namespace pf {

// What the command line asks for. Without arguments the gateway starts; it takes no options of
// its own beyond asking about itself.
struct Arguments {
  enum class Action { run, version, help, refuse };
  Action action = Action::run;
  // The first argument that was not understood, for the refusal's message.
  std::string refused;
};

// Reads the arguments after the program's name.
Arguments parseArguments(std::span<const std::string_view> args);

// The exit code of a refused command line, as shells and service managers read it: a usage error.
inline constexpr int kUsageExitCode = 2;

}  // namespace pf

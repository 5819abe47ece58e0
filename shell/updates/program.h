// Running a helper program (a package database, the package tools, pkexec): found through the
// search path, started with an argument vector and no shell, standard input at end of file,
// and its output captured or thrown away. Blocks until the program has ended.
//
// Any thread; several may run at once (the pipes are never inherited by another child).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane::shell::updates {

enum class Output { discard, capture };

struct ProgramEnd {
  // The errno of a program that couldn't be started; 0 when it ran.
  int start_error = 0;
  // The exit status; none when it couldn't start or was ended by a signal.
  std::optional<int> exit_status;
  // What it wrote, with `Output::capture`; each is kept up to `max_output` bytes.
  std::string out, err;
};

inline constexpr std::size_t max_output = 1 << 20;

// `args[0]` is the program's name. Throws nothing.
ProgramEnd run_program(const std::vector<std::string>& args, Output output);

}  // namespace corvane::shell::updates

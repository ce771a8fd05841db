#include <cstdio>
#include <string>
#include <vector>

#include "cli/execute.h"
#include "cli/flags.h"

// The entry point: the only place that prints the final error and chooses the exit status.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const kx::Result<void> result = kx::cli::Execute(args);
  if (result || kx::cli::IsHelpRequest(result.error())) return 0;
  const std::string line = result.error().message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

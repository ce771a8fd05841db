#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "cli/execute.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/memory.h"

#ifdef _WIN32
#include "platform/utf16_win32.h"
#endif

namespace {

// The only place that prints the final error and chooses the exit status. Execute wipes the
// arguments once it has parsed them: they may hold the tunnel code.
int runProgram(std::vector<std::string> args) {
  // Before any thread starts; see KeepAllocatorThresholdsFixed().
  kx::platform::KeepAllocatorThresholdsFixed();
  const kx::Result<void> result = kx::cli::Execute(args);
  if (result || kx::IsHelpRequest(result.error())) return 0;
  kx::platform::WriteStandard(kx::platform::StandardStream::kError,
                              kx::cli::FinalErrorLine(result.error()));
  return 1;
}

}  // namespace

#ifdef _WIN32
// Windows hands the arguments over as UTF-16; they become UTF-8 here, once, so the flag parser
// and every message see the same text as on POSIX.
int wmain(int argc, wchar_t** argv) {
  kx::platform::RememberCommandLine(argc, argv);
  // Room for all at once: a vector that grows leaves copies of short arguments behind.
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 1; i < argc; ++i) args.push_back(kx::platform::Narrow(argv[i]));
  return runProgram(std::move(args));
}
#else
int main(int argc, char** argv) {
  // A reader that has gone (a "Connected:" line piped into a program that ended) makes the
  // write fail instead of ending kx.
  std::signal(SIGPIPE, SIG_IGN);
  kx::platform::RememberCommandLine(argc, argv);
  return runProgram(std::vector<std::string>(argv + 1, argv + argc));
}
#endif

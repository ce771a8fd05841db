#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace kx::cli {

/// The whole run of the program with the arguments after its name: answers "version", parses the
/// command line, binds the interrupt and termination signals to the run's context and runs the
/// chosen mode on an io_context driven by the calling thread. The arguments may hold the tunnel
/// code: once parsed, each is wiped (overwritten and emptied), the code is overwritten on the
/// process's command line (platform::ScrubCommandLine), and the foreground run removes KX_CODE
/// from the environment (platform::ScrubEnvironment) before it connects, as the background child
/// does. A process that holds a code (from the arguments or KX_CODE) keeps its memory private
/// from then on (platform::KeepMemoryPrivate). Writes the version and the run's lines to
/// standard output and the usage text and parser messages to standard error. Returns no error on
/// success, kHelpRequest (base/flags.h) for a help request, and otherwise the error that ended
/// the run, which the caller prints.
Result<void> Execute(std::span<std::string> args);

/// The line the program writes to standard error for a run that ended with `error`: its text
/// with control characters escaped (base/text.h), since it may hold a service's own words, and a
/// line feed.
std::string FinalErrorLine(const Error& error);

}  // namespace kx::cli

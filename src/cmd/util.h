// The friendly run frame: turns the outcome of a run action into a console
// message and an exit code.
//
//   0  the run action returned no error
//   1  any error that is not a UserError, or an exception out of the run action
//   2  a UserError (a path the user has to change)
//
// Messages for the user go to standard output; log entries go through the
// context's logger (standard error when debug logging is on).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace tally::cmd {

// Runs `handler` and maps its outcome: no error returns; a UserError (the error
// itself, not one it wraps) ends the process through HandleFailure with exit
// code 2; any other error through HandleError with exit code 1. An exception
// escaping the handler is logged with the stack ("a panic occured") and ends
// the process through HandleError.
void ExecuteFriendly(const Context& ctx, const std::function<Error()>& handler);

// Prints "An error occurred: <err>" on standard output, logs the error and
// ends the process with exit code 1.
[[noreturn]] void HandleError(const Context& ctx, const Error& err);

// Prints `message` on standard output, logs it and ends the process with
// exit code 2.
[[noreturn]] void HandleFailureMessage(const Context& ctx, const std::string& message);

template <typename... Args>
[[noreturn]] void HandleFailure(const Context& ctx, fmt::format_string<Args...> format,
                                Args&&... args) {
  HandleFailureMessage(ctx, fmt::format(format, std::forward<Args>(args)...));
}

// Prints the formatted message and a line end on standard output.
void PrintMessageText(const Context& ctx, const std::string& message);

template <typename... Args>
void PrintMessage(const Context& ctx, fmt::format_string<Args...> format, Args&&... args) {
  PrintMessageText(ctx, fmt::format(format, std::forward<Args>(args)...));
}

// Flushes the standard streams and ends the process at once with `code`:
// no destructors run, so threads a run action left behind cannot trip over
// objects torn down under them.
[[noreturn]] void ExitProcess(int code);

// An unbuffered writer on a file descriptor (standard error for the logger).
class FdWriter final : public io::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view data) override;

 private:
  int fd_;
};

// The context a convert or template run action gets: a background context, or
// one carrying a logger on standard error when `debug` is set.
Context NewRunContext(bool debug);

// The text of the current call stack, one frame per line.
std::string CurrentStack();

}  // namespace tally::cmd

/*
 * Turns the outcome of a run action into console output, a log entry and an exit code.
 * ExecuteFriendly calls the handler and routes its result to HandleError (code 1) or HandleFailure
 * (code 2); every path that ends the process goes through ExitProcess. CurrentStack supplies the
 * stack text for escaped exceptions. FdWriter and NewRunContext give the debug logger its
 * unbuffered standard error sink.
 */
#include "cmd/util.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "log/logger.h"

namespace tally::cmd {

void ExitProcess(int code) {
  // _Exit skips the C library's buffer flushing, so messages printed with printf would be lost
  // without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void HandleError(const Context& ctx, const Error& err) {
  std::printf("An error occurred: %s\n", fmt::format("{}", err).c_str());
  log::Error(ctx, "msg", "ending the process with exit code 1 after an error", "err", err);
  ExitProcess(1);
}

void HandleFailureMessage(const Context& ctx, const std::string& message) {
  std::printf("%s\n", message.c_str());
  log::Error(ctx, "msg", "ending the process with exit code 2 after a message to the user", "msg",
             message);
  ExitProcess(2);
}

void PrintMessageText(const Context&, const std::string& message) {
  std::printf("%s\n", message.c_str());
}

std::string CurrentStack() {
  void* frames[64];
  // At most 64 frames are captured; deeper frames are left out of the text.
  int n = ::backtrace(frames, 64);
  // When symbol lookup yields null, each frame falls back to its raw address formatted by fmt.
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += "\n";
    out += symbols ? symbols[i] : fmt::format("{}", frames[i]);
  }
  // The symbol strings live in one block owned by this array, so a single free releases them all.
  std::free(symbols);
  return out;
}

namespace {

// What an escaped exception prints as, like a panic value's default text.
std::string exceptionText(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "<nil>";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void ExecuteFriendly(const Context& ctx, const std::function<Error()>& handler) {
  Error err;
  try {
    err = handler();
  } catch (...) {
    std::string value = exceptionText(std::current_exception());
    // The stack is taken here, where the exception was caught: C++ has unwound
    // the frames of the throw by now, so this shows the way to the run action.
    log::Error(ctx, "msg", "a panic occured", "err", value, "stack", CurrentStack());
    // The exception text becomes a plain error, so an escaped exception always ends with exit code
    // 1, never 2.
    HandleError(ctx, MakeError(value));
  }
  if (!err) return;
  // Only the error's own kind is checked; a User error wrapped inside another error takes the code
  // 1 path.
  if (err.Kind() == ErrorKind::User) {
    HandleFailure(ctx, "Unable to process your request. Please resolve the issue before trying "
                       "again: {}", err);
  }
  // Reached only for errors that are not of the User kind, because HandleFailure never returns.
  HandleError(ctx, err);
}

Error FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same write is retried.
      if (errno == EINTR) continue;
      return OsError("write", "", errno);
    }
    // Partial writes are resumed: writing 10 bytes where write returns 4 leaves 6 bytes for the
    // next pass.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Context NewRunContext(bool debug) {
  Context ctx = Context::Background();
  if (!debug) return ctx;
  // With debug on, log entries go straight to standard error through an FdWriter; otherwise the
  // background context is returned unchanged.
  return log::New(ctx, std::make_shared<FdWriter>(STDERR_FILENO));
}

}  // namespace tally::cmd

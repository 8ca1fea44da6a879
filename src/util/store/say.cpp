/*
 * Passes text to stdio's buffered standard output and ignores each call's result; say_flush()
 * finds earlier failures through the stream's lasting error flag.
 */
#include "util/store/say.hpp"

#include <cstdarg>
#include <cstdio>

void say(const char *line) { (void)std::puts(line); }

void sayf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  (void)std::vprintf(format, args);
  va_end(args);
}

void say_text(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
}

bool say_flush() { return std::fflush(stdout) == 0 && !std::ferror(stdout); }

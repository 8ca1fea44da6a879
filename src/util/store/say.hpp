// The one route of every line the tool prints: its trail on standard output.
// Nothing else in the program writes there (the lint check
// scripts/check-prints.sh fails a print outside this file), so that what the
// driver does with standard output, holding the lines of a failing step,
// applies to every line.
#pragma once

#include <string_view>

// Prints `line` and a newline.
void say(const char *line);

// Prints as printf does; `format` ends the line itself.
void sayf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints `text` as it is: lines held earlier, or a text of several lines.
void say_text(std::string_view text);

// Whether everything printed so far was handed to standard output.
bool say_flush();

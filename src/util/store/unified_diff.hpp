// The change from one text to another as `diff -u` shows it, made here: no
// diff program or library is run on the device.
#pragma once

#include <string>
#include <string_view>

// Appends to `*out` the unified diff from `before` to `after`, both named
// `path` in the headers ("--- PATH", "+++ PATH"), with three lines of
// context; nothing when the texts are equal. A text that does not end in a
// newline gets "\ No newline at end of file" after its last line. Every
// line of either text is escaped as kb_append_escaped escapes, so that what
// is printed is safe text whatever the files hold. Past a bound on the work
// (texts that differ almost everywhere), the hunk between the first and the
// last differing line is shown as all removed, then all added: still a
// correct diff, not the shortest. May throw std::bad_alloc.
void append_unified_diff(std::string *out, std::string_view path,
                         std::string_view before, std::string_view after);

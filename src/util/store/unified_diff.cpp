#include "util/store/unified_diff.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "util/kb/text.hpp"

namespace {

const std::size_t context = 3;
// The shortest edit is searched for up to this many changed lines; beyond
// it the memory of the search would grow with its square.
const std::size_t max_edit = 500;

// The lines of `text`; the last may lack its newline.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length =
        end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// One line of the script: kept (' '), removed ('-') or added ('+'), with
// its line number in the text it comes from.
struct edit {
  char kind;
  std::size_t line; // in `before` for ' ' and '-', in `after` for '+'
};

using trace_t = std::vector<std::vector<std::ptrdiff_t>>;

// Whether the search of round `d` came to diagonal `k` down (an addition)
// rather than right (a removal), in the round's `v`.
bool came_down(const std::vector<std::ptrdiff_t> &v, std::ptrdiff_t offset,
               std::ptrdiff_t d, std::ptrdiff_t k) {
  return k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1]);
}

// Walks the rounds of the search back from (x, y) at the end to the start,
// appending the script, last line first.
void back_track(const trace_t &trace, std::ptrdiff_t offset, std::ptrdiff_t x,
                std::ptrdiff_t y, std::size_t a0, std::size_t b0,
                std::vector<edit> *reversed) {
  auto at = [](std::size_t base, std::ptrdiff_t i) {
    return base + static_cast<std::size_t>(i);
  };
  for (auto d = static_cast<std::ptrdiff_t>(trace.size()) - 1; d > 0; --d) {
    const std::vector<std::ptrdiff_t> &v = trace[static_cast<std::size_t>(d)];
    const bool down = came_down(v, offset, d, x - y);
    const std::ptrdiff_t prev_k = down ? x - y + 1 : x - y - 1;
    const std::ptrdiff_t prev_x = v[offset + prev_k];
    const std::ptrdiff_t prev_y = prev_x - prev_k;
    for (; x > prev_x + (down ? 0 : 1) && y > prev_y + (down ? 1 : 0); --x, --y)
      reversed->push_back({' ', at(a0, x - 1)});
    if (down)
      reversed->push_back({'+', at(b0, --y)});
    else
      reversed->push_back({'-', at(a0, --x)});
  }
  for (; x > 0; --x)
    reversed->push_back({' ', at(a0, x - 1)});
}

// The shortest edit from a[a0, a0 + n) to b[b0, b0 + m) (Myers' greedy
// search), or false when it needs more than `max_edit` changes.
bool shortest_edit(const std::vector<std::string_view> &a, std::size_t a0,
                   std::size_t n, const std::vector<std::string_view> &b,
                   std::size_t b0, std::size_t m, std::vector<edit> *script) {
  const auto limit = static_cast<std::ptrdiff_t>(std::min(n + m, max_edit));
  const std::ptrdiff_t offset = limit + 1;
  std::vector<std::ptrdiff_t> v(2 * static_cast<std::size_t>(offset) + 1, 0);
  trace_t trace;
  const auto N = static_cast<std::ptrdiff_t>(n);
  const auto M = static_cast<std::ptrdiff_t>(m);
  for (std::ptrdiff_t d = 0; d <= limit; ++d) {
    trace.push_back(v);
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      std::ptrdiff_t x = came_down(v, offset, d, k) ? v[offset + k + 1]
                                                    : v[offset + k - 1] + 1;
      std::ptrdiff_t y = x - k;
      while (x < N && y < M &&
             a[a0 + static_cast<std::size_t>(x)] ==
                 b[b0 + static_cast<std::size_t>(y)]) {
        ++x;
        ++y;
      }
      v[offset + k] = x;
      if (x < N || y < M)
        continue;
      std::vector<edit> reversed;
      back_track(trace, offset, x, y, a0, b0, &reversed);
      script->insert(script->end(), reversed.rbegin(), reversed.rend());
      return true;
    }
  }
  return false;
}

// The whole script: common lines at both ends taken first, which is most
// of a document an upgrade changes in a few places.
std::vector<edit> edit_script(const std::vector<std::string_view> &a,
                              const std::vector<std::string_view> &b) {
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head])
    ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    ++tail;
  std::vector<edit> script;
  for (std::size_t i = 0; i < head; ++i)
    script.push_back({' ', i});
  const std::size_t n = a.size() - head - tail, m = b.size() - head - tail;
  if (!shortest_edit(a, head, n, b, head, m, &script)) {
    for (std::size_t i = 0; i < n; ++i)
      script.push_back({'-', head + i});
    for (std::size_t j = 0; j < m; ++j)
      script.push_back({'+', head + j});
  }
  for (std::size_t i = a.size() - tail; i < a.size(); ++i)
    script.push_back({' ', i});
  return script;
}

void append_line(std::string *out, char kind, std::string_view line) {
  out->push_back(kind);
  const bool newline = !line.empty() && line.back() == '\n';
  if (newline)
    line.remove_suffix(1);
  if (!kb_append_escaped(out, line))
    throw std::bad_alloc();
  out->append(newline ? "\n" : "\n\\ No newline at end of file\n");
}

// "@@ -l,s +l,s @@" as diff writes it: a count of 1 is left out, and an
// empty range starts at the line before it.
void append_range(std::string *out, char sign, std::size_t first,
                  std::size_t count) {
  char text[48];
  const std::size_t start = count == 0 ? first : first + 1;
  if (count == 1)
    std::snprintf(text, sizeof text, "%c%zu", sign, start);
  else
    std::snprintf(text, sizeof text, "%c%zu,%zu", sign, start, count);
  out->append(text);
}

// The hunk of script[from, to): its header, then its lines.
void append_hunk(std::string *out, const std::vector<edit> &script,
                 std::size_t from, std::size_t to,
                 const std::vector<std::string_view> &a,
                 const std::vector<std::string_view> &b) {
  std::size_t a_first = 0, b_first = 0, a_count = 0, b_count = 0;
  // Where the hunk starts in each text: the lines before it in the script.
  for (std::size_t i = 0; i < from; ++i) {
    a_first += script[i].kind != '+';
    b_first += script[i].kind != '-';
  }
  for (std::size_t i = from; i < to; ++i) {
    a_count += script[i].kind != '+';
    b_count += script[i].kind != '-';
  }
  out->append("@@ ");
  append_range(out, '-', a_first, a_count);
  out->push_back(' ');
  append_range(out, '+', b_first, b_count);
  out->append(" @@\n");
  for (std::size_t i = from; i < to; ++i) {
    const edit &e = script[i];
    append_line(out, e.kind, e.kind == '+' ? b[e.line] : a[e.line]);
  }
}

} // namespace

void append_unified_diff(std::string *out, std::string_view path,
                         std::string_view before, std::string_view after) {
  if (before == after)
    return;
  const std::vector<std::string_view> a = split_lines(before);
  const std::vector<std::string_view> b = split_lines(after);
  const std::vector<edit> script = edit_script(a, b);
  out->append("--- ");
  if (!kb_append_escaped(out, path))
    throw std::bad_alloc();
  out->append("\n+++ ");
  if (!kb_append_escaped(out, path))
    throw std::bad_alloc();
  out->push_back('\n');
  // Hunks: each change with its context, neighbours that share context
  // merged.
  std::size_t i = 0;
  while (i < script.size()) {
    while (i < script.size() && script[i].kind == ' ')
      ++i;
    if (i == script.size())
      break;
    const std::size_t from = i >= context ? i - context : 0;
    std::size_t end = i; // one past the last change of the hunk
    for (std::size_t j = i; j < script.size(); ++j) {
      if (script[j].kind != ' ')
        end = j + 1;
      else if (j - end >= 2 * context)
        break;
    }
    const std::size_t to = std::min(script.size(), end + context);
    append_hunk(out, script, from, to, a, b);
    i = to;
  }
}

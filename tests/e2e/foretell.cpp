// Holds a dry run against the run it foretells, at the real paths, inside
// the sandbox of scripts/sandbox-run.sh:
//
//   e2e_foretell [--root-uid UID] [--copy NAME]... -- TOOL ARG...
//
// Over the tree in /etc as it is, it runs TOOL --dry-run ARG..., which must
// leave every byte, mode, owner and inode of /etc/sonorel, /etc/sonorel.old
// and the kept set /etc/sonorel.earlier as it was; TOOL --diff ARG..., whose
// lines but the diffs must be the dry run's and whose diffs, applied to the
// documents, must give what the real run then stores; then TOOL ARG... Its "<6>
// Would store" lines must name exactly the documents whose bytes, mode or owner
// the real run changed, its "<6> Would move" line the move aside, its other
// lines be the real run's trail (but its "<5> Moved" line), and its exit status
// be 2 exactly when the real run succeeded and changed something, 0 when it
// succeeded and changed nothing, 1 when it failed. The real run's kept set
// must hold what it held before and, of each document the run changed that
// was there before and that the set did not hold yet, that document as it
// was (bytes, mode, owner; a link as the link), and nothing else but its
// record "upgrade"; root's, no access for others.
//
// With --root-uid, first a copy of the tree (sonorel, sonorel.old,
// sonorel.earlier and each
// NAME of /etc) is made under a fresh folder DIR, whose etc/passwd gives
// the account the id UID, and TOOL --root DIR ARG... runs over it: it must
// leave /etc as it was, end as the real run at / does (its lines with DIR
// taken out, its exit status), and leave the same documents, owned by UID
// where the real run's are owned by the account (the kept set's as they
// were in the copy).
//
// Prints what differs; exits 0 when all holds, 1 otherwise.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/kb/listing.hpp"
#include "util/kb/text.hpp"

namespace {

int failures = 0;

void complain(const std::string &what) {
  std::printf("FAIL: %s\n", what.c_str());
  ++failures;
}

struct state {
  char type; // f file, d folder, l link, o other
  ino_t inode;
  mode_t mode;
  uid_t uid;
  gid_t gid;
  off_t size;
  std::string content; // a file's bytes (up to a bound), a link's target

  bool same_content(const state &other) const {
    return type == other.type && mode == other.mode && size == other.size &&
           content == other.content;
  }
};

using snapshot = std::map<std::string, state>;

const off_t content_bound = off_t{64} << 20;

std::string read_all(const std::string &path, off_t size) {
  if (size > content_bound)
    return "(large)";
  std::string text;
  // Blocking: a lease on the file is waited for, as the tool waits.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "(unreadable)";
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  (void)close(fd);
  return text;
}

// Everything at and below `base`/`name`, keyed by the path below `base`.
void take(const std::string &base, const std::string &name, snapshot *into) {
  const std::string path = base + "/" + name;
  struct stat status;
  if (lstat(path.c_str(), &status) != 0)
    return;
  state s{'o',
          status.st_ino,
          status.st_mode & 07777,
          status.st_uid,
          status.st_gid,
          status.st_size,
          {}};
  if (S_ISREG(status.st_mode)) {
    s.type = 'f';
    s.content = read_all(path, status.st_size);
  } else if (S_ISLNK(status.st_mode)) {
    s.type = 'l';
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    s.content.assign(target, length > 0 ? static_cast<std::size_t>(length) : 0);
  } else if (S_ISDIR(status.st_mode)) {
    s.type = 'd';
    s.size = 0;
  }
  (*into)[name] = s;
  if (s.type != 'd')
    return;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr)
    return;
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 &&
        std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  (void)closedir(dir);
  for (const std::string &child : names)
    take(base, name + "/" + child, into);
}

snapshot take_tree(const std::string &etc) {
  snapshot s;
  take(etc, "sonorel", &s);
  take(etc, "sonorel.old", &s);
  take(etc, "sonorel.earlier", &s);
  return s;
}

// Names the difference between two snapshots, or "" when they are equal in
// everything (inodes too).
std::string compare_exactly(const snapshot &a, const snapshot &b) {
  for (const auto &[path, s] : a) {
    const auto found = b.find(path);
    if (found == b.end())
      return path + " is gone";
    const state &t = found->second;
    if (!s.same_content(t) || s.inode != t.inode || s.uid != t.uid ||
        s.gid != t.gid)
      return path + " changed";
  }
  for (const auto &[path, s] : b)
    if (a.find(path) == a.end())
      return path + " appeared";
  return "";
}

struct outcome {
  int status;
  std::string out;
};

outcome run(const std::vector<std::string> &command) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) {
    complain("pipe failed");
    return {-1, ""};
  }
  const pid_t child = fork();
  if (child == 0) {
    (void)dup2(pipe_fds[1], 1);
    (void)close(pipe_fds[0]);
    (void)close(pipe_fds[1]);
    std::vector<char *> argv;
    for (const std::string &word : command)
      argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  (void)close(pipe_fds[1]);
  std::string out;
  char buffer[65536];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(got));
  (void)close(pipe_fds[0]);
  int status = 0;
  (void)waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          out};
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

std::string without(const std::string &text, const std::string &prefix) {
  std::string kept;
  for (const std::string &line : lines_of(text))
    if (line.rfind(prefix, 0) != 0)
      kept += line + "\n";
  return kept;
}

std::string replace_all(std::string text, const std::string &from,
                        const std::string &to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos;
       at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// How the trail names the document at `path` below /etc.
std::string message_path(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  std::string text = "/etc/" + path.substr(0, slash) + "/";
  if (!kb_append_escaped(&text, path.substr(slash + 1)))
    std::abort();
  return text;
}

// Applies the unified diff `diff` to `before`; false when a hunk does not
// fit.
bool apply(const std::string &before, const std::string &diff,
           std::string *after) {
  std::vector<std::string> a;
  for (std::size_t at = 0; at < before.size();) {
    const std::size_t end = before.find('\n', at);
    const std::size_t next = end == std::string::npos ? before.size() : end + 1;
    a.push_back(before.substr(at, next - at));
    at = next;
  }
  std::vector<std::string> d = lines_of(diff);
  std::string out;
  std::size_t taken = 0; // lines of `a` used
  std::size_t i = 2;     // past the two headers
  while (i < d.size()) {
    unsigned long a_start = 0, a_count = 1;
    const int read =
        std::sscanf(d[i].c_str(), "@@ -%lu,%lu", &a_start, &a_count);
    if (read < 1)
      return false;
    // An empty range names the line before it.
    const std::size_t start = a_count == 0 ? a_start : a_start - 1;
    for (; taken < start && taken < a.size(); ++taken)
      out += a[taken];
    for (++i; i < d.size() && d[i].rfind("@@", 0) != 0; ++i) {
      const char kind = d[i][0];
      std::string text = d[i].substr(1) + "\n";
      if (i + 1 < d.size() && d[i + 1].rfind("\\ No newline", 0) == 0) {
        text.pop_back();
        ++i;
      }
      if (kind == ' ' || kind == '-') {
        if (taken >= a.size() || a[taken] != text)
          return false;
        ++taken;
      }
      if (kind == ' ' || kind == '+')
        out += text;
    }
  }
  for (; taken < a.size(); ++taken)
    out += a[taken];
  *after = out;
  return true;
}

// The diff printed after each "<6> Would store PATH" line, by PATH.
std::map<std::string, std::string> diffs_of(const std::string &text) {
  std::map<std::string, std::string> diffs;
  std::string *current = nullptr;
  for (const std::string &line : lines_of(text)) {
    if (line.rfind("<6> Would store ", 0) == 0)
      current = &diffs[line.substr(16)];
    else if (line.rfind("<", 0) == 0)
      current = nullptr;
    else if (current != nullptr)
      *current += line + "\n";
  }
  return diffs;
}

bool is_document(const state *s) { return s != nullptr && s->type == 'f'; }

const std::string kept_prefix = "sonorel.earlier/";

bool is_kept(const std::string &path) {
  return path.rfind(kept_prefix, 0) == 0 || path == "sonorel.earlier";
}

// The documents whose bytes, mode or owner differ between `before` and
// `after` (a moved-aside tree compared with where it went), by message path.
std::set<std::string> changed(const snapshot &before, const snapshot &after,
                              bool moved) {
  std::set<std::string> paths;
  auto look = [](const snapshot &s, const std::string &path) -> const state * {
    const auto found = s.find(path);
    return found == s.end() ? nullptr : &found->second;
  };
  std::set<std::string> names;
  for (const auto &entry : before)
    names.insert(entry.first);
  for (const auto &entry : after)
    names.insert(entry.first);
  for (const std::string &path : names) {
    if (path.rfind("sonorel/", 0) != 0)
      continue;
    const state *was = look(before, path);
    const state *now =
        look(after, moved ? "sonorel.old/" + path.substr(8) : path);
    // A leftover of a cut run is swept, not stored.
    const std::string name = path.substr(path.rfind('/') + 1);
    if ((!is_document(was) && !is_document(now)) ||
        kb_is_temp_name(name.c_str()))
      continue;
    if (was == nullptr || now == nullptr || !was->same_content(*now) ||
        was->uid != now->uid || was->gid != now->gid)
      paths.insert(message_path(path));
  }
  return paths;
}

std::set<std::string> would_store(const std::string &out) {
  std::set<std::string> paths;
  for (const std::string &line : lines_of(out)) {
    if (line.rfind("<6> Would store ", 0) == 0 &&
        !paths.insert(line.substr(16)).second)
      complain("the dry run names " + line.substr(16) + " twice");
  }
  return paths;
}

std::string joined(const std::set<std::string> &paths) {
  std::string text;
  for (const std::string &path : paths)
    text += " " + path;
  return text.empty() ? " (none)" : text;
}

std::vector<std::string> with_option(const std::vector<std::string> &command,
                                     const std::vector<std::string> &options) {
  std::vector<std::string> result{command[0]};
  result.insert(result.end(), options.begin(), options.end());
  result.insert(result.end(), command.begin() + 1, command.end());
  return result;
}

void check_diffs(const std::string &diff_out, const std::string &dry_out,
                 const snapshot &before, const snapshot &after, bool moved) {
  // The lines but the diffs: each diff runs from its "<6> Would store"
  // line to the next line of the trail.
  std::string kept;
  bool in_diff = false;
  for (const std::string &line : lines_of(diff_out)) {
    if (line.rfind("<", 0) == 0)
      in_diff = line.rfind("<6> Would store ", 0) == 0;
    else if (in_diff)
      continue;
    kept += line + "\n";
  }
  if (kept != dry_out)
    complain("--diff prints other lines than --dry-run:\n" + kept);
  if (moved)
    return;
  for (const auto &[path, diff] : diffs_of(diff_out)) {
    std::string relative;
    for (const auto &entry : after)
      if (message_path(entry.first) == path)
        relative = entry.first;
    const auto now = after.find(relative);
    if (relative.empty() || now == after.end() || now->second.type != 'f')
      continue; // a name the trail escapes: not a path to apply to
    const auto was = before.find(relative);
    const std::string old_text = was != before.end() && was->second.type == 'f'
                                     ? was->second.content
                                     : "";
    std::string applied;
    if (diff.empty() ? old_text != now->second.content
                     : !apply(old_text, diff, &applied) ||
                           applied != now->second.content)
      complain("the diff of " + path + " does not give what was stored:\n" +
               diff);
  }
}

struct root_run {
  std::string dir;
  outcome result;
  uid_t uid = 0;
};

root_run run_under_root(const std::vector<std::string> &command,
                        const std::vector<std::string> &copies, uid_t uid) {
  root_run r;
  char dir[] = "/tmp/foretell-root.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    complain("mkdtemp failed");
    return r;
  }
  r.dir = dir;
  r.uid = uid;
  std::string copy = "mkdir -p '" + r.dir + "/etc' && cd /etc && cp -a";
  std::set<std::string> names(copies.begin(), copies.end());
  names.insert("sonorel");
  names.insert("sonorel.old");
  names.insert("sonorel.earlier");
  bool any = false;
  for (const std::string &name : names) {
    struct stat status;
    if (lstat(("/etc/" + name).c_str(), &status) == 0) {
      copy += " '" + name + "'";
      any = true;
    }
  }
  copy += any ? " '" + r.dir + "/etc/'" : " /dev/null /dev/null";
  if (any && std::system(copy.c_str()) != 0)
    complain("copying the tree failed: " + copy);
  if (!any && std::system(("mkdir -p '" + r.dir + "/etc'").c_str()) != 0)
    complain("mkdir failed");
  FILE *passwd = std::fopen((r.dir + "/etc/passwd").c_str(), "w");
  FILE *group = std::fopen((r.dir + "/etc/group").c_str(), "w");
  if (passwd == nullptr || group == nullptr) {
    complain("cannot write the root's account files");
    return r;
  }
  std::fprintf(passwd,
               "root:x:0:0::/root:/bin/sh\nsonorel:x:%u:%u::/:/bin/false\n",
               uid, uid);
  std::fprintf(group, "root:x:0:\nsonorel:x:%u:\n", uid);
  (void)std::fclose(passwd);
  (void)std::fclose(group);
  r.result = run(with_option(command, {"--root", r.dir}));
  return r;
}

void check_root(const root_run &r, const outcome &real, const snapshot &before,
                const snapshot &after, uid_t account) {
  if (r.dir.empty())
    return;
  const std::string lines = replace_all(r.result.out, r.dir + "/", "/");
  if (lines != real.out)
    complain("--root printed\n" + r.result.out +
             "where the run at / printed\n" + real.out);
  if (r.result.status != real.status)
    complain("--root exit status " + std::to_string(r.result.status) +
             ", at / " + std::to_string(real.status));
  const snapshot under = take_tree(r.dir + "/etc");
  for (const auto &[path, s] : after) {
    const auto found = under.find(path);
    if (found == under.end()) {
      complain("--root left no " + path);
      continue;
    }
    const state &t = found->second;
    if (!s.same_content(t))
      complain("--root left " + path + " other than the run at /");
    // Written by the run: a new file, in the account's name; what the set
    // keeps is the copy's own.
    const auto was = before.find(path);
    const bool written = s.type == 'f' && s.uid == account && !is_kept(path) &&
                         (was == before.end() || was->second.inode != s.inode);
    if (!written && (t.uid != s.uid || t.gid != s.gid))
      complain("--root: " + path + " has another owner than at /");
    if (written && (t.uid != r.uid || t.gid != r.uid))
      complain("--root: " + path + " is owned by " + std::to_string(t.uid) +
               ", not by the root's account " + std::to_string(r.uid));
  }
  for (const auto &entry : under)
    if (after.find(entry.first) == after.end())
      complain("--root left " + entry.first + ", the run at / did not");
  if (std::system(("rm -rf '" + r.dir + "'").c_str()) != 0)
    complain("could not remove " + r.dir);
}

// The kept set after the real run: what it held before, and each document
// the run changed (`stored`, by message path) that was there before, as it
// was; its record; its folders root's 0700.
void check_kept(const snapshot &before, const snapshot &after,
                const std::set<std::string> &stored) {
  snapshot expected;
  for (const auto &[path, s] : before)
    if (is_kept(path))
      expected[path] = s;
  for (const auto &[path, s] : before) {
    if (path.rfind("sonorel/", 0) != 0 || s.type == 'd' ||
        stored.count(message_path(path)) == 0)
      continue;
    const std::string kept = kept_prefix + path.substr(8);
    if (expected.count(kept) == 0)
      expected[kept] = s;
  }
  const bool any = !expected.empty();
  for (const auto &[path, s] : after) {
    if (!is_kept(path))
      continue;
    if (path == "sonorel.earlier" || s.type == 'd') {
      if (s.type != 'd' || s.mode != 0700 || s.uid != 0)
        complain("the kept set's folder " + path + " is not root's 0700");
      continue;
    }
    if (path == kept_prefix + "upgrade") {
      if (s.type != 'f' || s.mode != 0600 || s.uid != 0)
        complain("the kept set's record is not root's 0600");
      continue;
    }
    const auto found = expected.find(path);
    if (found == expected.end()) {
      complain("the kept set holds " + path +
               ", which the run did not replace");
      continue;
    }
    const state &was = found->second;
    if (!was.same_content(s) || was.uid != s.uid || was.gid != s.gid)
      complain("the kept set's " + path + " is not the document as it was");
  }
  for (const auto &[path, s] : expected)
    if (s.type != 'd' && path != kept_prefix + "upgrade" &&
        after.count(path) == 0)
      complain("the kept set lacks " + path);
  if (any != (after.count("sonorel.earlier") > 0))
    complain(any ? "the run kept no set" : "the run kept a set of nothing");
}

bool asks_for_dry_run(const std::vector<std::string> &command) {
  for (std::size_t i = 1; i < command.size(); ++i) {
    const std::string &arg = command[i];
    if (arg == "--")
      return false;
    if (arg == "--dry-run" || arg == "--diff" || arg == "-n" ||
        arg.rfind("--root", 0) == 0)
      return true;
  }
  return false;
}

} // namespace

int main(int argc, char **argv) {
  long root_uid = -1;
  std::vector<std::string> copies;
  int at = 1;
  for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
    if (std::strcmp(argv[at], "--root-uid") == 0 && at + 1 < argc)
      root_uid = std::strtol(argv[++at], nullptr, 10);
    else if (std::strcmp(argv[at], "--copy") == 0 && at + 1 < argc)
      copies.emplace_back(argv[++at]);
  }
  const std::vector<std::string> command(argv + at + 1, argv + argc);
  if (command.empty()) {
    std::puts(
        "usage: e2e_foretell [--root-uid UID] [--copy NAME]... -- TOOL ARG...");
    return 2;
  }
  if (asks_for_dry_run(command)) {
    std::puts("skipped: the case itself asks for a dry run or a root");
    return 0;
  }
  const passwd *account = getpwnam("sonorel");
  const uid_t account_uid = account != nullptr ? account->pw_uid : 0;

  const snapshot before = take_tree("/etc");
  root_run under;
  if (root_uid >= 0) {
    under = run_under_root(command, copies, static_cast<uid_t>(root_uid));
    const std::string moved = compare_exactly(before, take_tree("/etc"));
    if (!moved.empty())
      complain("--root changed the tree at /: " + moved);
  }
  const outcome dry = run(with_option(command, {"--dry-run"}));
  std::string touched = compare_exactly(before, take_tree("/etc"));
  if (!touched.empty())
    complain("the dry run changed the tree: " + touched);
  const outcome diff = run(with_option(command, {"--diff"}));
  touched = compare_exactly(before, take_tree("/etc"));
  if (!touched.empty())
    complain("the dry run with --diff changed the tree: " + touched);
  if (diff.status != dry.status)
    complain("--diff exit status " + std::to_string(diff.status) +
             ", --dry-run " + std::to_string(dry.status));

  const outcome real = run(command);
  const snapshot after = take_tree("/etc");

  const bool moved = real.out.find("<5> Moved ") != std::string::npos;
  const bool would_move = dry.out.find("<6> Would move ") != std::string::npos;
  if (moved != would_move)
    complain(moved ? "the run moved the tree aside, the dry run did not say so"
                   : "the dry run would move the tree aside, the run did not");
  const std::set<std::string> stored = changed(before, after, moved);
  const std::set<std::string> foretold = would_store(dry.out);
  if (stored != foretold)
    complain("the run changed" + joined(stored) + "; the dry run names" +
             joined(foretold));
  const std::string trail = without(real.out, "<5> Moved ");
  const std::string dry_trail = without(dry.out, "<6> Would ");
  if (trail != dry_trail)
    complain("the run's trail is\n" + trail + "the dry run's\n" + dry_trail);
  const bool changes = !stored.empty() || moved;
  const int expected = real.status != 0 ? real.status : changes ? 2 : 0;
  if (dry.status != expected)
    complain("the dry run's exit status is " + std::to_string(dry.status) +
             ", expected " + std::to_string(expected) + " (the run's " +
             std::to_string(real.status) + ", " +
             (changes ? "changed" : "unchanged") + ")");
  check_diffs(diff.out, dry.out, before, after, moved);
  check_kept(before, after, stored);
  if (root_uid >= 0)
    check_root(under, real, before, after, account_uid);

  std::printf("%s: run %d, dry run %d, %zu documents changed%s\n",
              failures == 0 ? "ok" : "FAILED", real.status, dry.status,
              stored.size(), moved ? ", moved aside" : "");
  return failures == 0 ? 0 : 1;
}

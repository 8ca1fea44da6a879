// The least any upgrade of a configuration tree has to do: load every
// document once, and dump and store the documents that the upgrade
// rewrites, each once, in the same stored form, mode and owner. Nothing is
// changed in memory, so the difference to the real tool is what the tool
// does beyond reading, writing and syncing.
//
//   bench_floor [--per-document | --no-sync | --keep] FOLDER WRITTEN
//
// FOLDER is the configuration folder (conf.json, netsend/, netrecv/);
// WRITTEN names the documents to store, one path relative to FOLDER a line.
// By default the stores are one group commit: every temporary is written,
// then one syncfs makes them durable, then the renames follow folder by
// folder (streams first, the receive document last), each folder fsynced
// once after its renames, so that a folder's renames are durable before
// the next folder's begin. --per-document stores each document on its own
// (temporary, fsync, rename, fsync of the folder); --no-sync does the same
// without either fsync, to show what durability costs.
//
// --keep is the group commit with the tool's keeping and its durable step:
// every document replaced is first linked, by name, into a set made in the
// same commit beside FOLDER (FOLDER.earlier, with a record and a folder per
// stream folder, as the tool's), and each temporary's write-back is checked
// (sync_file_range) on its own descriptor before it is closed, as the
// tool's durable step for that file system does (durable.hpp): where that
// step takes a syncfs, the syncfs (which then covers the links too) comes
// before the checks; where it does not, every writeback is started before
// any check waits, and no syncfs is made.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include "util/kb/owned.hpp"
#include "util/store/durable.hpp"
#include "util/store/kept/kept_format.hpp"

namespace {

enum class mode { group, per_document, no_sync, keep };

struct temporary {
  int folder;
  std::string temp, name;
  int fd = -1;   // --keep: open until its check
  int part = -1; // --keep: the set's folder its document is linked into
};

struct options {
  std::string root;
  std::set<std::string> wanted;
  mode how = mode::group;
  uid_t uid = 0;
  gid_t gid = 0;
  // Group commit: temporaries written, in rename order per folder.
  std::vector<std::vector<temporary>> pending;
  // --keep: the set's folder and its part per stream folder (by index),
  // made when the first temporary is written; the durable step.
  int set = -1;
  std::vector<int> parts;
  durable_step step = durable_step::sync_file_system;
};

bool fail(const std::string &what) {
  std::fprintf(stderr, "bench_floor: %s: %s\n", what.c_str(),
               std::strerror(errno));
  return false;
}

bool write_all(int fd, const char *data, std::size_t length) {
  while (length > 0) {
    ssize_t done = write(fd, data, length);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return false;
    data += done;
    length -= static_cast<std::size_t>(done);
  }
  return true;
}

// Whole, through one descriptor, then parsed from memory.
bool load(int folder, const std::string &name, JsonPtr *document) {
  int fd = openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return fail(name);
  struct stat status;
  std::string text;
  if (fstat(fd, &status) == 0)
    text.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[65536];
  ssize_t done;
  while ((done = read(fd, buffer, sizeof buffer)) != 0) {
    if (done < 0 && errno == EINTR)
      continue;
    if (done < 0) {
      (void)close(fd);
      return fail(name);
    }
    text.append(buffer, static_cast<std::size_t>(done));
  }
  (void)close(fd);
  json_error_t error;
  document->reset(json_loadb(text.data(), text.size(), 0, &error));
  if (!*document)
    std::fprintf(stderr, "bench_floor: %s: %s\n", name.c_str(), error.text);
  return *document != nullptr;
}

// Writes the temporary next to NAME; it holds the new content, mode and
// owner when this returns true. With --keep it stays open in `*open`.
bool write_temporary(const options &run, int folder, const std::string &temp,
                     const char *text, int *open) {
  int fd = openat(folder, temp.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(temp);
  bool ok = write_all(fd, text, std::strlen(text)) &&
            fchown(fd, run.uid, run.gid) == 0 && fchmod(fd, 0640) == 0 &&
            (run.how != mode::per_document || fsync(fd) == 0);
  if (ok && run.how == mode::keep) {
    *open = fd;
    return true;
  }
  ok = close(fd) == 0 && ok;
  if (!ok) {
    (void)unlinkat(folder, temp.c_str(), 0);
    return fail(temp);
  }
  return true;
}

// The write-back of one temporary, to storage, its errors collected.
bool check(int fd) {
  return sync_file_range(fd, 0, 0,
                         SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                             SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

// The set beside the folder, as the tool makes it: the folder, its record
// (written back), and a folder per stream folder.
bool make_set(options &run, int parent, const std::string &name) {
  const std::string set = kept_format::set_name(name);
  if (mkdirat(parent, set.c_str(), 0700) != 0)
    return fail(set);
  run.set = openat(parent, set.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (run.set < 0)
    return fail(set);
  struct stat status;
  if (fstat(run.set, &status) != 0)
    return fail(set);
  run.step = durable_step_of(run.set, status.st_dev);
  static const char record[] = "{\n  \"Release\": \"floor\"\n}";
  int fd = openat(run.set, kept_format::record_name,
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write_all(fd, record, sizeof record - 1) && check(fd);
  ok = (fd < 0 || close(fd) == 0) && ok;
  if (!ok)
    return fail(kept_format::record_name);
  for (const char *tag : {"netsend", "netrecv"}) {
    if (mkdirat(run.set, tag, 0700) != 0)
      return fail(tag);
    run.parts.push_back(
        openat(run.set, tag, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (run.parts.back() < 0)
      return fail(tag);
  }
  return true;
}

bool store(options &run, int folder, std::size_t index, const std::string &name,
           const json_t *document) {
  CharPtr text(json_dumps(document, JSON_INDENT(2) | JSON_REAL_PRECISION(4)));
  if (!text) {
    std::fprintf(stderr, "bench_floor: cannot dump %s\n", name.c_str());
    return false;
  }
  std::string temp = "." + name + ".floor";
  int open = -1;
  if (!write_temporary(run, folder, temp, text.get(), &open))
    return false;
  if (run.how == mode::group || run.how == mode::keep) {
    // The stream folders' documents are kept in their part; conf.json and
    // the receive document in the set's folder and the receive part.
    const int part = run.how != mode::keep ? -1
                     : index == 1          ? run.set
                                           : run.parts[index == 0 ? 0 : 1];
    run.pending[index].push_back({folder, temp, name, open, part});
    return true;
  }
  if (renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    (void)unlinkat(folder, temp.c_str(), 0);
    return fail(name);
  }
  return run.how != mode::per_document || fsync(folder) == 0 || fail(name);
}

bool visit(options &run, int folder, std::size_t index,
           const std::string &relative, const std::string &name) {
  JsonPtr document;
  return load(folder, name, &document) &&
         (run.wanted.count(relative) == 0 ||
          store(run, folder, index, name, document.get()));
}

bool visit_folder(options &run, int folder, std::size_t index,
                  const std::string &sub) {
  int listing = dup(folder);
  DIR *dir = listing < 0 ? nullptr : fdopendir(listing);
  if (dir == nullptr)
    return fail(sub);
  std::set<std::string> names;
  while (const dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
      names.insert(name);
  }
  (void)closedir(dir);
  for (const std::string &name : names)
    if (!visit(run, folder, index, sub + "/" + name, name))
      return false;
  return true;
}

bool read_wanted(const char *path, options *run) {
  std::ifstream list(path);
  if (!list)
    return fail(path);
  for (std::string relative; list >> relative;)
    run->wanted.insert(relative);
  return true;
}

bool look_up_owner(options *run) {
  const passwd *user = getpwnam("sonorel");
  if (user == nullptr) {
    std::fputs("bench_floor: no account \"sonorel\"\n", stderr);
    return false;
  }
  run->uid = user->pw_uid;
  run->gid = user->pw_gid;
  return true;
}

void drop_pending(options &run) {
  for (std::vector<temporary> &folder : run.pending)
    for (temporary &file : folder) {
      if (file.fd >= 0)
        (void)close(file.fd);
      file.fd = -1;
      (void)unlinkat(file.folder, file.temp.c_str(), 0);
    }
}

// --keep, before the durability: each document replaced, linked by name.
bool keep(options &run) {
  for (const std::vector<temporary> &folder : run.pending)
    for (const temporary &file : folder)
      if (linkat(file.folder, file.name.c_str(), file.part, file.name.c_str(),
                 0) != 0)
        return fail(file.name);
  return true;
}

// --keep: every temporary checked and closed, as the durable step does.
bool check_all(options &run) {
  if (run.step != durable_step::sync_file_system)
    for (const std::vector<temporary> &folder : run.pending)
      for (const temporary &file : folder)
        if (sync_file_range(file.fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
          return fail(file.temp);
  for (std::vector<temporary> &folder : run.pending)
    for (temporary &file : folder) {
      const bool ok = check(file.fd);
      if (close(file.fd) != 0 || !ok)
        return fail(file.temp);
      file.fd = -1;
    }
  return true;
}

// Data and inodes of every temporary are durable before the first rename.
bool commit(options &run, int root) {
  if (run.how == mode::keep &&
      (!keep(run) ||
       (run.step == durable_step::sync_file_system && syncfs(root) != 0) ||
       !check_all(run))) {
    drop_pending(run);
    return false;
  }
  if (run.how == mode::group && syncfs(root) != 0) {
    drop_pending(run);
    return fail("syncfs");
  }
  for (std::vector<temporary> &folder : run.pending) {
    for (const temporary &file : folder)
      if (renameat(file.folder, file.temp.c_str(), file.folder,
                   file.name.c_str()) != 0) {
        drop_pending(run);
        return fail(file.name);
      }
    if (!folder.empty() && fsync(folder.front().folder) != 0)
      return fail("fsync of a folder");
    folder.clear();
  }
  return true;
}

int open_folder(int at, const char *name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The set beside `run.root`: its parent folder and its name there.
bool make_set_beside(options &run) {
  std::string path = run.root;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  const std::size_t slash = path.rfind('/');
  const std::string parent =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int at = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0)
    return fail(parent);
  const bool ok = make_set(run, at, path.substr(slash + 1));
  (void)close(at);
  return ok;
}

// Every temporary stays open until its check.
bool room_for_temporaries() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return fail("getrlimit");
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 || fail("setrlimit");
}

bool upgrade(options &run) {
  // Opened before any write: syncfs reports errors seen since.
  int root = open(run.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0)
    return fail(run.root);
  if (run.how == mode::keep &&
      (!room_for_temporaries() || !make_set_beside(run)))
    return false;
  int send = open_folder(root, "netsend"),
      receive = open_folder(root, "netrecv");
  if (send < 0 || receive < 0)
    return fail("netsend or netrecv");
  // Rename order: streams, conf.json, then what refers to the streams.
  run.pending.resize(3);
  bool ok = visit(run, root, 1, "conf.json", "conf.json") &&
            visit_folder(run, send, 0, "netsend") &&
            visit_folder(run, receive, 2, "netrecv");
  if (!ok)
    drop_pending(run);
  else if (run.how == mode::group || run.how == mode::keep)
    ok = commit(run, root);
  (void)close(send);
  (void)close(receive);
  for (int part : run.parts)
    (void)close(part);
  if (run.set >= 0)
    (void)close(run.set);
  (void)close(root);
  return ok;
}

} // namespace

int main(int argc, char **argv) {
  options run;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (std::strcmp(argv[arg], "--per-document") == 0)
      run.how = mode::per_document;
    else if (std::strcmp(argv[arg], "--no-sync") == 0)
      run.how = mode::no_sync;
    else if (std::strcmp(argv[arg], "--keep") == 0)
      run.how = mode::keep;
    else
      break;
  }
  if (argc - arg != 2) {
    std::fputs("usage: bench_floor [--per-document | --no-sync | --keep] "
               "FOLDER WRITTEN\n",
               stderr);
    return 2;
  }
  run.root = argv[arg];
  if (!read_wanted(argv[arg + 1], &run) || !look_up_owner(&run))
    return 1;
  return upgrade(run) ? 0 : 1;
}

// The least any upgrade of a configuration tree has to do: load every
// document once, and dump and store the documents that the upgrade
// rewrites, each once, in the same stored form, mode and owner. Nothing is
// changed in memory, so the difference to the real tool is what the tool
// does beyond reading, writing and syncing.
//
//   bench_floor [--per-document | --no-sync] FOLDER WRITTEN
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
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include "util/kb/owned.hpp"

namespace {

enum class mode { group, per_document, no_sync };

struct temporary {
  int folder;
  std::string temp, name;
};

struct options {
  std::string root;
  std::set<std::string> wanted;
  mode how = mode::group;
  uid_t uid = 0;
  gid_t gid = 0;
  // Group commit: temporaries written, in rename order per folder.
  std::vector<std::vector<temporary>> pending;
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
// owner when this returns true.
bool write_temporary(const options &run, int folder, const std::string &temp,
                     const char *text) {
  int fd = openat(folder, temp.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(temp);
  bool ok = write_all(fd, text, std::strlen(text)) &&
            fchown(fd, run.uid, run.gid) == 0 && fchmod(fd, 0640) == 0 &&
            (run.how != mode::per_document || fsync(fd) == 0);
  ok = close(fd) == 0 && ok;
  if (!ok) {
    (void)unlinkat(folder, temp.c_str(), 0);
    return fail(temp);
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
  if (!write_temporary(run, folder, temp, text.get()))
    return false;
  if (run.how == mode::group) {
    run.pending[index].push_back({folder, temp, name});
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

void drop_pending(const options &run) {
  for (const std::vector<temporary> &folder : run.pending)
    for (const temporary &file : folder)
      (void)unlinkat(file.folder, file.temp.c_str(), 0);
}

// Data and inodes of every temporary are durable before the first rename.
bool commit(options &run, int root) {
  if (syncfs(root) != 0) {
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

bool upgrade(options &run) {
  // Opened before any write: syncfs reports errors seen since.
  int root = open(run.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0)
    return fail(run.root);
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
  else if (run.how == mode::group)
    ok = commit(run, root);
  (void)close(send);
  (void)close(receive);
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
    else
      break;
  }
  if (argc - arg != 2) {
    std::fputs("usage: bench_floor [--per-document | --no-sync] FOLDER "
               "WRITTEN\n",
               stderr);
    return 2;
  }
  run.root = argv[arg];
  if (!read_wanted(argv[arg + 1], &run) || !look_up_owner(&run))
    return 1;
  return upgrade(run) ? 0 : 1;
}

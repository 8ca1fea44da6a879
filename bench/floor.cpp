// The least any upgrade of a configuration tree has to do: load every
// document once, and dump and durably store the documents that the upgrade
// rewrites, in the same stored form, mode and owner. Nothing is changed in
// memory, so the difference to the real tool is what the tool does beyond
// reading, writing and syncing.
//
//   bench_floor [--no-sync] [--steps] FOLDER STORES
//
// FOLDER is the configuration folder (conf.json, netsend/, netrecv/);
// STORES holds "STEP PATH" lines, PATH relative to FOLDER, naming the
// documents to store. --no-sync leaves out both fsyncs, to show what
// durability costs. --steps repeats the passes of the tool's steps, which
// share nothing but the disk (conf, netsend, netrecv, then the first
// netrecv document held while netsend is walked again), storing in each
// pass what that step stores: the cost of the tool's structure without its
// rules.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jansson.h>

#include "util/owned.hpp"

namespace {

using stores = std::set<std::string>;

struct options {
  std::string folder;
  std::map<std::string, stores> by_step;
  stores all;
  bool sync = true;
  bool steps = false;
  uid_t uid = 0;
  gid_t gid = 0;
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

bool sync_folder(const std::string &folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool synced = fsync(fd) == 0;
  (void)close(fd);
  return synced;
}

bool store(const options &run, const std::string &folder,
           const std::string &name, const char *text) {
  std::string path = folder + "/" + name;
  std::string temp = folder + "/." + name + ".floor";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(temp);
  bool ok = write_all(fd, text, std::strlen(text)) && fchmod(fd, 0640) == 0 &&
            fchown(fd, run.uid, run.gid) == 0 && (!run.sync || fsync(fd) == 0);
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    (void)unlink(temp.c_str());
    return fail(path);
  }
  return !run.sync || sync_folder(folder) || fail(folder);
}

// One document in memory at a time, as the tool holds them.
bool load(const std::string &path, JsonPtr *document) {
  json_error_t error;
  document->reset(json_load_file(path.c_str(), 0, &error));
  if (!*document)
    std::fprintf(stderr, "bench_floor: %s: %s\n", path.c_str(), error.text);
  return *document != nullptr;
}

bool dump_and_store(const options &run, const std::string &folder,
                    const std::string &name, const json_t *document) {
  CharPtr text(json_dumps(document, JSON_INDENT(2) | JSON_REAL_PRECISION(4)));
  if (!text) {
    std::fprintf(stderr, "bench_floor: cannot dump %s/%s\n", folder.c_str(),
                 name.c_str());
    return false;
  }
  return store(run, folder, name, text.get());
}

bool visit(const options &run, const stores &wanted, const std::string &folder,
           const std::string &relative, const std::string &name) {
  JsonPtr document;
  if (!load(folder + "/" + name, &document))
    return false;
  return wanted.count(relative) == 0 ||
         dump_and_store(run, folder, name, document.get());
}

bool visit_folder(const options &run, const stores &wanted, const char *sub) {
  std::string folder = run.folder + "/" + sub;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr)
    return errno == ENOENT || fail(folder);
  std::set<std::string> names;
  while (const dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
      names.insert(name);
  }
  (void)closedir(dir);
  for (const std::string &name : names)
    if (!visit(run, wanted, folder, std::string(sub) + "/" + name, name))
      return false;
  return true;
}

bool read_stores(const char *path, options *run) {
  std::ifstream list(path);
  if (!list)
    return fail(path);
  for (std::string step, relative; list >> step >> relative;) {
    run->by_step[step].insert(relative);
    run->all.insert(relative);
  }
  return true;
}

bool one_pass(const options &run) {
  return visit(run, run.all, run.folder, "conf.json", "conf.json") &&
         visit_folder(run, run.all, "netsend") &&
         visit_folder(run, run.all, "netrecv");
}

// The receive document stays loaded while the streams are walked again.
bool pairing_pass(const options &run) {
  const stores &wanted = run.by_step.at("localplay");
  std::string folder = run.folder + "/netrecv";
  JsonPtr receive;
  return load(folder + "/sources.json", &receive) &&
         visit_folder(run, wanted, "netsend") &&
         (wanted.count("netrecv/sources.json") == 0 ||
          dump_and_store(run, folder, "sources.json", receive.get()));
}

bool step_passes(options &run) {
  return visit(run, run.by_step["conf"], run.folder, "conf.json",
               "conf.json") &&
         visit_folder(run, run.by_step["netsend"], "netsend") &&
         visit_folder(run, run.by_step["netrecv"], "netrecv") &&
         pairing_pass(run);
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

} // namespace

int main(int argc, char **argv) {
  options run;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (std::strcmp(argv[arg], "--no-sync") == 0)
      run.sync = false;
    else if (std::strcmp(argv[arg], "--steps") == 0)
      run.steps = true;
    else
      break;
  }
  if (argc - arg != 2) {
    std::fputs("usage: bench_floor [--no-sync] [--steps] FOLDER STORES\n",
               stderr);
    return 2;
  }
  run.folder = argv[arg];
  if (!read_stores(argv[arg + 1], &run) || !look_up_owner(&run))
    return 1;
  run.by_step.try_emplace("localplay");
  return (run.steps ? step_passes(run) : one_pass(run)) ? 0 : 1;
}

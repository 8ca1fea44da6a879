// The kept set's writing side: the documents one release's upgrade
// replaced, as they were, so that the earlier release finds its
// configuration after a fallback. Its form (names, folders, the record) is
// in kept_format.hpp; reading it back and dropping it in kept_read.hpp.
//
// Each document is the earlier file itself, linked: its bytes, mode and
// owner as they were, for the price of a link. Where a link cannot be had
// (another file system, a file with a name elsewhere) it is a copy with the
// same bytes, mode and owner, flushed on its own. A symbolic link there (an
// administrator's) is kept as the link.
//
// What a link does not stop: the set holds the account's own inode, so a
// descriptor the account opened for writing before the upgrade can still
// write into the kept document afterwards (as it could write the
// configuration after a fallback anyway). The restore reads what the set
// holds then, bounded as a load is.
//
// Whose the set is: the set belongs to the release that made it. A run of
// that release adds only what the set lacks, whatever its prefixes; the
// record keeps the first run's prefixes as information. Only a run of
// another release that keeps something replaces the set, and only then: a
// run that keeps nothing leaves it as it is.
//
// In the commit, before the first rename, keep() is called for each target
// a document replaces, in staging order. A target that holds nothing, or
// already the bytes, mode and owner it is replaced with, needs nothing; the
// set is looked at only for the first that needs keeping. Then the set of
// another release is renamed away (its removal waits for finish(), after
// the commit), the set is made if need be, and the target kept unless this
// release's set holds it already (a re-run keeps the first run's documents,
// never an intermediate one). The commit's own syncfs of each file system
// that takes one follows, and make_durable() flushes what none of those
// covered; only then does a rename happen, so that no target is replaced
// before what it held is durable in the set.
//
// A dry run's group calls foresee() instead of keep() for each document it
// would replace: the set is opened and judged as keep() would (failing as
// it would), nothing is written, and would_replace() tells whether the run
// would replace another release's set. Nothing here prints.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "util/kb/account.hpp"
#include "util/kb/fd.hpp"
#include "util/store/durable.hpp"
#include "util/store/folder.hpp"
#include "util/store/kept/kept_format.hpp"
#include "util/store/kept/kept_read.hpp"
#include "util/store/store_cause.hpp"

// What a dry run saw where a document would be replaced.
enum class earlier_seen { file, unknown };

class kept_set {
public:
  // The set is `name` in the open folder `parent`, which outlives it;
  // `path` is what messages print. Until then the set keeps nothing.
  void place(int parent, std::string name, std::string path);
  // The upgrade that keeps; until then keep() keeps nothing.
  void keep_for(upgrade_id id) { id_ = std::move(id); }
  // The name of a folder of the tree below the configuration folder (""
  // for the configuration folder itself).
  void name_folder(const held_folder *folder, std::string tag);

  bool placed() const { return parent_ >= 0; }
  bool keeps() const { return placed() && !id_.release.empty(); }
  const std::string &path() const { return path_; }

  // Keeps what `name` of `folder` holds now, unless the set holds it
  // already, or it holds what replaces it (the `length` bytes of the
  // temporary file `temp`, with `mode` and `owner`), or nothing. A symbolic
  // link there (an administrator's, followed to the document) is kept as
  // the link. False with `*why`; nothing of it is kept.
  bool keep(const held_folder &folder, const std::string &name,
            const std::string &temp, std::size_t length, mode_t mode,
            const kb_account &owner, store_cause *why);
  // Makes what keep() added since the last call durable before the first
  // rename: nothing more on a file system that orders its metadata
  // (check_each) when the set shares it with every document it kept, one
  // flush of the set's file system otherwise (kept_set.cpp says why),
  // unless its device is in `synced`: flushed whole since keep().
  bool make_durable(std::span<const dev_t> synced, store_cause *why);
  // After the commit: removes the set this run replaced, renamed away.
  void finish();

  // What keep() would do, without a write, for a document that would
  // replace `name` of `folder` (`seen`: a regular file was found there
  // already): false with `*why` where keep() would fail.
  bool foresee(const held_folder &folder, const std::string &name,
               earlier_seen seen, store_cause *why);
  // Whether a keep foreseen would replace another release's set (or one
  // without a record), and that release ("" for none).
  bool would_replace() const { return foreseen_replace_; }
  const std::string &replaced_release() const { return replaced_release_; }

  // Whether the file found as `name` in `folder`, with `status`, has two
  // links only because the set holds the other (a run cut short after
  // keeping it and before replacing it).
  bool excuses(const held_folder &folder, const char *name,
               const struct stat &status) const;

private:
  // A folder of the set: the set's own (tag ""), or one for a stream folder.
  struct part {
    std::string tag;
    unique_fd fd;
    bool created = false; // its name in the set awaits a flush
    bool added = false;   // documents since the last flush
    bool made = false;    // by this run: `kept` is all it holds
    std::unordered_set<std::string> kept;
  };

  bool look(store_cause *why);
  bool open_earlier(const held_folder &folder, const std::string &name,
                    unique_fd *from, struct stat *status, bool *link,
                    store_cause *why) const;
  bool open_or_create(store_cause *why);
  bool note_file_system();
  bool write_back(int fd) const; // the record's data, to storage
  bool create(store_cause *why);
  int part_fd(const std::string &tag, bool create, store_cause *why);
  void mark_added(const std::string &tag);
  bool holds(const std::string &tag, const std::string &name, store_cause *why);
  bool held_already(const std::string &tag, const std::string &name,
                    store_cause *why);
  const std::string *tag_to_keep(const held_folder &folder,
                                 const std::string &name, store_cause *why);
  bool held_once_looked(const std::string &tag, const std::string &name,
                        store_cause *why);
  int part_for_keeping(const std::string &tag, store_cause *why);
  bool keep_file(int from, const struct stat &status, int part,
                 const std::string &name, store_cause *why);
  std::unordered_set<std::string> *made_holding(const std::string &tag);
  void note_kept(const std::string &tag, const std::string &name);
  bool copy_in(int from, const struct stat &status, int to_folder,
               const std::string &name, store_cause *why);
  bool keep_link(const held_folder &folder, const std::string &name, int part,
                 store_cause *why);
  const std::string *tag_of(const held_folder &folder) const;

  int parent_ = -1;
  std::string name_;
  std::string path_;
  upgrade_id id_;
  std::vector<std::pair<const held_folder *, std::string>> tags_;
  unique_fd fd_;          // the set's folder, once open or made
  bool looked_ = false;   // look() has judged the set found
  bool replaces_ = false; // the set found is another release's, still there
  std::string replaced_release_;
  bool dropped_ = false; // renamed away, to remove after the commit
  bool foreseen_replace_ = false;
  bool created_ = false; // made by this run: its name awaits a flush
  // Made by this run, the set's folder holds what this run kept there and
  // nothing else, known without a look; a part made by this run likewise.
  bool made_ = false;
  std::unordered_set<std::string> kept_;
  bool added_ = false;      // documents or folders since the last flush
  std::vector<part> parts_; // the stream folders' folders met so far
  // The set's file system and its durable step, noted when the set is
  // opened or made; whether a document kept came from another one.
  dev_t device_ = 0;
  durable_step step_ = durable_step::sync_file_system;
  bool elsewhere_ = false;
};

// The kept set: the documents one upgrade replaced, as they were, so that
// the earlier release finds its configuration after a fallback.
//
// It lives beside the configuration folder, as "<folder>.earlier" (a folder
// of root's, mode 0700, in the folder only root writes), and holds:
//
//   "upgrade"          which upgrade made it: {"Release", "OldPrefix",
//                      "NewPrefix"} in the stored form
//   "conf.json"        a document of the configuration folder itself
//   "netsend/NAME"     a document of a stream folder, in a folder of the
//   "netrecv/NAME"     same name (mode 0700), under its own name
//
// Each document is the earlier file itself, linked: its bytes, mode and
// owner as they were, for the price of a link. Where a link cannot be had
// (another file system, a file with a name elsewhere) it is a copy with the
// same bytes, mode and owner, flushed on its own.
//
// In the commit, before the first rename: begin() drops the set of another
// upgrade (other release or prefixes), keep() keeps each target a document
// replaces, the commit's own syncfs of each file system that takes one
// follows, and make_durable() flushes what none of those covered; only
// then does a rename happen, so that no target is replaced before what it
// held is durable in the set. A target the set holds already is not kept again:
// a re-run of an upgrade that was cut short keeps the first run's documents,
// never an intermediate one. A target that already holds the bytes it is
// replaced with, or none at all, needs nothing. Nothing here prints.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "util/kb/account.hpp"
#include "util/kb/fd.hpp"
#include "util/store/durable.hpp"
#include "util/store/folder.hpp"
#include "util/store/store_cause.hpp"

// What tells one upgrade from the next: a re-run of the same upgrade adds to
// its set; another replaces it.
struct upgrade_id {
  std::string release; // of the tool that ran the upgrade
  std::string old_prefix;
  std::string new_prefix;
};

class kept_set {
public:
  // The set is `name` in the open folder `parent`, which outlives it;
  // `path` is what messages print. Until then the set keeps nothing.
  void place(int parent, std::string name, std::string path);
  // The upgrade that keeps; until then begin() and keep() are refused.
  void keep_for(upgrade_id id) { id_ = std::move(id); }
  // The name of a folder of the tree below the configuration folder (""
  // for the configuration folder itself).
  void name_folder(const held_folder *folder, std::string tag);

  bool placed() const { return parent_ >= 0; }
  bool keeps() const { return placed() && !id_.release.empty(); }
  const std::string &path() const { return path_; }

  // Drops the set of another upgrade, once per run. False with `*why`.
  bool begin(store_cause *why);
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
  };

  bool open_or_create(store_cause *why);
  bool note_file_system();
  bool write_back(int fd) const; // the record's data, to storage
  bool create(store_cause *why);
  int part_fd(const std::string &tag, bool create, store_cause *why);
  void mark_added(const std::string &tag);
  bool holds(const std::string &tag, const std::string &name, store_cause *why);
  int part_for_keeping(const std::string &tag, store_cause *why);
  bool keep_file(int from, int part, const std::string &name, store_cause *why);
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
  unique_fd fd_;            // the set's folder, once open or made
  bool begun_ = false;      // begin() has looked at the set of this run
  bool created_ = false;    // made by this run: its name awaits a flush
  bool added_ = false;      // documents or folders since the last flush
  std::vector<part> parts_; // the stream folders' folders met so far
  // The set's file system and its durable step, noted when the set is
  // opened or made; whether a document kept came from another one.
  dev_t device_ = 0;
  durable_step step_ = durable_step::sync_file_system;
  bool elsewhere_ = false;
};

// Opens the set `name` in `parent` as only root's own may be opened: a
// folder, no link, owned by this process's user, no access for others
// (EPERM otherwise). ENOENT when there is none.
bool open_kept_set(int parent, const char *name, unique_fd *fd);
// Reads the record of the set `set`.
bool read_kept_record(int set, upgrade_id *id);
// Opens the folder `tag` of the open set `set` (ENOENT: none), never
// through a link.
bool open_kept_part(int set, const char *tag, unique_fd *fd);
// Removes the set `name` from `parent`: renamed away first, and the rename
// flushed, so that a cut never leaves half a set under its name.
bool drop_kept_set(int parent, const std::string &name);

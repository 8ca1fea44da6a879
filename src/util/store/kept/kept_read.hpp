// The kept set's reading side: open it, list it, read what it keeps, and
// drop it, for the restore and for an upgrade that finds another release's
// set. The set's form is in kept_format.hpp. Nothing here prints; failures
// are false with errno set.
//
// The set is root's (mode 0700, in the folder only root writes), so its
// names are opened directly, never through a link, and nothing in it is
// resolved: a link it keeps is an entry like a file, moved back as it is.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "util/kb/fd.hpp"
#include "util/store/kept/kept_format.hpp"

// Opens the set `name` in `parent` as only root's own may be opened: a
// folder, no link, owned by this process's user, no access for others
// (EPERM otherwise). ENOENT when there is none.
bool open_kept_set(int parent, const char *name, unique_fd *fd);

// Opens the folder `tag` of the open set `set` (ENOENT: none), never
// through a link.
bool open_kept_part(int set, const char *tag, unique_fd *fd);

// Reads the record of the set `set`: EINVAL for one that is not a record
// (cut short while written, or of another form), ENOENT for none.
bool read_kept_record(int set, upgrade_id *id);

// An entry the set keeps: a document of the tree's folder `tag` ("" for the
// configuration folder itself), a file or a link.
struct kept_entry {
  std::string tag;
  std::string name;
  int from = -1;     // the set's folder that holds it
  bool link = false; // a link, moved back as it is
};

// The set's open folders and what they keep, the configuration folder's
// entries first, each folder's in byte order. Nothing is swept or resolved.
struct kept_listing {
  std::vector<unique_fd> parts; // the stream folders' folders in the set
  std::vector<kept_entry> entries;
};
// Lists the open set `set`; on failure `*failed` is the folder ("" or a
// tag) that could not be listed.
bool list_kept_set(int set, kept_listing *listing, std::string *failed);

// Whether the set keeps `name` of the folder `tag`.
bool kept_holds(const kept_listing &listing, const std::string &tag,
                const std::string &name);

// The bytes, mode and owner of the file `name` the set's folder `from`
// keeps, read through one descriptor and at most `limit` bytes of it,
// whatever its size says. `tree_folder`/`tree_name` is where it goes back:
// the file may have a second link there (a run cut short before replacing
// it), never another. On failure `*why` says why (static text, or errno's).
bool read_kept_file(int from, const char *name, int tree_folder,
                    const char *tree_name, std::size_t limit, std::string *text,
                    struct stat *status, const char **why);

// Removes the set `name` from `parent`: renamed away first and the rename
// flushed, so that a cut never leaves half a set under its name.
bool drop_kept_set(int parent, const std::string &name);

// Renames the set `name` of `parent` away (kept_format::dropped_name),
// without a flush: the caller makes the rename durable with whatever it
// flushes next. ENOENT is no failure.
bool rename_kept_set_away(int parent, const std::string &name);

// Removes the folder `name` of `parent` and what it holds (folders one
// level deep), as the set's folders are; true when there was none.
bool remove_kept_folder(int parent, const char *name);

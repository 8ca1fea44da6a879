// Loading and storing whole JSON documents of the configuration tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <jansson.h>

#include "util/kb/owned.hpp"
#include "util/store/commit.hpp"
#include "util/store/config_tree.hpp"
#include "util/store/folder.hpp"
#include "util/store/lease.hpp"
#include "util/store/stored_form.hpp"

// Opens `name` in `folder` as kb_open_at resolves it (a refused link or
// mount on the way: "Permission denied") and parses it while reading it
// through that one descriptor, so that memory follows what the file holds;
// `path` is what `error->text` names. Anything but a regular file (a FIFO, a
// device, a folder) and a file with more than one link are refused without
// being read. An open refused for another's lease waits as `leases` says
// (one deadline for the run). `error->text` is
// escaped as kb_escape_in_place does: it may quote the file. When `missing`
// is not null, a file that does not exist sets it and leaves `error` alone.
// The text read is handed back through `text` when that is not null.
// Nothing is printed.
bool load_document(lease_wait *leases, const held_folder &folder,
                   const char *name, const char *path, JsonPtr *document,
                   json_error_t *error, bool *missing = nullptr,
                   std::string *text = nullptr);

// Dumps `document` in the stored form (two-space indent, four significant
// digits, no final newline) into `*text`, with reals::rounded leaving the
// document in memory in that form too. False when out of memory (`why->text`
// empty) or when the text would not load again (`why` is what loading it
// says); `*text` is null then. Prints nothing.
bool dump_stored_form(json_t *document, reals how, CharPtr *text,
                      json_error_t *why);

// Prints the line of a dump that failed for the document `path`, with what
// `why` says (empty: out of memory).
void print_dump_failure(const char *path, const char *why);

// Stages `text`, already in the stored form, as store_document does.
bool store_text(config_tree *tree, const held_folder &folder, const char *name,
                const char *path, std::string_view text, store_owner whose);

// Dumps `document` in the stored form and stages it in the tree's group as
// `name` of `folder`, mode 0640, owned by the tree's account; the target is
// replaced when the group commits, and `whose` names the document's owner if
// that fails. The document is left in its stored form, so what a later step
// reads of it is what loading the file would give. A text that would not
// load again is not stored. Prints its own "<3> " line on failure; nothing
// of this document is left then, and what was staged before stays staged.
bool store_document(config_tree *tree, const held_folder &folder,
                    const char *name, const char *path, json_t *document,
                    store_owner whose);

// Like store_document, and keeps the document's place in the group
// (`*slot`): fill_text may replace what is stored there before the commit.
// A failure of that store in the commit is reported as `whose`.
bool reserve_document(config_tree *tree, const held_folder &folder,
                      const char *name, const char *path, json_t *document,
                      store_owner whose, std::size_t *slot);

// Stages `text` in the place `slot` that reserve_document kept, named
// `path`, which the group must still hold. Prints its own "<3> " lines on
// failure; the place then keeps the content it had.
bool fill_text(config_tree *tree, std::size_t slot, const char *path,
               std::string_view text);

// Loads `name` of `folder` as a later load finds it once the group commits:
// what the place `slot` holds while the group holds it, else the file
// (SIZE_MAX: no place). Fails as load_document does. Nothing is printed.
bool load_staged(config_tree *tree, const held_folder &folder, const char *name,
                 const char *path, std::size_t slot, JsonPtr *document,
                 json_error_t *error);

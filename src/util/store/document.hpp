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

// Reads `name` in `folder` through one descriptor and parses it; `path` is
// what `error->text` names. Anything but a regular file (a FIFO, a device,
// a folder) is refused without reading it, and so is a symlink that
// kb_may_follow does not allow ("Permission denied"). When `missing` is not
// null, a file that does not exist sets it and leaves `error` alone. The text
// read is handed back through `text` when that is not null. Nothing is printed.
bool load_document(const held_folder &folder, const char *name,
                   const char *path, JsonPtr *document, json_error_t *error,
                   bool *missing = nullptr, std::string *text = nullptr);

// `document` in the stored form (two-space indent, four significant digits,
// no final newline), or null when out of memory. Prints nothing.
CharPtr dump_stored_form(const json_t *document);

// Stages `text`, already in the stored form, as store_document does.
bool store_text(config_tree *tree, const held_folder &folder, const char *name,
                const char *path, std::string_view text, store_owner whose);

// Dumps `document` in the stored form (two-space indent, four significant
// digits, no final newline) and stages it in the tree's group as `name` of
// `folder`, mode 0640, owned by the tree's account; the target is replaced
// when the group commits, and `whose` names the document's owner if that
// fails. Prints its own "<3> " line on failure; nothing of
// this document is left then, and what was staged before stays staged.
bool store_document(config_tree *tree, const held_folder &folder,
                    const char *name, const char *path, const json_t *document,
                    store_owner whose);

// Like store_document, and keeps the document's place in the group
// (`*slot`): fill_text may replace what is stored there before the commit.
// A failure of that store in the commit is reported as `whose`.
bool reserve_document(config_tree *tree, const held_folder &folder,
                      const char *name, const char *path,
                      const json_t *document, store_owner whose,
                      std::size_t *slot);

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

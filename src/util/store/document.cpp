#include "util/store/document.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/kb/kitbox.hpp"

namespace {

void set_error(json_error_t *error, const char *format, const char *path,
               const char *cause) {
  std::snprintf(error->text, sizeof error->text, format, path, cause);
}

// The whole content of the open regular file `fd`.
bool read_all(int fd, std::size_t hint, std::string *text) {
  text->clear();
  text->resize(hint + 1); // one more, to see the end without another call
  std::size_t used = 0;
  for (;;) {
    if (used == text->size())
      text->resize(text->size() * 2);
    ssize_t got = read(fd, text->data() + used, text->size() - used);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (got == 0)
      break;
    used += static_cast<std::size_t>(got);
  }
  text->resize(used);
  return true;
}

} // namespace

bool load_document(const held_folder &folder, const char *name,
                   const char *path, JsonPtr *document, json_error_t *error,
                   bool *missing, std::string *text) {
  // Not blocking, not a controlling terminal: a FIFO or a device put here
  // must not hang the run before it is refused.
  unique_fd fd(kb_open_at(folder.fd.get(), name,
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (missing != nullptr && errno == ENOENT) {
      *missing = true;
      return false;
    }
    set_error(error, "unable to open %s: %s", path, strerror(errno));
    return false;
  }
  struct stat status;
  if (fstat(fd.get(), &status) != 0) {
    set_error(error, "unable to open %s: %s", path, strerror(errno));
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    set_error(error, "unable to open %s: %s", path, "not a regular file");
    return false;
  }
  std::string local;
  std::string *content = text != nullptr ? text : &local;
  try {
    if (!read_all(fd.get(), static_cast<std::size_t>(status.st_size),
                  content)) {
      set_error(error, "unable to read %s: %s", path, strerror(errno));
      return false;
    }
  } catch (const std::bad_alloc &) {
    set_error(error, "unable to read %s: %s", path, strerror(ENOMEM));
    return false;
  }
  document->reset(json_loadb(content->data(), content->size(), 0, error));
  return *document != nullptr;
}

CharPtr dump_stored_form(const json_t *document) {
  return CharPtr(json_dumps(document, JSON_INDENT(2) | JSON_REAL_PRECISION(4)));
}

namespace {

CharPtr dump(const json_t *document) {
  CharPtr dumped = dump_stored_form(document);
  if (!dumped)
    puts("<3> Failed to dump JSON");
  return dumped;
}

} // namespace

namespace {

// The lines of a failed store: why, then which document.
void print_store_failure(const store_cause &cause, const char *path) {
  print_store_cause(cause, path);
  printf("<3> Failed to store %s\n", path);
}

bool owner_of(config_tree *tree, const char *path, kb_account *account) {
  if (tree_owner(tree, account))
    return true;
  print_store_failure({store_call::account, errno, tree->where->account}, path);
  return false;
}

} // namespace

bool store_text(config_tree *tree, const held_folder &folder, const char *name,
                const char *path, std::string_view text, store_owner whose) {
  kb_account account;
  if (!owner_of(tree, path, &account))
    return false;
  if (!tree->group.stage(folder, name, path, text.data(), text.size(), 0640,
                         account, whose)) {
    print_store_failure(tree->group.cause(), path);
    return false;
  }
  return true;
}

bool store_document(config_tree *tree, const held_folder &folder,
                    const char *name, const char *path, const json_t *document,
                    store_owner whose) {
  CharPtr dumped = dump(document);
  return dumped && store_text(tree, folder, name, path, dumped.get(), whose);
}

bool reserve_document(config_tree *tree, const held_folder &folder,
                      const char *name, const char *path,
                      const json_t *document, store_owner whose,
                      std::size_t *slot) {
  CharPtr dumped = dump(document);
  if (!dumped)
    return false;
  kb_account account;
  if (!owner_of(tree, path, &account))
    return false;
  if (!tree->group.reserve(folder, name, path, dumped.get(),
                           std::strlen(dumped.get()), 0640, account, whose,
                           slot)) {
    print_store_failure(tree->group.cause(), path);
    return false;
  }
  return true;
}

bool fill_text(config_tree *tree, std::size_t slot, const char *path,
               std::string_view text) {
  if (!tree->group.fill(slot, text.data(), text.size())) {
    print_store_failure(tree->group.cause(), path);
    return false;
  }
  return true;
}

bool load_staged(config_tree *tree, const held_folder &folder, const char *name,
                 const char *path, std::size_t slot, JsonPtr *document,
                 json_error_t *error) {
  if (slot == SIZE_MAX || !tree->group.holds(slot))
    return load_document(folder, name, path, document, error);
  std::string text;
  try {
    if (!tree->group.read(slot, &text)) {
      set_error(error, "unable to read %s: %s", path, strerror(errno));
      return false;
    }
  } catch (const std::bad_alloc &) {
    set_error(error, "unable to read %s: %s", path, strerror(ENOMEM));
    return false;
  }
  document->reset(json_loadb(text.data(), text.size(), 0, error));
  return *document != nullptr;
}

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

bool dump_stored_form(json_t *document, reals how, CharPtr *text,
                      json_error_t *why) {
  why->text[0] = '\0';
  const bool sure = reals_to_stored_form(document, how);
  // Jansson before 2.8 dumps members in hash order unless asked to keep the
  // document's; later releases always keep it and ignore the flag.
  text->reset(json_dumps(document, JSON_INDENT(2) |
                                       JSON_REAL_PRECISION(stored_real_digits) |
                                       JSON_PRESERVE_ORDER));
  if (!*text)
    return false;
  if (sure)
    return true;
  // Rare: the parser alone can say, and its words are what the service
  // would log when it failed to load the file.
  const std::size_t length = std::strlen(text->get());
  JsonPtr again(json_loadb(text->get(), length, 0, why));
  if (again)
    return true;
  if (why->text[0] == '\0') // out of memory as it parsed
    (void)std::snprintf(why->text, sizeof why->text, "%s", strerror(ENOMEM));
  text->reset();
  return false;
}

void print_dump_failure(const char *path, const char *why) {
  if (why[0] == '\0')
    puts("<3> Failed to dump JSON");
  else
    printf("<3> Failed to dump JSON for %s: %s\n", path, why);
}

namespace {

CharPtr dump(json_t *document, const char *path) {
  CharPtr dumped;
  json_error_t why;
  if (!dump_stored_form(document, reals::rounded, &dumped, &why))
    print_dump_failure(path, why.text);
  return dumped;
}

} // namespace

bool store_text(config_tree *tree, const held_folder &folder, const char *name,
                const char *path, std::string_view text, store_owner whose) {
  kb_account account;
  if (!tree_owner(tree, &account) ||
      !tree->group.stage(folder, name, path, text.data(), text.size(), 0640,
                         account, whose)) {
    printf("<3> Failed to store %s\n", path);
    return false;
  }
  return true;
}

bool store_document(config_tree *tree, const held_folder &folder,
                    const char *name, const char *path, json_t *document,
                    store_owner whose) {
  CharPtr dumped = dump(document, path);
  return dumped && store_text(tree, folder, name, path, dumped.get(), whose);
}

bool reserve_document(config_tree *tree, const held_folder &folder,
                      const char *name, const char *path, json_t *document,
                      store_owner whose, std::size_t *slot) {
  CharPtr dumped = dump(document, path);
  if (!dumped)
    return false;
  kb_account account;
  try {
    if (tree_owner(tree, &account) &&
        tree->group.reserve(folder, name, path, dumped.get(), 0640, account,
                            whose, slot))
      return true;
  } catch (const std::bad_alloc &) {
  }
  printf("<3> Failed to store %s\n", path);
  return false;
}

bool fill_text(config_tree *tree, std::size_t slot, const char *path,
               std::string_view text) {
  if (!tree->group.fill(slot, text.data(), text.size())) {
    printf("<3> Failed to store %s\n", path);
    return false;
  }
  return true;
}

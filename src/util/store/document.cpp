#include "util/store/document.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/kb/account.hpp"
#include "util/kb/resolve.hpp"
#include "util/kb/text.hpp"
#include "util/store/durable.hpp"
#include "util/store/kept/kept_set.hpp"
#include "util/store/say.hpp"

namespace {

void set_error(json_error_t *error, const char *format, const char *path,
               const char *cause) {
  std::snprintf(error->text, sizeof error->text, format, path, cause);
}

// Feeds the parser from the document's descriptor, a buffer at a time, so
// that memory follows what the file holds, never what it claims to be.
struct reader {
  int fd = -1;
  std::string *text = nullptr; // what was read, when asked for
  int error = 0;
  std::size_t used = 0, filled = 0;
  char buffer[16384];
};

// Reads what follows into the buffer after what it holds: false on a
// failure (in `error`), and `*got` 0 at the end of the file.
bool read_on(reader *from, std::size_t *got) {
  ssize_t count;
  do
    count = read(from->fd, from->buffer + from->filled,
                 sizeof from->buffer - from->filled);
  while (count < 0 && errno == EINTR);
  if (count < 0) {
    from->error = errno;
    return false;
  }
  *got = static_cast<std::size_t>(count);
  try {
    if (from->text != nullptr)
      from->text->append(from->buffer + from->filled, *got);
  } catch (const std::bad_alloc &) {
    from->error = ENOMEM;
    return false;
  }
  from->filled += *got;
  return true;
}

std::size_t read_more(void *out, std::size_t size, void *data) noexcept {
  auto *from = static_cast<reader *>(data);
  if (from->used == from->filled) {
    from->used = from->filled = 0;
    std::size_t got = 0;
    if (!read_on(from, &got))
      return static_cast<std::size_t>(-1);
    if (got == 0)
      return 0;
  }
  const std::size_t given = std::min(size, from->filled - from->used);
  std::memcpy(out, from->buffer + from->used, given);
  from->used += given;
  return given;
}

// `fd` is a regular file's.
bool read_document(int fd, const char *path, JsonPtr *document,
                   json_error_t *error, std::string *text) {
  if (text != nullptr)
    text->clear();
  reader from; // the buffer left uninitialised: it is filled before use
  from.fd = fd;
  from.text = text;
  // Most documents fit the buffer: read whole, they are parsed from it,
  // which is quicker than feeding the parser; a longer one is fed. A read
  // of a regular file gives less than it asks for only at the end of the
  // file, so one that leaves room in the buffer read it whole.
  std::size_t got = 0;
  bool read_whole =
      read_on(&from, &got) && got > 0 && from.filled < sizeof from.buffer;
  if (from.error == 0 && (read_whole || from.filled == 0))
    document->reset(json_loadb(from.buffer, from.filled, 0, error));
  else if (from.error == 0)
    document->reset(json_load_callback(read_more, &from, 0, error));
  if (from.error != 0) {
    // The parser takes a failed read for the end of the file.
    document->reset();
    set_error(error, "unable to read %s: %s", path, strerror(from.error));
  }
  return *document != nullptr;
}

bool open_and_read(lease_wait *leases, const held_folder &folder,
                   const char *name, const char *path, JsonPtr *document,
                   json_error_t *error, bool *missing, std::string *text) {
  // Not blocking, not a controlling terminal: a FIFO or a device put here
  // must not hang the run before it is refused.
  struct stat status;
  unique_fd fd(open_without_atime(
      [&](int flags) {
        return leases->open(
            {folder.fd.get(), folder.device, folder.mount, folder.root}, name,
            flags, &status);
      },
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      *missing = true;
      return false;
    }
    set_error(error, "unable to open %s: %s", path, strerror(errno));
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    set_error(error, "unable to open %s: %s", path, "not a regular file");
    return false;
  }
  // Another name for a file the account could not read otherwise; the
  // tool's own documents have one link, or two while a run cut short left
  // one in the kept set.
  if (status.st_nlink > 1 &&
      (folder.kept == nullptr || !folder.kept->excuses(folder, name, status))) {
    set_error(error, "unable to open %s: %s", path, "more than one link");
    return false;
  }
  return read_document(fd.get(), path, document, error, text);
}

} // namespace

bool load_document(lease_wait *leases, const held_folder &folder,
                   const char *name, const char *path, JsonPtr *document,
                   json_error_t *error, bool *missing, std::string *text) {
  bool absent = false;
  if (open_and_read(leases, folder, name, path, document, error, &absent, text))
    return true;
  if (absent && missing != nullptr) {
    *missing = true;
    return false;
  }
  if (absent)
    set_error(error, "unable to open %s: %s", path, strerror(ENOENT));
  // The parser quotes what the file held; the trail takes only safe text.
  kb_escape_in_place(error->text, sizeof error->text);
  return false;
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
    say("<3> Failed to dump JSON");
  else
    sayf("<3> Failed to dump JSON for %s: %s\n", path, why);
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

namespace {

// The lines of a failed store: why, then which document.
void print_store_failure(const store_cause &cause, const char *path) {
  print_store_cause(cause, path);
  sayf("<3> Failed to store %s\n", path);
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
    return load_document(&tree->leases, folder, name, path, document, error);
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

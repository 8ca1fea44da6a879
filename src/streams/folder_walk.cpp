#include "streams/folder_walk.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/owned.hpp"

bool walk_stream_folder(const target &where, const char *name,
                        kb_list_callback callback) {
  CharPtr folder(kb_strdup_printf("%s/%s", where.folder.c_str(), name));
  kb_list *listed = nullptr;
  if (kb_get_files_in_folder(folder.get(), ".json", &listed) == 0) {
    const int error = errno;
    if (error == ENOENT)
      return true;
    printf("<3> Failed to open folder %s: %s\n", folder.get(), strerror(error));
    return false;
  }
  ListPtr list(listed);
  // The callbacks only read the target; the walk's pointer type is untyped.
  if (kb_list_for_each(list.get(), callback, const_cast<target *>(&where)) ==
      0) {
    printf("<3> Failed to iterate through all files in %s\n", folder.get());
    return false;
  }
  return true;
}

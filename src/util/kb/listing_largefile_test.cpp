// Folder listings must not trip over values that do not fit the 32-bit
// defaults of off_t and time_t: the device is 32-bit ARM. On a 64-bit build
// these values always fit, so these cases can only fail for their reason in
// the armhf suite (scripts/test-armhf.sh, under qemu).
#include "util/kb/listing.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/tree.hpp"
#include "util/kb/owned.hpp"

namespace {

struct OddFile {
  const char *name;
  void (*prepare)(const std::string &path);
};

void PrintTo(const OddFile &file, std::ostream *out) { *out << file.name; }

void stamp_after_2038(const std::string &path) {
  // 2040-01-01, past the end of a 32-bit time_t.
  const timespec times[2] = {{2208988800LL, 0}, {2208988800LL, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << strerror(errno);
}

void grow_past_2gib(const std::string &path) {
  // Sparse, so it costs no disk space.
  ASSERT_EQ(truncate(path.c_str(), 3LL << 30), 0) << strerror(errno);
}

class ListingOddFile : public testing::TestWithParam<OddFile> {};

TEST_P(ListingOddFile, IsListedLikeAnyOther) {
  TempTree tree;
  tree.write("netsend/a.json", "{}");
  tree.write("netsend/b.json", "{}");
  GetParam().prepare(tree.path("netsend/b.json"));

  kb_list *raw = nullptr;
  errno = 0;
  const int fd = open(tree.path("netsend").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << strerror(errno);
  const int ok = kb_get_files_in_folder_at(
      fd, ".json", &raw, kb_sweep::temp_files, kb_root::host());
  const int error = errno;
  close(fd);
  ASSERT_EQ(ok, 1) << strerror(error);
  ListPtr list(raw);
  ASSERT_EQ(kb_list_size(list.get()), 2u);
  const char *second = nullptr;
  ASSERT_EQ(kb_list_get(list.get(), 1, &second), 1);
  EXPECT_STREQ(second, "b.json");
}

INSTANTIATE_TEST_SUITE_P(
    Files, ListingOddFile,
    testing::Values(OddFile{"StampedAfter2038", stamp_after_2038},
                    OddFile{"LargerThan2GiB", grow_past_2gib}),
    [](const testing::TestParamInfo<OddFile> &info) {
      return info.param.name;
    });

} // namespace

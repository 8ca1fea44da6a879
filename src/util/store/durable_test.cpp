#include "util/store/durable.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/tree.hpp"
#include "util/kb/listing.hpp"
#include "util/store/document.hpp"
#include "util/store/folder.hpp"

namespace {

struct StepCase {
  const char *name;
  unsigned long magic;
  bool journal;
  durable_step step;
};

class DurableStep : public testing::TestWithParam<StepCase> {};

// Only the file systems whose power cuts prove a cheaper step get one; the
// rest keep the syncfs.
TEST_P(DurableStep, FollowsTheFileSystem) {
  const StepCase &c = GetParam();
  EXPECT_EQ(durable_step_for(c.magic, c.journal), c.step);
}

INSTANTIATE_TEST_SUITE_P(
    Types, DurableStep,
    testing::Values(
        StepCase{"ext4", 0xEF53, true, durable_step::check_each},
        // ext2, or ext4 made without a journal: nothing commits the
        // temporaries' sizes with the folder's flush.
        StepCase{"ext4_without_journal", 0xEF53, false,
                 durable_step::sync_file_system},
        StepCase{"f2fs", 0xF2F52010, false, durable_step::check_each},
        StepCase{"ubifs", 0x24051905, false, durable_step::sync_last},
        StepCase{"ubifs_journal_ignored", 0x24051905, true,
                 durable_step::sync_last},
        StepCase{"overlay", 0x794C7630, false, durable_step::sync_file_system},
        StepCase{"tmpfs", 0x01021994, false, durable_step::sync_file_system},
        StepCase{"xfs", 0x58465342, true, durable_step::sync_file_system},
        StepCase{"btrfs", 0x9123683E, false, durable_step::sync_file_system},
        StepCase{"unknown", 0, false, durable_step::sync_file_system}),
    [](const testing::TestParamInfo<StepCase> &info) {
      return std::string(info.param.name);
    });

dev_t folder_path_device(const held_folder &folder) {
  struct stat status;
  return fstat(folder.fd.get(), &status) == 0 ? status.st_dev : 0;
}

// The name of the block device `device` in /sys/block, or "".
std::string block_device_of(dev_t device) {
  const std::string link = "/sys/dev/block/" + std::to_string(major(device)) +
                           ":" + std::to_string(minor(device));
  char target[256];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0)
    return "";
  const std::string path(target, static_cast<std::size_t>(length));
  return path.substr(path.rfind('/') + 1);
}

// A held folder carries the step of the file system it is on, as fstatfs
// tells it here.
TEST(DurableStep, HeldFolderKnowsItsFileSystem) {
  TempTree tree;
  tree.mkdir("f");
  held_folder folder;
  ASSERT_TRUE(open_folder_at(AT_FDCWD, tree.path("f").c_str(), "f", &folder,
                             follow::any, kb_root::host()));
  struct statfs where;
  ASSERT_EQ(fstatfs(folder.fd.get(), &where), 0);
  const auto magic = static_cast<unsigned long>(where.f_type) & 0xFFFFFFFFul;
  if (magic != 0xEF53) {
    EXPECT_EQ(folder.step, durable_step_for(magic, false));
    return;
  }
  // Whether ext4 has a journal, told by ext4 itself ("<none>" without).
  const std::string name = block_device_of(folder_path_device(folder));
  const std::string task = read_file("/sys/fs/ext4/" + name + "/journal_task");
  if (name.empty() || task.empty())
    GTEST_SKIP() << "no journal_task for this ext4";
  EXPECT_EQ(folder.step, task.rfind("<none>", 0) == 0
                             ? durable_step::sync_file_system
                             : durable_step::check_each)
      << name << " journal_task " << task;
}

constexpr time_t long_ago = 946684800; // 2000-01-01

void make_old(const std::string &path) {
  const timespec times[2] = {{long_ago, 0}, {long_ago + 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

time_t atime_of(const std::string &path) { return stat_of(path).st_atime; }

// Whether this file system updates access times on a plain read, as
// relatime does for one older than its last change: without that the
// tests below could not fail.
bool reads_mark(const TempTree &tree) {
  tree.write("probe", "x");
  const std::string probe = tree.path("probe");
  make_old(probe);
  char byte;
  const int fd = open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  const bool read_one = fd >= 0 && read(fd, &byte, 1) == 1;
  if (fd >= 0)
    (void)close(fd);
  return read_one && atime_of(probe) != long_ago;
}

// A document read and a folder listed write no access time back: on flash
// each would be a node or inode block of its own at the next flush.
TEST(NoAccessTime, DocumentsAndListingsAreReadWithoutMarkingThem) {
  TempTree tree;
  if (!reads_mark(tree))
    GTEST_SKIP() << "this file system does not update access times on reads";
  tree.write("f/a.json", R"({"a": 1})");
  const std::string document = tree.path("f/a.json");
  const std::string folder_path = tree.path("f");
  make_old(document);
  make_old(folder_path);

  held_folder folder;
  ASSERT_TRUE(open_folder_at(AT_FDCWD, folder_path.c_str(), folder_path,
                             &folder, follow::any, kb_root::host()));
  JsonPtr loaded;
  json_error_t error{};
  lease_wait leases;
  ASSERT_TRUE(load_document(&leases, folder, "a.json", document.c_str(),
                            &loaded, &error, nullptr, nullptr))
      << error.text;
  kb_list *names = nullptr;
  ASSERT_NE(kb_get_files_in_folder_at(folder.fd.get(), ".json", &names,
                                      kb_sweep::temp_files, kb_root::host()),
            0)
      << strerror(errno);
  EXPECT_EQ(kb_list_size(names), 1u);
  kb_list_free(names);

  EXPECT_EQ(atime_of(document), long_ago) << "the document's access time";
  EXPECT_EQ(atime_of(folder_path), long_ago) << "the folder's access time";
}

// One who may not read without access times (neither owner nor CAP_FOWNER)
// reads with them, rather than not at all.
TEST(NoAccessTime, RefusedItReadsWithout) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to read as another account";
  TempTree tree;
  tree.write("f/a.json", R"({"a": 1})");
  ASSERT_EQ(chmod(tree.root().c_str(), 0755), 0);
  ASSERT_EQ(chmod(tree.path("f").c_str(), 0755), 0);
  ASSERT_EQ(chmod(tree.path("f/a.json").c_str(), 0644), 0);
  const std::string folder_path = tree.path("f");
  const std::string document = tree.path("f/a.json");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(2);
    // Refused to this account: the fallback is what is tested.
    if (open(document.c_str(), O_RDONLY | O_NOATIME) >= 0 || errno != EPERM)
      _exit(3);
    held_folder folder;
    if (!open_folder_at(AT_FDCWD, folder_path.c_str(), folder_path, &folder,
                        follow::any, kb_root::host()))
      _exit(4);
    JsonPtr loaded;
    json_error_t error{};
    lease_wait leases;
    _exit(load_document(&leases, folder, "a.json", document.c_str(), &loaded,
                        &error, nullptr, nullptr)
              ? 0
              : 5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: no account to switch to, 4: the folder, 5: the document";
}

} // namespace

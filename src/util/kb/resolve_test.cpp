#include "util/kb/resolve.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/tree.hpp"
#include "util/kb/fd.hpp"
#include "util/kb/listing.hpp"
#include "util/kb/owned.hpp"

namespace {

// A fixture folder "f" with a document, a folder and links made by `build`;
// links of `foreign` are given another owner, which needs root.
struct Resolution {
  const char *name;
  bool needs_root;
  void (*build)(const TempTree &tree);
  const char *path;
  int error; // 0: opens a.json or sub/b.json
};

void PrintTo(const Resolution &resolution, std::ostream *out) {
  *out << resolution.name;
}

const uid_t stranger = 4242;

void link_as(const TempTree &tree, const std::string &target,
             const std::string &name, bool foreign = false) {
  const std::string path = tree.path("f/" + name);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << strerror(errno);
  if (foreign) {
    ASSERT_EQ(lchown(path.c_str(), stranger, stranger), 0) << strerror(errno);
  }
}

void nothing(const TempTree &) {}
void chain(const TempTree &tree) {
  link_as(tree, "l2", "l1");
  link_as(tree, "a.json", "l2");
}
void absolute(const TempTree &tree) {
  link_as(tree, tree.path("f/a.json"), "l1");
}
void up_and_back(const TempTree &tree) { link_as(tree, "../a.json", "sub/up"); }
void linked_folder(const TempTree &tree) { link_as(tree, "sub", "dl"); }
void hops(const TempTree &tree, int count) {
  for (int hop = 1; hop < count; ++hop)
    link_as(tree, "h" + std::to_string(hop + 1), "h" + std::to_string(hop));
  link_as(tree, "a.json", "h" + std::to_string(count));
}
void forty_hops(const TempTree &tree) { hops(tree, 40); }
void forty_one_hops(const TempTree &tree) { hops(tree, 41); }
void dangling(const TempTree &tree) { link_as(tree, "missing", "l1"); }
void foreign_in_place(const TempTree &tree) {
  link_as(tree, "a.json", "l1", true);
}
void foreign_second_hop(const TempTree &tree) {
  link_as(tree, "l2", "l1");
  link_as(tree, "a.json", "l2", true);
}
void foreign_folder_in_target(const TempTree &tree) {
  link_as(tree, "sub", "fl", true);
  link_as(tree, "fl/b.json", "l1");
}
// Where hard links are not protected, a link of root's (here the test's
// own) can be given a second name by anyone.
void second_name(const TempTree &tree) {
  link_as(tree, "a.json", "l1");
  ASSERT_EQ(link(tree.path("f/l1").c_str(), tree.path("f/sub/l2").c_str()), 0)
      << strerror(errno);
}
void foreign_in_linked_folder(const TempTree &tree) {
  link_as(tree, "sub", "dl");
  link_as(tree, "../a.json", "sub/fl", true);
}

const Resolution resolutions[] = {
    Resolution{"PlainFile", false, nothing, "a.json", 0},
    Resolution{"NameInAFolder", false, nothing, "sub/b.json", 0},
    Resolution{"OwnChain", false, chain, "l1", 0},
    Resolution{"AbsoluteTarget", false, absolute, "l1", 0},
    Resolution{"DotDotInTarget", false, up_and_back, "sub/up", 0},
    Resolution{"LinkedFolderOnTheWay", false, linked_folder, "dl/b.json", 0},
    Resolution{"FortyHops", false, forty_hops, "h1", 0},
    Resolution{"FortyOneHops", false, forty_one_hops, "h1", ELOOP},
    Resolution{"Dangling", false, dangling, "l1", ENOENT},
    Resolution{"FileAsFolder", false, nothing, "a.json/x", ENOTDIR},
    Resolution{"ForeignInPlace", true, foreign_in_place, "l1", EACCES},
    Resolution{"LinkWithTwoNames", false, second_name, "l1", EACCES},
    Resolution{"LinkWithTwoNamesOnTheWay", false, second_name, "sub/l2",
               EACCES},
    Resolution{"ForeignSecondHop", true, foreign_second_hop, "l1", EACCES},
    Resolution{"ForeignFolderInATarget", true, foreign_folder_in_target, "l1",
               EACCES},
    Resolution{"ForeignInALinkedFolder", true, foreign_in_linked_folder,
               "dl/fl", EACCES}};

class KbOpenAt : public testing::TestWithParam<Resolution> {};

// The fixture of the row `c` in `tree`, and its folder "f" opened.
unique_fd build_row(const Resolution &c, const TempTree &tree) {
  tree.write("f/a.json", "A");
  tree.write("f/sub/b.json", "B");
  c.build(tree);
  return unique_fd(open(tree.path("f").c_str(), O_RDONLY | O_DIRECTORY));
}

TEST_P(KbOpenAt, JudgesEveryLinkOnTheWay) {
  const Resolution &c = GetParam();
  if (c.needs_root && geteuid() != 0)
    GTEST_SKIP() << "giving a link another owner needs root";
  TempTree tree;
  const unique_fd folder = build_row(c, tree);
  ASSERT_TRUE(folder);
  errno = 0;
  struct stat status {};
  unique_fd fd(kb_open_at(folder.get(), c.path, O_RDONLY | O_CLOEXEC,
                          kb_root::host(), &status));
  if (c.error != 0) {
    EXPECT_FALSE(fd);
    EXPECT_EQ(errno, c.error) << strerror(errno);
    return;
  }
  ASSERT_TRUE(fd) << strerror(errno);
  char text[2] = {};
  EXPECT_EQ(read(fd.get(), text, 1), 1);
  EXPECT_TRUE(text[0] == 'A' || text[0] == 'B') << text;
  EXPECT_TRUE(S_ISREG(status.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Paths, KbOpenAt, testing::ValuesIn(resolutions),
                         [](const testing::TestParamInfo<Resolution> &info) {
                           return info.param.name;
                         });

// A seccomp filter older than openat2() answers it with EPERM (systemd's
// SystemCallErrorNumber=EPERM): every row must resolve as before, through
// the checked walk. In a child of its own, which the filter cannot leave.
// 0: as the row says; 1 opened, 2 another errno, 3 not opened, 4 another
// file; 253: the filter did not refuse openat2; 254: no seccomp or no
// openat2 here.
int resolve_under_filter(const Resolution &c, int folder) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return 254;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof code / sizeof code[0], code};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
    return 254;
  open_how how{};
  if (syscall(SYS_openat2, folder, "a.json", &how, sizeof how) >= 0)
    return 253;
  if (errno == ENOSYS)
    return 254; // an emulator's answer, before the filter's
  if (errno != EPERM)
    return 253;
  errno = 0;
  unique_fd fd(
      kb_open_at(folder, c.path, O_RDONLY | O_CLOEXEC, kb_root::host()));
  if (c.error != 0)
    return fd ? 1 : errno != c.error ? 2 : 0;
  char text = 0;
  if (!fd)
    return 3;
  return read(fd.get(), &text, 1) == 1 && (text == 'A' || text == 'B') ? 0 : 4;
}

class KbOpenAtRefusedOpenat2 : public testing::TestWithParam<Resolution> {};

TEST_P(KbOpenAtRefusedOpenat2, JudgesEveryLinkThroughTheWalk) {
  const Resolution &c = GetParam();
  if (c.needs_root && geteuid() != 0)
    GTEST_SKIP() << "giving a link another owner needs root";
  TempTree tree;
  const unique_fd folder = build_row(c, tree);
  ASSERT_TRUE(folder);
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(resolve_under_filter(c, folder.get()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 254)
    GTEST_SKIP() << "no seccomp filters or no openat2 here";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: opened, 2: another errno, 3: not opened, 4: another file, "
         "253: openat2 not refused by the filter";
}

INSTANTIATE_TEST_SUITE_P(Paths, KbOpenAtRefusedOpenat2,
                         testing::ValuesIn(resolutions),
                         [](const testing::TestParamInfo<Resolution> &info) {
                           return info.param.name;
                         });

// O_NOFOLLOW: a plain name that is a link fails with ELOOP, as openat()'s
// does, instead of being judged and followed; a file opens. With openat2()
// and, in a child under the filter, through the walk. 0: as expected.
int open_without_following(int folder) {
  errno = 0;
  unique_fd link(kb_open_at(folder, "l1", O_RDONLY | O_NOFOLLOW | O_CLOEXEC,
                            kb_root::host()));
  if (link || errno != ELOOP)
    return 1;
  unique_fd file(kb_open_at(folder, "a.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC,
                            kb_root::host()));
  return file ? 0 : 2;
}

TEST(KbOpenAt, NoFollowLeavesALastLinkUnfollowed) {
  TempTree tree;
  tree.write("f/a.json", "A");
  link_as(tree, "a.json", "l1");
  unique_fd folder(open(tree.path("f").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(folder);
  EXPECT_EQ(open_without_following(folder.get()), 0);
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Resolution plain{"PlainFile", false, nothing, "a.json", 0};
    const int filtered = resolve_under_filter(plain, folder.get());
    _exit(filtered != 0 ? filtered : 10 + open_without_following(folder.get()));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 254)
    GTEST_SKIP() << "no seccomp filters or no openat2 here";
  EXPECT_EQ(WEXITSTATUS(status), 10) << "11: the link followed, 12: no file";
}

// An EPERM of the file's own is no refused call: writing to an immutable
// file fails as the kernel says, with openat2() in use or not.
TEST(KbOpenAt, AnImmutableFileIsNoRefusedCall) {
  if (geteuid() != 0)
    GTEST_SKIP() << "making a file immutable needs root";
  TempTree tree;
  tree.write("f/a.json", "A");
  unique_fd file(open(tree.path("f/a.json").c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  ASSERT_TRUE(file);
  if (ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0)
    GTEST_SKIP() << "no file flags here";
  const int plain = flags;
  flags |= FS_IMMUTABLE_FL;
  if (ioctl(file.get(), FS_IOC_SETFLAGS, &flags) != 0)
    GTEST_SKIP() << "no immutable files here";
  unique_fd folder(open(tree.path("f").c_str(), O_RDONLY | O_DIRECTORY));
  errno = 0;
  unique_fd written(kb_open_at(folder.get(), "a.json", O_WRONLY | O_CLOEXEC,
                               kb_root::host()));
  const int error = errno;
  flags = plain;
  ASSERT_EQ(ioctl(file.get(), FS_IOC_SETFLAGS, &flags), 0);
  EXPECT_FALSE(written);
  EXPECT_EQ(error, EPERM) << strerror(error);
}

struct MountCheck {
  std::string tree;
};

// In a private mount namespace: a tmpfs on f/sub is refused when reached by
// name, taken when an own link led there; a file bound onto another from
// the same file system is taken.
int open_across_mount(void *context) {
  const auto *check = static_cast<MountCheck *>(context);
  const std::string sub = check->tree + "/f/sub";
  if (mount("tmpfs", sub.c_str(), "tmpfs", 0, "size=64k") != 0)
    return 255;
  const int file = open((sub + "/b.json").c_str(), O_WRONLY | O_CREAT, 0600);
  if (file < 0 || close(file) != 0)
    return 255;
  unique_fd folder(
      open((check->tree + "/f").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  errno = 0;
  unique_fd by_name(
      kb_open_at(folder.get(), "sub/b.json", O_RDONLY, kb_root::host()));
  if (by_name || errno != EACCES)
    return 1;
  unique_fd folder_by_name(
      kb_open_at(folder.get(), "sub", O_RDONLY, kb_root::host()));
  if (folder_by_name || errno != EACCES)
    return 2;
  unique_fd through_link(
      kb_open_at(folder.get(), "ml/b.json", O_RDONLY, kb_root::host()));
  if (!through_link)
    return 3;
  // Only root binds within one file system; the device stays, and so does
  // the trust.
  const std::string own = check->tree + "/f/a.json";
  if (mount((check->tree + "/f/c.json").c_str(), own.c_str(), nullptr, MS_BIND,
            nullptr) != 0)
    return 255;
  unique_fd bound(
      kb_open_at(folder.get(), "a.json", O_RDONLY, kb_root::host()));
  return bound ? 0 : 4;
}

// Descriptor 0 is a descriptor like any other: with standard input closed
// the open that takes it succeeds, by either way of resolving (the walk's
// own descriptors take 0 first through a link).
TEST(KbOpenAt, OpensOntoDescriptorZero) {
  TempTree tree;
  tree.write("f/a.json", "A");
  ASSERT_EQ(symlink("a.json", tree.path("f/link.json").c_str()), 0);
  unique_fd folder(
      open(tree.path("f").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  unique_fd saved(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved);
  for (const char *name : {"a.json", "link.json"}) {
    ASSERT_EQ(close(STDIN_FILENO), 0);
    errno = 0;
    unique_fd fd(
        kb_open_at(folder.get(), name, O_RDONLY | O_CLOEXEC, kb_root::host()));
    const int error = errno;
    char got = 0;
    const bool read_a = fd && read(fd.get(), &got, 1) == 1 && got == 'A';
    const bool took_zero = fd.get() == 0;
    fd.reset();
    ASSERT_EQ(dup2(saved.get(), STDIN_FILENO), STDIN_FILENO);
    EXPECT_TRUE(read_a) << name << ": " << strerror(error);
    if (std::strcmp(name, "a.json") == 0) {
      EXPECT_TRUE(took_zero) << "the plain name's open takes descriptor 0";
    }
  }
}

TEST(KbOpenAt, AMountInsideIsRefusedUnlessALinkLedThere) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mount namespaces need root";
  TempTree tree;
  tree.mkdir("f/sub");
  tree.write("f/a.json", "A");
  tree.write("f/c.json", "C");
  ASSERT_EQ(symlink("sub", tree.path("f/ml").c_str()), 0);
  MountCheck check{tree.root()};
  EXPECT_EQ(in_private_mounts({}, open_across_mount, &check), 0);
}

} // namespace

namespace {

// Opens what is mounted in `tree` (see refuse_stalled_mounts): refused at
// once, and the listing passes the mounts by.
int check_stalled(const std::string &tree) {
  unique_fd folder(
      open((tree + "/f").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without mount IDs (old kernels, qemu-user) a file of an overlay cannot
  // be told from a mount, and is opened.
  struct statx seen;
  struct statfs where;
  const bool files_told =
      (statx(folder.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &seen) == 0 &&
       (seen.stx_mask & STATX_MNT_ID) != 0 && seen.stx_mnt_id != 0) ||
      (fstatfs(folder.get(), &where) == 0 &&
       where.f_type != OVERLAYFS_SUPER_MAGIC);
  for (const char *name : {"sub", "sub/b.json", "doc.json"}) {
    if (!files_told && std::strcmp(name, "doc.json") == 0)
      continue;
    errno = 0;
    unique_fd fd(
        kb_open_at(folder.get(), name, O_RDONLY | O_NONBLOCK, kb_root::host()));
    if (fd || errno != EACCES)
      return 1;
  }
  kb_list *raw = nullptr;
  if (!kb_get_files_in_folder_at(folder.get(), ".json", &raw,
                                 kb_sweep::temp_files, kb_root::host()))
    return 2;
  ListPtr list(raw);
  return kb_list_size(list.get()) == 2 ? 0 : 3; // a.json, doc.json
}

// A FUSE file system whose server never reads a request: every call that
// reaches it waits for good. Mounted on f/sub (a folder) and on f/doc.json
// (a file); the resolver must refuse both without one such call, and the
// listing must pass them by.
int refuse_stalled_mounts(void *context) {
  const auto *check = static_cast<MountCheck *>(context);
  const std::pair<const char *, const char *> mounts[] = {
      {"sub", "40000"}, {"doc.json", "100000"}};
  for (const auto &[name, root_mode] : mounts) {
    // One server per mount; it stays open, unread, until the check ends.
    const int server = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (server < 0)
      return 254;
    const std::string options = "fd=" + std::to_string(server) +
                                ",rootmode=" + root_mode +
                                ",user_id=0,group_id=0";
    if (mount("stall", (check->tree + "/f/" + name).c_str(), "fuse",
              MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return 254;
  }
  // A check that hangs is killed: under an emulator no other signal ends a
  // wait on such a mount.
  const pid_t checker = fork();
  if (checker == 0)
    _exit(check_stalled(check->tree));
  for (int tick = 0; tick < 100; ++tick) {
    int status = 0;
    if (waitpid(checker, &status, WNOHANG) == checker)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
    usleep(100000);
  }
  (void)kill(checker, SIGKILL);
  (void)waitpid(checker, nullptr, 0);
  return 6;
}

TEST(KbOpenAt, AMountThatNeverAnswersDoesNotHoldTheRun) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting needs root";
  TempTree tree;
  tree.mkdir("f/sub");
  tree.write("f/a.json", "{}");
  tree.write("f/doc.json", "{}");
  MountCheck check{tree.root()};
  const int result = in_private_mounts({}, refuse_stalled_mounts, &check);
  if (result == 254)
    GTEST_SKIP() << "no FUSE here";
  EXPECT_EQ(result, 0);
}

} // namespace

namespace {

// Mounts a FUSE file system whose server never answers on each of
// `mounts` (a path below the tree and its root mode: "40000" a folder,
// "100000" a file), then runs `check` in a child that is killed after 10 s
// (6: it hung). 254: no FUSE here.
int with_stalled_mounts(
    const std::string &tree,
    const std::vector<std::pair<std::string, const char *>> &mounts,
    int (*check)(const std::string &tree)) {
  for (const auto &[name, root_mode] : mounts) {
    const int server = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (server < 0)
      return 254;
    const std::string options = "fd=" + std::to_string(server) +
                                ",rootmode=" + root_mode +
                                ",user_id=0,group_id=0";
    if (mount("stall", (tree + "/" + name).c_str(), "fuse",
              MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return 254;
  }
  const pid_t checker = fork();
  if (checker == 0)
    _exit(check(tree));
  for (int tick = 0; tick < 100; ++tick) {
    int status = 0;
    if (waitpid(checker, &status, WNOHANG) == checker)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
    usleep(100000);
  }
  (void)kill(checker, SIGKILL);
  (void)waitpid(checker, nullptr, 0);
  return 6;
}

// Through a link of root's into "data", a folder the service account owns:
// a mount on a file there, and on a folder there, are refused at once.
int open_behind_link(const std::string &tree) {
  unique_fd folder(
      open((tree + "/f").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char *name : {"to-file.json", "to-folder/sub/b.json"}) {
    errno = 0;
    unique_fd fd(
        kb_open_at(folder.get(), name, O_RDONLY | O_NONBLOCK, kb_root::host()));
    if (fd || errno != EACCES)
      return 1;
  }
  // Root's own folder past the link: the administrator's mounts are taken.
  unique_fd fd(
      kb_open_at(folder.get(), "to-root/b.json", O_RDONLY, kb_root::host()));
  return fd ? 0 : 2;
}

struct BehindLink {
  std::string tree;
};

int refuse_stalled_behind_link(void *context) {
  const std::string &tree = static_cast<BehindLink *>(context)->tree;
  // A mount of root's in root's own folder: a tmpfs with a document.
  const std::string root_mount = tree + "/root-data/mounted";
  if (mount("tmpfs", root_mount.c_str(), "tmpfs", 0, "size=64k") != 0)
    return 255;
  const int file =
      open((root_mount + "/b.json").c_str(), O_WRONLY | O_CREAT, 0600);
  if (file < 0 || close(file) != 0)
    return 255;
  return with_stalled_mounts(
      tree, {{"data/doc.json", "100000"}, {"data/sub", "40000"}},
      open_behind_link);
}

// "data" is a folder others than root may change: the account's own, or
// root's with a group that may write it.
TEST(KbOpenAt, AMountPastALinkInTheAccountsFolderIsRefused) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mounting needs root";
  struct Case {
    const char *name;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"the account's", stranger, 0755},
      {"root's, its group may write", 0, 0775},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    tree.write("f/a.json", "{}");
    tree.write("data/doc.json", "{}");
    tree.mkdir("data/sub");
    tree.mkdir("root-data/mounted");
    ASSERT_EQ(chown(tree.path("data").c_str(), c.owner, stranger), 0);
    ASSERT_EQ(chmod(tree.path("data").c_str(), c.mode), 0);
    ASSERT_EQ(symlink(tree.path("data/doc.json").c_str(),
                      tree.path("f/to-file.json").c_str()),
              0);
    ASSERT_EQ(
        symlink(tree.path("data").c_str(), tree.path("f/to-folder").c_str()),
        0);
    ASSERT_EQ(symlink(tree.path("root-data/mounted").c_str(),
                      tree.path("f/to-root").c_str()),
              0);
    BehindLink check{tree.root()};
    const int result =
        in_private_mounts({}, refuse_stalled_behind_link, &check);
    if (result == 254)
      GTEST_SKIP() << "no FUSE here";
    EXPECT_EQ(result, 0) << "1: not refused, 2: root's mount refused, 6: hung";
  }
}

} // namespace

// A disk with a volatile write cache, as a one-file FUSE file system: a loop
// device (buffered) on /disk.img sees a device that keeps every write in its
// cache until the next flush request, which the block layer sends here as an
// FSYNC. A cut records what a power cut at that moment could leave; the
// device goes on, so one run yields many cuts, each turned into images later.
//
//   volatile_disk serve BASE CUTS MOUNTPOINT [FUSE OPTION...]
//     serves BASE (read once, never written) as /disk.img. /control takes
//     lines: "cut" (now), "writes N" (after every N-th write, 0 = off),
//     "flushes on|off" (at every flush, before it acts), "at-write K" and
//     "at-flush F" (once, counted from the start), "label TEXT" (goes into
//     the names of later cuts). /status reads "writes W flushes F cuts C
//     cached B". A cut is CUTS/NNNNN.<event>.<label>.
//   volatile_disk image BASE CUT MODE SEED OUT
//     writes the after-power image OUT. MODE: "drop" (flushed blocks only),
//     "subset" (each cached write survives with probability 1/2; later
//     writes to a block win), "prefix" (the cache drains in order up to a
//     random point); "+torn" after either lets one cached write land in
//     part, its 512-byte sectors mixed old and new, and prints "torn block
//     B sectors M of C".
#define FUSE_USE_VERSION 31

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fuse.h>

namespace {

constexpr size_t block_size = 4096;
constexpr size_t sector_size = 512;
constexpr unsigned sectors = block_size / sector_size;
constexpr unsigned all_sectors = (1u << sectors) - 1;
const char magic[8] = {'V', 'C', 'U', 'T', '0', '0', '0', '1'};

using Block = std::array<char, block_size>;

// One block's part of a write: the sectors it covered and the block after it.
struct Cached {
  uint64_t block;
  uint32_t mask;
  Block data;
};

struct Fd {
  int fd = -1;
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd >= 0)
      (void)close(fd);
  }
};

// All `size` bytes through `transfer` (read or write), which may move fewer
// at a time; false on a failure or an early end.
template <typename Transfer, typename Byte>
bool transfer_all(Transfer transfer, int fd, Byte *at, size_t size) {
  while (size > 0) {
    ssize_t done = transfer(fd, at, size);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return false;
    at += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

bool read_all(int fd, void *buffer, size_t size) {
  return transfer_all(read, fd, static_cast<char *>(buffer), size);
}

bool write_all(int fd, const void *buffer, size_t size) {
  return transfer_all(write, fd, static_cast<const char *>(buffer), size);
}

bool load_file(const char *path, std::vector<char> &content) {
  Fd file(open(path, O_RDONLY | O_CLOEXEC));
  struct stat status;
  if (file.fd < 0 || fstat(file.fd, &status) != 0) {
    std::perror(path);
    return false;
  }
  content.resize(static_cast<size_t>(status.st_size));
  if (!read_all(file.fd, content.data(), content.size())) {
    std::fprintf(stderr, "%s: short read\n", path);
    return false;
  }
  return true;
}

void apply(std::vector<char> &image, const Cached &write, uint32_t mask) {
  for (unsigned s = 0; s < sectors; ++s)
    if (mask & write.mask & (1u << s))
      std::memcpy(image.data() + write.block * block_size + s * sector_size,
                  write.data.data() + s * sector_size, sector_size);
}

// The device: what reads see, what survives a power cut, and what is only
// in the cache.
struct Device {
  std::vector<char> current;
  std::vector<char> durable;
  std::vector<bool> touched; // durable differs from the base there
  std::vector<Cached> cache;
  std::string cuts;
  std::string label = "-";
  unsigned long long writes = 0, flushes = 0, cut_count = 0;
  unsigned long long every_writes = 0, at_write = 0, at_flush = 0;
  bool every_flush = false;

  bool save_cut(const std::string &event) {
    char name[32];
    std::snprintf(name, sizeof name, "%05llu", ++cut_count);
    std::string path = cuts + "/" + name + "." + event + "." + label;
    Fd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.fd < 0)
      return false;
    uint64_t header[3] = {current.size(), 0, cache.size()};
    for (bool t : touched)
      header[1] += t;
    if (!write_all(file.fd, magic, sizeof magic) ||
        !write_all(file.fd, header, sizeof header))
      return false;
    for (uint64_t b = 0; b < touched.size(); ++b)
      if (touched[b] &&
          (!write_all(file.fd, &b, sizeof b) ||
           !write_all(file.fd, durable.data() + b * block_size, block_size)))
        return false;
    for (const Cached &c : cache)
      if (!write_all(file.fd, &c.block, sizeof c.block) ||
          !write_all(file.fd, &c.mask, sizeof c.mask) ||
          !write_all(file.fd, c.data.data(), block_size))
        return false;
    return true;
  }

  int write(const char *buffer, size_t size, off_t offset) {
    if (offset < 0 || static_cast<size_t>(offset) + size > current.size())
      return -ENOSPC;
    std::memcpy(current.data() + offset, buffer, size);
    size_t end = static_cast<size_t>(offset) + size;
    for (size_t b = static_cast<size_t>(offset) / block_size;
         b * block_size < end; ++b) {
      Cached c{b, 0, {}};
      for (unsigned s = 0; s < sectors; ++s) {
        size_t first = b * block_size + s * sector_size;
        if (first < end && first + sector_size > static_cast<size_t>(offset))
          c.mask |= 1u << s;
      }
      std::memcpy(c.data.data(), current.data() + b * block_size, block_size);
      cache.push_back(c);
    }
    ++writes;
    bool cut =
        (every_writes && writes % every_writes == 0) || writes == at_write;
    if (cut && !save_cut("write-" + std::to_string(writes)))
      return -EIO;
    return static_cast<int>(size);
  }

  int flush() {
    ++flushes;
    if ((every_flush || flushes == at_flush) &&
        !save_cut("flush-" + std::to_string(flushes)))
      return -EIO;
    for (const Cached &c : cache) {
      apply(durable, c, all_sectors);
      touched[c.block] = true;
    }
    cache.clear();
    return 0;
  }

  bool control(const std::string &line) {
    size_t space = line.find(' ');
    std::string verb = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "cut")
      return save_cut("control");
    if (verb == "writes")
      every_writes = std::strtoull(rest.c_str(), nullptr, 10);
    else if (verb == "at-write")
      at_write = std::strtoull(rest.c_str(), nullptr, 10);
    else if (verb == "at-flush")
      at_flush = std::strtoull(rest.c_str(), nullptr, 10);
    else if (verb == "flushes")
      every_flush = rest == "on";
    else if (verb == "label" && !rest.empty() &&
             rest.find_first_of("/.") == std::string::npos)
      label = rest;
    else
      return false;
    return true;
  }

  std::string status() const {
    return "writes " + std::to_string(writes) + " flushes " +
           std::to_string(flushes) + " cuts " + std::to_string(cut_count) +
           " cached " + std::to_string(cache.size()) + "\n";
  }
};

Device device;
const char disk_path[] = "/disk.img";
const char control_path[] = "/control";
const char status_path[] = "/status";

int get_attributes(const char *path, struct stat *status, fuse_file_info *) {
  std::memset(status, 0, sizeof *status);
  status->st_nlink = 1;
  if (std::strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
  } else if (std::strcmp(path, disk_path) == 0) {
    status->st_mode = S_IFREG | 0600;
    status->st_size = static_cast<off_t>(device.current.size());
    status->st_blocks = status->st_size / 512;
  } else if (std::strcmp(path, control_path) == 0) {
    status->st_mode = S_IFREG | 0200;
  } else if (std::strcmp(path, status_path) == 0) {
    status->st_mode = S_IFREG | 0444;
    status->st_size = static_cast<off_t>(device.status().size());
  } else {
    return -ENOENT;
  }
  return 0;
}

int list(const char *path, void *buffer, fuse_fill_dir_t fill, off_t,
         fuse_file_info *, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0)
    return -ENOENT;
  for (const char *name :
       {".", "..", disk_path + 1, control_path + 1, status_path + 1})
    fill(buffer, name, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int open_file(const char *path, fuse_file_info *info) {
  if (std::strcmp(path, disk_path) == 0)
    return 0;
  // The counters and commands must not meet the page cache.
  info->direct_io = 1;
  if (std::strcmp(path, status_path) == 0)
    return (info->flags & O_ACCMODE) == O_RDONLY ? 0 : -EACCES;
  if (std::strcmp(path, control_path) == 0)
    return (info->flags & O_ACCMODE) == O_WRONLY ? 0 : -EACCES;
  return -ENOENT;
}

int read_file(const char *path, char *buffer, size_t size, off_t offset,
              fuse_file_info *) {
  const char *source = device.current.data();
  size_t length = device.current.size();
  std::string text;
  if (std::strcmp(path, status_path) == 0) {
    text = device.status();
    source = text.data();
    length = text.size();
  } else if (std::strcmp(path, disk_path) != 0) {
    return -EACCES;
  }
  if (offset < 0 || static_cast<size_t>(offset) >= length)
    return 0;
  size = std::min(size, length - static_cast<size_t>(offset));
  std::memcpy(buffer, source + offset, size);
  return static_cast<int>(size);
}

int write_file(const char *path, const char *buffer, size_t size, off_t offset,
               fuse_file_info *) {
  if (std::strcmp(path, disk_path) == 0)
    return device.write(buffer, size, offset);
  if (std::strcmp(path, control_path) != 0)
    return -EACCES;
  std::string text(buffer, size);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && !device.control(line))
      return -EINVAL;
    start = end + 1;
  }
  return static_cast<int>(size);
}

int truncate_file(const char *path, off_t size, fuse_file_info *) {
  if (std::strcmp(path, control_path) == 0)
    return 0;
  if (std::strcmp(path, disk_path) != 0)
    return -EACCES;
  return static_cast<size_t>(size) == device.current.size() ? 0 : -EPERM;
}

int sync_file(const char *path, int, fuse_file_info *) {
  return std::strcmp(path, disk_path) == 0 ? device.flush() : 0;
}

void *initialise(fuse_conn_info *connection, fuse_config *config) {
  // With a writeback cache the kernel would complete loop writes before
  // they reach the device, and fold them.
  connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  config->kernel_cache = 0;
  return nullptr;
}

int serve(int argc, char **argv) {
  if (!load_file(argv[2], device.current))
    return 1;
  if (device.current.size() % block_size != 0) {
    std::fprintf(stderr, "%s: not a whole number of 4 KiB blocks\n", argv[2]);
    return 1;
  }
  device.durable = device.current;
  device.touched.assign(device.current.size() / block_size, false);
  device.cuts = argv[3];

  fuse_operations operations{};
  operations.init = initialise;
  operations.getattr = get_attributes;
  operations.readdir = list;
  operations.open = open_file;
  operations.read = read_file;
  operations.write = write_file;
  operations.truncate = truncate_file;
  operations.fsync = sync_file;

  // One thread: requests are served in the order they arrive.
  std::vector<char *> fuse_args{argv[0], const_cast<char *>("-f"),
                                const_cast<char *>("-s")};
  fuse_args.insert(fuse_args.end(), argv + 4, argv + argc);
  return fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(),
                   &operations, nullptr);
}

// The base, mapped privately so that only the blocks a cut changes are
// copied, and which blocks the written image needs (the base is sparse).
struct Image {
  char *data = nullptr;
  size_t size = 0;
  std::vector<bool> wanted;

  Image() = default;
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;
  ~Image() {
    if (data != nullptr)
      (void)munmap(data, size);
  }

  bool map(const char *path) {
    Fd file(open(path, O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (file.fd < 0 || fstat(file.fd, &status) != 0 || status.st_size <= 0 ||
        status.st_size % static_cast<off_t>(block_size) != 0)
      return false;
    size = static_cast<size_t>(status.st_size);
    void *at =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.fd, 0);
    if (at == MAP_FAILED)
      return false;
    data = static_cast<char *>(at);
    wanted.assign(size / block_size, false);
    off_t from = 0;
    while ((from = lseek(file.fd, from, SEEK_DATA)) >= 0) {
      off_t to = lseek(file.fd, from, SEEK_HOLE);
      if (to < 0)
        return false;
      for (off_t b = from / static_cast<off_t>(block_size);
           b * static_cast<off_t>(block_size) < to; ++b)
        wanted[static_cast<size_t>(b)] = true;
      from = to;
    }
    return errno == ENXIO;
  }

  void put(uint64_t block, const char *content, uint32_t mask) {
    for (unsigned s = 0; s < sectors; ++s)
      if (mask & (1u << s))
        std::memcpy(data + block * block_size + s * sector_size,
                    content + s * sector_size, sector_size);
    wanted[block] = true;
  }

  bool save(const char *path) const {
    Fd out(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.fd < 0 || ftruncate(out.fd, static_cast<off_t>(size)) != 0)
      return false;
    for (size_t b = 0; b < wanted.size(); ++b)
      if (wanted[b] && pwrite(out.fd, data + b * block_size, block_size,
                              static_cast<off_t>(b * block_size)) !=
                           static_cast<ssize_t>(block_size))
        return false;
    return true;
  }
};

bool load_cut(const char *path, Image &image, std::vector<Cached> &cache) {
  Fd file(open(path, O_RDONLY | O_CLOEXEC));
  char seen[sizeof magic];
  uint64_t header[3];
  size_t blocks = image.size / block_size;
  if (file.fd < 0 || !read_all(file.fd, seen, sizeof seen) ||
      std::memcmp(seen, magic, sizeof magic) != 0 ||
      !read_all(file.fd, header, sizeof header) || header[0] != image.size)
    return false;
  Block content;
  for (uint64_t i = 0; i < header[1]; ++i) {
    uint64_t b;
    if (!read_all(file.fd, &b, sizeof b) || b >= blocks ||
        !read_all(file.fd, content.data(), block_size))
      return false;
    image.put(b, content.data(), all_sectors);
  }
  cache.resize(header[2]);
  for (Cached &c : cache)
    if (!read_all(file.fd, &c.block, sizeof c.block) ||
        !read_all(file.fd, &c.mask, sizeof c.mask) || c.block >= blocks ||
        !read_all(file.fd, c.data.data(), block_size))
      return false;
  return true;
}

// Some but not all of the sectors the write covered, when it covered two.
uint32_t torn_mask(const Cached &c, std::mt19937_64 &random) {
  if (__builtin_popcount(c.mask) < 2)
    return 0;
  uint32_t mask;
  do
    mask = static_cast<uint32_t>(random()) & c.mask;
  while (mask == 0 || mask == c.mask);
  return mask;
}

int make_image(char **argv) {
  std::string mode = argv[4];
  bool torn = mode.size() > 5 && mode.compare(mode.size() - 5, 5, "+torn") == 0;
  if (torn)
    mode.resize(mode.size() - 5);
  if (mode != "drop" && mode != "subset" && mode != "prefix") {
    std::fprintf(stderr, "unknown mode %s\n", argv[4]);
    return 2;
  }
  Image image;
  std::vector<Cached> cache;
  if (!image.map(argv[2])) {
    std::fprintf(stderr, "%s: cannot map it as an image\n", argv[2]);
    return 1;
  }
  if (!load_cut(argv[3], image, cache)) {
    std::fprintf(stderr, "%s: not a cut of %s\n", argv[3], argv[2]);
    return 1;
  }
  std::mt19937_64 random(std::strtoull(argv[5], nullptr, 10));
  size_t n = cache.size();
  // Which writes land whole; the one at "tear" may land in part.
  std::vector<bool> lands(n, false);
  size_t tear = 0;
  if (mode == "subset") {
    for (size_t i = 0; i < n; ++i)
      lands[i] = random() & 1;
    tear = n == 0 ? 0 : random() % n;
  } else if (mode == "prefix") {
    size_t point = random() % (n + 1);
    for (size_t i = 0; i < point; ++i)
      lands[i] = true;
    tear = point;
  }
  for (size_t i = 0; i < n; ++i) {
    if (torn && i == tear) {
      uint32_t mask = torn_mask(cache[i], random);
      image.put(cache[i].block, cache[i].data.data(), cache[i].mask & mask);
      // The caller may judge a torn superblock apart.
      std::printf("torn block %llu sectors %02x of %02x\n",
                  static_cast<unsigned long long>(cache[i].block), mask,
                  cache[i].mask);
    } else if (lands[i]) {
      image.put(cache[i].block, cache[i].data.data(), cache[i].mask);
    }
  }
  if (!image.save(argv[6])) {
    std::perror(argv[6]);
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 5 && std::strcmp(argv[1], "serve") == 0)
    return serve(argc, argv);
  if (argc == 7 && std::strcmp(argv[1], "image") == 0)
    return make_image(argv);
  std::fputs(
      "usage: volatile_disk serve BASE CUTS MOUNTPOINT [FUSE OPTION...]\n"
      "       volatile_disk image BASE CUT MODE SEED OUT\n",
      stderr);
  return 2;
}

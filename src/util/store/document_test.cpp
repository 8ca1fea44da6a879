#include "util/store/document.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <csignal>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/tree.hpp"

namespace {

struct Loaded {
  bool ok;
  bool missing;
  std::string error;
  std::string text;
};

Loaded load(const TempTree &tree, const char *name) {
  held_folder folder;
  const std::string path = tree.path("f");
  EXPECT_TRUE(open_folder_at(AT_FDCWD, path.c_str(), path, &folder, follow::any,
                             kb_root::host()));
  JsonPtr document;
  json_error_t error{};
  bool missing = false;
  std::string text;
  const std::string file = path + "/" + name;
  lease_wait leases;
  const bool ok = load_document(&leases, folder, name, file.c_str(), &document,
                                &error, &missing, &text);
  EXPECT_EQ(ok, document != nullptr);
  return {ok, missing, ok || missing ? "" : error.text, text};
}

TEST(LoadDocument, ReadsARegularFileOrALinkToOne) {
  TempTree tree;
  tree.write("f/a.json", R"({"a": [1, 2]})");
  ASSERT_EQ(symlink("a.json", tree.path("f/link.json").c_str()), 0);
  for (const char *name : {"a.json", "link.json"}) {
    const Loaded loaded = load(tree, name);
    EXPECT_TRUE(loaded.ok) << name << ": " << loaded.error;
    EXPECT_EQ(loaded.text, R"({"a": [1, 2]})") << name;
  }
}

// What is not a regular file is refused without being read: a FIFO or a
// terminal would otherwise hold the run forever.
TEST(LoadDocument, RefusesWhatIsNotARegularFile) {
  TempTree tree;
  tree.mkdir("f/dir.json");
  ASSERT_EQ(mkfifo(tree.path("f/fifo.json").c_str(), 0600), 0);
  ASSERT_EQ(symlink("fifo.json", tree.path("f/fifolink.json").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", tree.path("f/device.json").c_str()), 0);
  for (const char *name :
       {"dir.json", "fifo.json", "fifolink.json", "device.json"}) {
    const Loaded loaded = load(tree, name);
    EXPECT_FALSE(loaded.ok) << name;
    EXPECT_FALSE(loaded.missing) << name;
    EXPECT_EQ(loaded.error, "unable to open " + tree.path("f/") + name +
                                ": not a regular file");
  }
}

TEST(LoadDocument, MissingFile) {
  TempTree tree;
  tree.mkdir("f");
  ASSERT_EQ(symlink("nowhere", tree.path("f/dangling.json").c_str()), 0);
  EXPECT_TRUE(load(tree, "gone.json").missing);
  EXPECT_TRUE(load(tree, "dangling.json").missing);
}

// The trail quotes the parser's text, which must read as it did when
// documents were loaded from their path.
TEST(LoadDocument, ParseErrorsReadAsTheFileLoadersDo) {
  const std::string inputs[] = {
      R"({"a": )",
      "",
      "[",
      "\"text\"",
      "{} trailing",
      std::string("{\"a\0\": 1}", 10),
      "{\"\xff\": 1}",
      "{\"a\": 1,}",
      std::string(70000, '['),
  };
  int index = 0;
  for (const std::string &input : inputs) {
    TempTree tree;
    const std::string name = "doc" + std::to_string(index++) + ".json";
    tree.write("f/" + name, input);
    json_error_t expected;
    JsonPtr reference(
        json_load_file(tree.path("f/" + name).c_str(), 0, &expected));
    ASSERT_EQ(reference, nullptr) << input;
    const Loaded loaded = load(tree, name.c_str());
    EXPECT_FALSE(loaded.ok);
    EXPECT_EQ(loaded.error, expected.text) << input.substr(0, 20);
  }
}

// Documents up to the read buffer are parsed whole, longer ones fed to the
// parser: either way the document and the text read are the file's.
TEST(LoadDocument, LoadsWholeAroundTheReadBuffer) {
  for (const std::size_t size :
       {std::size_t{2}, std::size_t{16383}, std::size_t{16384},
        std::size_t{16385}, std::size_t{40000}}) {
    TempTree tree;
    // {"p": "xxx..."} padded to `size` bytes.
    const std::string input =
        "{\"p\": \"" + std::string(size > 9 ? size - 9 : 0, 'x') + "\"}";
    const std::string text = size > 9 ? input : "{}";
    ASSERT_EQ(text.size(), size);
    tree.write("f/d.json", text);
    const Loaded loaded = load(tree, "d.json");
    EXPECT_TRUE(loaded.ok) << size << ": " << loaded.error;
    EXPECT_EQ(loaded.text, text) << size;
    held_folder folder;
    const std::string path = tree.path("f");
    ASSERT_TRUE(open_folder_at(AT_FDCWD, path.c_str(), path, &folder,
                               follow::any, kb_root::host()));
    JsonPtr document, expected(json_loads(text.c_str(), 0, nullptr));
    json_error_t error{};
    lease_wait leases;
    ASSERT_TRUE(load_document(&leases, folder, "d.json",
                              (path + "/d.json").c_str(), &document, &error));
    EXPECT_TRUE(json_equal(document.get(), expected.get())) << size;
  }
}

TEST(LoadDocument, OpenFailureNamesThePath) {
  TempTree tree;
  tree.write("f/plain", "x");
  held_folder folder;
  const std::string path = tree.path("f");
  ASSERT_TRUE(open_folder_at(AT_FDCWD, path.c_str(), path, &folder, follow::any,
                             kb_root::host()));
  JsonPtr document;
  json_error_t error{};
  const std::string file = path + "/plain/inner.json";
  lease_wait leases;
  EXPECT_FALSE(load_document(&leases, folder, "plain/inner.json", file.c_str(),
                             &document, &error));
  EXPECT_STREQ(error.text,
               ("unable to open " + file + ": Not a directory").c_str());
}

// A second name for a file is another account's way to have it read.
TEST(LoadDocument, RefusesAFileWithMoreThanOneLink) {
  TempTree tree;
  tree.write("f/a.json", "{}");
  ASSERT_EQ(link(tree.path("f/a.json").c_str(), tree.path("f/b.json").c_str()),
            0);
  for (const char *name : {"a.json", "b.json"}) {
    const Loaded loaded = load(tree, name);
    EXPECT_FALSE(loaded.ok) << name;
    EXPECT_EQ(loaded.error, "unable to open " + tree.path("f/") + name +
                                ": more than one link");
  }
}

// Memory follows what the file holds: a file that claims a gigabyte but
// holds a document and then zeros stops at the first zero.
TEST(LoadDocument, ReadsOnlyUpToTheFirstInvalidByte) {
  TempTree tree;
  tree.write("f/sparse.json", R"({"a": 1})");
  ASSERT_EQ(truncate(tree.path("f/sparse.json").c_str(), 1LL << 30), 0);
  const Loaded loaded = load(tree, "sparse.json");
  EXPECT_FALSE(loaded.ok);
  EXPECT_EQ(loaded.error, "end of file expected near end of file");
  EXPECT_LT(loaded.text.size(), 1u << 20);
}

// The parser quotes what it read; the quote must be safe text too.
TEST(LoadDocument, QuotedContentIsEscaped) {
  TempTree tree;
  tree.write("f/a.json", "{\"a\": \"\xc2\x9b\xe2\x80\xae\x1b\"}");
  EXPECT_EQ(load(tree, "a.json").error,
            "control character 0x1b near '\"\\xc2\\x9b\\xe2\\x80\\xae'");
}

int lease_fd = -1;

extern "C" void let_go(int) { (void)fcntl(lease_fd, F_SETLEASE, F_UNLCK); }

// Another holds a write lease: the open is refused (the load does not
// block) until the holder lets go, which it does when told.
TEST(LoadDocument, WaitsForALeaseToBeGivenUp) {
  TempTree tree;
  tree.write("f/a.json", "{}");
  lease_fd = open(tree.path("f/a.json").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lease_fd, 0);
  struct sigaction action {
  }, earlier{};
  action.sa_handler = let_go;
  ASSERT_EQ(sigaction(SIGIO, &action, &earlier), 0);
  if (fcntl(lease_fd, F_SETLEASE, F_WRLCK) != 0) {
    const int error = errno;
    close(lease_fd);
    (void)sigaction(SIGIO, &earlier, nullptr);
    GTEST_SKIP() << "no lease here: " << strerror(error);
  }
  const Loaded loaded = load(tree, "a.json");
  EXPECT_TRUE(loaded.ok) << loaded.error;
  EXPECT_EQ(fcntl(lease_fd, F_GETLEASE), F_UNLCK);
  close(lease_fd);
  (void)sigaction(SIGIO, &earlier, nullptr);
}
} // namespace

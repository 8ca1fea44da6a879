/*
 * Runs one upgrade step over a temporary tree holding a single document, then compares result,
 * printed trail and stored file with the table case. The status taken before the step is the
 * baseline that shows whether the file was written.
 */
#include "support/document_case.hpp"

#include <vector>

#include <unistd.h>

#include "support/capture.hpp"
#include "support/tree.hpp"

std::string with_paths(std::string text, const std::string &folder,
                       const std::string &path) {
  const std::pair<std::string, std::string> marks[] = {{"{path}", path},
                                                       {"{folder}", folder}};
  for (const auto &[mark, value] : marks) {
    // The search resumes behind the inserted value, so a value containing its own mark cannot loop
    // for ever.
    for (auto at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

void check_document_case(const DocumentCase &c, const char *folder_name,
                         Step step) {
  TempTree tree;
  const target where = test_target(tree);
  const std::string folder = where.folder + "/" + folder_name;
  const std::string path = folder + "/doc.json";
  tree.write(std::string("sonorel/") + folder_name + "/doc.json", c.before);
  const struct stat before = stat_of(path);

  StdoutCapture out;
  const bool ok = step(where);
  // Comes first because text() also restores the real standard output, where failures are
  // reported.
  EXPECT_EQ(out.text(), with_paths(c.lines, folder, path));
  EXPECT_EQ(ok, c.ok);

  const struct stat after = stat_of(path);
  if (c.after == nullptr) {
    EXPECT_EQ(read_file(path), c.before);
    // Equal text alone would not reveal a rewrite: a replaced file shows by its inode, one written
    // in place by its mtime.
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
    EXPECT_EQ(after.st_mtime, before.st_mtime) << "rewritten";
  } else {
    EXPECT_EQ(read_file(path), c.after);
    EXPECT_NE(after.st_mtime, before.st_mtime) << "not written";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, geteuid());
  }
  // A temporary or backup file left beside the document fails the case.
  EXPECT_EQ(list_folder(folder), std::vector<std::string>{"doc.json"});
}

std::string
document_case_name(const testing::TestParamInfo<DocumentCase> &info) {
  return info.param.name;
}

void PrintTo(const DocumentCase &c, std::ostream *out) { *out << c.name; }

#include "driver/trail.hpp"

#include <cstdio>
#include <iostream>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/capture.hpp"
#include "support/tree.hpp"
#include "util/store/document.hpp"
#include "util/store/say.hpp"

namespace {

// A commit that fails on a document of each owner ends the trail as that
// owner's step would have, had it stored the document at once: the store
// line, the step's own line, then the step's driver line, whichever step
// was running when the commit came.
struct OwnerCase {
  const char *name;
  store_owner whose;
  const char *folder; // where the document lies in the configuration folder
  const char *after;  // what follows the store line
};

const OwnerCase owner_cases[] = {
    {"Conf", store_owner::conf, "", "<3> Failed upgrading sonorel conf file\n"},
    {"Netsend", store_owner::netsend, "netsend",
     "<3> Failed to iterate through all files in @/netsend\n"
     "<3> Failed upgrading netsend conf file(s)\n"},
    {"Netrecv", store_owner::netrecv, "netrecv",
     "<3> Failed to iterate through all files in @/netrecv\n"
     "<3> Failed upgrading netrecv conf file(s)\n"},
    {"LocalplayStream", store_owner::localplay_stream, "netsend",
     "<3> Failed to iterate and detect all localplay only sources\n"
     "<3> Failed upgrading the local play sources\n"},
    {"LocalplayReceive", store_owner::localplay_receive, "netrecv",
     "<3> Failed upgrading the local play sources\n"},
};

void PrintTo(const OwnerCase &c, std::ostream *os) { *os << c.name; }

class FailedCommitTrail : public testing::TestWithParam<OwnerCase> {};

std::string with_folder(std::string text, const std::string &folder) {
  for (std::size_t at; (at = text.find('@')) != std::string::npos;)
    text.replace(at, 1, folder);
  return text;
}

TEST_P(FailedCommitTrail, EndsWithTheOwnersLines) {
  const OwnerCase &c = GetParam();
  TempTree tree;
  const target where = test_target(tree);
  // A non-empty folder in place of the document: its rename fails.
  tree.mkdir("sonorel/netsend/x.json/full");
  tree.mkdir("sonorel/netrecv/x.json/full");
  tree.mkdir("sonorel/x.json/full");
  config_tree opened;
  ASSERT_TRUE(open_config_tree(where, &opened));
  for (held_folder *held : {&opened.netsend, &opened.netrecv}) {
    const std::string name = held == &opened.netsend ? "netsend" : "netrecv";
    ASSERT_TRUE(open_folder_at(opened.root.fd.get(), name.c_str(),
                               where.folder + "/" + name, held, follow::any,
                               kb_root::host()));
  }
  const std::string folder = c.folder;
  const held_folder &into = folder == "netsend"   ? opened.netsend
                            : folder == "netrecv" ? opened.netrecv
                                                  : opened.root;
  const std::string path = into.path + "/x.json";
  StdoutCapture out;
  ASSERT_TRUE(store_text(&opened, into, "x.json", path.c_str(), "{}", c.whose));
  run_trail trail;
  EXPECT_FALSE(commit_staged(&opened, &trail));
  EXPECT_EQ(end_failed_run(trail, step_localplay), 1);
  EXPECT_EQ(out.text(), "<3> Failed to rename the temporary file of " + path +
                            ": Is a directory\n<3> Failed to store " + path +
                            "\n" + with_folder(c.after, where.folder));
}

INSTANTIATE_TEST_SUITE_P(Owners, FailedCommitTrail,
                         testing::ValuesIn(owner_cases),
                         [](const auto &info) { return info.param.name; });

// A step that fails ends the trail with its own line when everything staged
// before it is stored.
TEST(RunTrail, StepLineWhenTheCommitWorked) {
  TempTree tree;
  const target where = test_target(tree);
  tree.mkdir("sonorel");
  config_tree opened;
  ASSERT_TRUE(open_config_tree(where, &opened));
  const std::string path = opened.root.path + "/conf.json";
  StdoutCapture out;
  run_trail trail;
  EXPECT_FALSE(attempt_staged(&opened, &trail, [&] {
    EXPECT_TRUE(store_text(&opened, opened.root, "conf.json", path.c_str(),
                           "{}", store_owner::conf));
    puts("<3> the step's cause");
    return false;
  }));
  EXPECT_EQ(end_failed_run(trail, step_netrecv), 1);
  EXPECT_EQ(out.text(), "<3> the step's cause\n"
                        "<3> Failed upgrading netrecv conf file(s)\n");
  EXPECT_EQ(read_file(path), "{}") << "stored before the failure was told";
}

// Lines held while documents are staged reach standard output only when
// the holder lets them; dropped ones never do.
TEST(HeldLines, PrintedAtTheEndOrDropped) {
  StdoutCapture out;
  {
    held_lines held(true);
    puts("<3> held");
    held.stop();
    puts("<3> after the commit");
  }
  {
    held_lines held(true);
    puts("<3> dropped");
    held.stop();
    held.drop();
  }
  {
    held_lines held(false);
    puts("<3> not held");
  }
  EXPECT_EQ(out.text(), "<3> after the commit\n<3> held\n<3> not held\n");
}

// The hold is of standard output itself: whatever route a line takes there
// while it holds, the line is held in its place.
TEST(HeldLines, HoldWhateverWritesToStandardOutput) {
  StdoutCapture out;
  say("<3> before");
  {
    held_lines held(true);
    say("<3> through the trail");
    std::cout << "<3> through a C++ stream" << std::endl;
    const std::string raw = "<3> written to the descriptor\n";
    EXPECT_EQ(write(STDOUT_FILENO, raw.data(), raw.size()),
              static_cast<ssize_t>(raw.size()));
    sayf("<3> %s\n", "formatted");
    held.stop();
    say("<3> after the hold");
  }
  EXPECT_EQ(out.text(), "<3> before\n"
                        "<3> after the hold\n"
                        "<3> through the trail\n"
                        "<3> through a C++ stream\n"
                        "<3> written to the descriptor\n"
                        "<3> formatted\n");
}

} // namespace

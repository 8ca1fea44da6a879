#include "conf/conf.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "support/steps.hpp"
#include "support/tree.hpp"

namespace {

struct ConfCase {
  const char *name;
  std::optional<std::string> input; // nullopt: no conf.json at all
  bool ok;
  std::string lines;
  std::optional<bool> managed;       // nullopt: must stay untouched
  std::optional<std::string> stored; // nullopt: file not written
};

void PrintTo(const ConfCase &c, std::ostream *os) { *os << c.name; }

class ConfTest : public testing::TestWithParam<ConfCase> {};

const char two_entries[] = R"({
  "DeviceInfo": {"Manager": "m", "Name": "box"},
  "Registered": {
    "a": {"LoopbackId": 0, "User": "a"},
    "b": {"OmitMacSrcId": true, "LoopbackId": 1}
  },
  "DefaultState": {}, "Version": 3, "Port": 1, "Gain": 0.123456
})";

const char two_entries_upgraded[] = R"({
  "DeviceInfo": {
    "Manager": "m",
    "Name": "box"
  },
  "Registered": {
    "a": {
      "LoopbackId": 1,
      "User": "a",
      "OmitMacSrcId": false
    },
    "b": {
      "OmitMacSrcId": true,
      "LoopbackId": 2
    },
    "HOLVAAudio": {
      "LoopbackId": 0,
      "User": "streamer",
      "OmitMacSrcId": false
    }
  },
  "Gain": 0.1235
})";

const char monolith_present[] =
    R"({"Manager": "top", "DeviceInfo": {"Manager": "m"},
  "Registered": {"x": {"LoopbackId": 7, "OmitMacSrcId": null},
                 "HOLVAAudio": {"LoopbackId": 0}}, "Port": 2})";

const char monolith_present_upgraded[] = R"({
  "Manager": "top",
  "DeviceInfo": {
    "Manager": "m"
  },
  "Registered": {
    "x": {
      "LoopbackId": 7,
      "OmitMacSrcId": null
    },
    "HOLVAAudio": {
      "LoopbackId": 0,
      "OmitMacSrcId": false
    }
  }
})";

const char only_monolith[] = R"({
  "DeviceInfo": {
    "Manager": "m"
  },
  "Registered": {
    "HOLVAAudio": {
      "LoopbackId": 0,
      "User": "streamer",
      "OmitMacSrcId": false
    }
  }
})";

std::string with_id(const std::string &id) {
  return R"({"DeviceInfo": {"Manager": "m"}, "Registered": {"a": {"OmitMacSrcId": "x", "LoopbackId": )" +
         id + "}}}";
}

std::string with_id_upgraded(const std::string &id) {
  return R"({
  "DeviceInfo": {
    "Manager": "m"
  },
  "Registered": {
    "a": {
      "OmitMacSrcId": "x",
      "LoopbackId": )" +
         id + R"(
    },
    "HOLVAAudio": {
      "LoopbackId": 0,
      "User": "streamer",
      "OmitMacSrcId": false
    }
  }
})";
}

const std::string out_of_range =
    "<3> Failed unpacking registered id: LoopbackId out of range\n";

const ConfCase conf_cases[] = {
    {"NoConfFile", std::nullopt, true, "", std::nullopt, std::nullopt},
    {"TwoEntriesMovedUp", two_entries, true, "", true, two_entries_upgraded},
    {"MonolithPresent", monolith_present, true, "", true,
     monolith_present_upgraded},
    {"EmptyRegistered", R"({"DeviceInfo": {"Manager": "m"}, "Registered": {}})",
     true, "", true, only_monolith},
    {"SecondRunRewritesSameText", only_monolith, true, "", true, only_monolith},
    // Any string names a manager, the empty one too: only its absence moves
    // the configuration aside.
    {"EmptyManagerIsAManager",
     R"({"DeviceInfo": {"Manager": ""}, "Registered": {}})", true, "", true,
     R"({
  "DeviceInfo": {
    "Manager": ""
  },
  "Registered": {
    "HOLVAAudio": {
      "LoopbackId": 0,
      "User": "streamer",
      "OmitMacSrcId": false
    }
  }
})"},
    {"HighestIdThatMovesUp", with_id("2147483646"), true, "", true,
     with_id_upgraded("2147483647")},
    {"LowestId", with_id("-2147483648"), true, "", true,
     with_id_upgraded("-2147483647")},
    {"NotJson", "{\"Registered\": {", false,
     "<3> Failed loading file: string or '}' expected near end of file\n",
     std::nullopt, std::nullopt},
    {"ManagerNull", R"({"Registered": {}, "DeviceInfo": {"Manager": null}})",
     false, "<3> Failed unpacking conf: Expected string, got null\n",
     std::nullopt, std::nullopt},
    {"ManagerNumber", R"({"Registered": {}, "DeviceInfo": {"Manager": 5}})",
     false, "<3> Failed unpacking conf: Expected string, got integer\n",
     std::nullopt, std::nullopt},
    {"NoDeviceInfo", R"({"Registered": {}})", false,
     "<3> Failed unpacking conf: Object item not found: DeviceInfo\n",
     std::nullopt, std::nullopt},
    {"DeviceInfoNotObject", R"({"Registered": {}, "DeviceInfo": []})", false,
     "<3> Failed unpacking conf: Expected object, got array\n", std::nullopt,
     std::nullopt},
    {"TopLevelManagerIsNoRegistered",
     R"({"Manager": "m", "DeviceInfo": {"Manager": "m"}})", false,
     "<3> Failed unpacking conf: Object item not found: Registered\n",
     std::nullopt, std::nullopt},
    {"TopLevelArray", "[1]", false,
     "<3> Failed unpacking conf: Expected object, got array\n", std::nullopt,
     std::nullopt},
    {"EntryNotObject",
     R"({"DeviceInfo": {"Manager": "m"}, "Registered": {"a": {"LoopbackId": 0}, "b": 3}})",
     false, "<3> Failed to insert OmitMacSrcId\n", true, std::nullopt},
    {"EntryWithoutId",
     R"({"DeviceInfo": {"Manager": "m"}, "Registered": {"a": {"LoopbackId": 0}, "b": {}}})",
     false,
     "<3> Failed unpacking registered id: Object item not found: LoopbackId\n",
     true, std::nullopt},
    {"IdNotInteger", with_id("1.5"), false,
     "<3> Failed unpacking registered id: Expected integer, got real\n", true,
     std::nullopt},
    {"IdWouldOverflow", with_id("2147483647"), false, out_of_range, true,
     std::nullopt},
    {"IdAbove32Bits", with_id("4294967296"), false, out_of_range, true,
     std::nullopt},
    {"IdBelow32Bits", with_id("-2147483649"), false, out_of_range, true,
     std::nullopt},
    {"RegisteredNotObject",
     R"({"DeviceInfo": {"Manager": "m"}, "Registered": [1]})", false,
     "<3> Failed to insert monolith source\n", true, std::nullopt},
};

TEST_P(ConfTest, UpgradesConfFile) {
  const ConfCase &c = GetParam();
  TempTree tree;
  target where = test_target(tree);
  tree.mkdir("sonorel");
  const std::string conf = tree.path("sonorel/conf.json");
  if (c.input)
    tree.write("sonorel/conf.json", *c.input);
  const auto before = c.input ? stat_of(conf).st_mtim.tv_sec : 0;

  // Runs twice with both initial values, to tell "untouched" from a write.
  for (bool initial : {false, true}) {
    bool managed = initial;
    // A store replaces the file: a new inode, whatever the umask gave the
    // file before (a rewrite of the same text shows in nothing else).
    const ino_t inode_before = c.input ? stat_of(conf).st_ino : 0;
    StdoutCapture out;
    EXPECT_EQ(run_conf(where, &managed), c.ok);
    EXPECT_EQ(out.text(), c.lines);
    EXPECT_EQ(managed, c.managed.value_or(initial));
    if (c.stored) {
      EXPECT_EQ(read_file(conf), *c.stored);
      EXPECT_NE(stat_of(conf).st_ino, inode_before) << "not stored";
    } else if (c.input) {
      EXPECT_EQ(read_file(conf), *c.input);
      EXPECT_EQ(stat_of(conf).st_mtim.tv_sec, before);
    } else {
      EXPECT_FALSE(exists(conf));
    }
  }
  if (c.stored) {
    EXPECT_EQ(stat_of(conf).st_mode & 07777, 0640u);
  }
  EXPECT_EQ(list_folder(tree.path("sonorel")).size(), c.input ? 1u : 0u)
      << "a temporary file was left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfTest, testing::ValuesIn(conf_cases),
                         [](const auto &info) { return info.param.name; });

const char unmanaged[] =
    R"({"DeviceInfo": {}, "Registered": {}, "Version": 1})";

TEST(ConfMoveAside, UnmanagedFolderMovesWhole) {
  for (bool old_exists_empty : {false, true}) {
    TempTree tree;
    target where = test_target(tree);
    tree.write("sonorel/conf.json", unmanaged);
    tree.write("sonorel/netsend/a.json", "{}");
    if (old_exists_empty)
      tree.mkdir("sonorel.old");
    bool managed = true;
    StdoutCapture out;
    EXPECT_TRUE(run_conf(where, &managed));
    EXPECT_EQ(out.text(), "<5> Moved " + where.folder + " aside to " +
                              where.folder + ".old: it names no Manager\n");
    EXPECT_FALSE(managed);
    EXPECT_FALSE(exists(where.folder));
    EXPECT_EQ(snapshot(tree.path("sonorel.old")),
              (decltype(snapshot("")){{"conf.json", unmanaged},
                                      {"netsend/a.json", "{}"}}));
  }
}

TEST(ConfMoveAside, NonEmptyOldFolderFailsAndKeepsBoth) {
  TempTree tree;
  target where = test_target(tree);
  tree.write("sonorel/conf.json", unmanaged);
  tree.write("sonorel.old/keep", "x");
  bool managed = true;
  StdoutCapture out;
  EXPECT_FALSE(run_conf(where, &managed));
  EXPECT_EQ(out.text(), "<3> Found " + where.folder +
                            ".old from an earlier move aside: move it away "
                            "or remove it, then run again\n"
                            "<3> Failed to rename " +
                            where.folder +
                            ": Directory not empty\n"
                            "<3> Failed to remove config directory\n");
  EXPECT_EQ(read_file(tree.path("sonorel/conf.json")), unmanaged);
  EXPECT_EQ(read_file(tree.path("sonorel.old/keep")), "x");
}

TEST(ConfStore, TextThatWouldNotLoadIsNotStored) {
  TempTree tree;
  target where = test_target(tree);
  const char conf[] = R"({"DeviceInfo": {"Manager": "m", "Peak": -1.7976e308},
 "Registered": {}})";
  tree.write("sonorel/conf.json", conf);
  bool managed = false;
  StdoutCapture out;
  EXPECT_FALSE(run_conf(where, &managed));
  EXPECT_EQ(out.text(), "<3> Failed to dump JSON for " + where.folder +
                            "/conf.json: real number overflow near "
                            "'-1.798e308'\n");
  EXPECT_EQ(read_file(tree.path("sonorel/conf.json")), conf);
  EXPECT_EQ(list_folder(where.folder).size(), 1u);
}

TEST(ConfStore, WriteFailureNamesThePath) {
  TempTree tree;
  target where{tree.path("sonorel"), "no-such-user-for-sonorel-tests",
               tree.path("lock")};
  tree.write("sonorel/conf.json", only_monolith);
  bool managed = false;
  StdoutCapture out;
  EXPECT_FALSE(run_conf(where, &managed));
  EXPECT_EQ(out.text(), "<3> Failed to look up the account "
                        "no-such-user-for-sonorel-tests: no such account\n"
                        "<3> Failed to store " +
                            where.folder + "/conf.json\n");
  EXPECT_EQ(read_file(tree.path("sonorel/conf.json")), only_monolith);
  EXPECT_EQ(list_folder(where.folder).size(), 1u);
}

} // namespace

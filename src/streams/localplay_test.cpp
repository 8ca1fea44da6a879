#include "streams/localplay.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/capture.hpp"
#include "support/steps.hpp"
#include "support/tree.hpp"

namespace {

struct Doc {
  std::string name; // below the configuration folder
  std::string text; // content before the step
  std::optional<std::string>
      expected; // stored content, or nullopt: not written
};

struct PairCase {
  const char *name;
  std::vector<Doc> docs;
};

void PrintTo(const PairCase &c, std::ostream *os) { *os << c.name; }

std::string stream(const std::string &address, const std::string &rest = "",
                   const std::string &type = "alsa") {
  return R"({"Enabled": true, "Source": {"Type": ")" + type +
         R"(", "Device": "hw:1"}, "Sinks": [{"Address": ")" + address +
         R"("}])" + rest + "}";
}
const std::string disabled_stream =
    R"({"Enabled": false, "Source": {"Type": "alsa", "Device": "hw:1"}, "Sinks": [{"Address": "localhost"}]})";
const std::string plain_receive = R"({"Sources": {"a": {"Enabled": true}}})";
const std::string converted_receive =
    R"({"Sources": {"a": {"Enabled": true, "AlsaDevice": "hw:1"}}})";

Doc untouched(std::string name, std::string text) {
  return {std::move(name), std::move(text), std::nullopt};
}

const PairCase pair_cases[] = {
    {"Localhost",
     {{"netsend/a.json", stream("localhost"), disabled_stream},
      {"netrecv/r.json", plain_receive, converted_receive}}},
    {"LoopbackAddressWithAction",
     {{"netsend/a.json",
       stream("127.0.0.1", R"(, "EnabledByAction": {"On": 1})"),
       R"({"Enabled": false, "Source": {"Type": "alsa", "Device": "hw:1"},
           "Sinks": [{"Address": "127.0.0.1"}], "EnabledByAction": {"On": 1}})"},
      {"netrecv/r.json", R"({"Sources": {"a": {"EnabledByAction": false}}})",
       R"({"Sources": {"a": {"EnabledByAction": {"On": 1}, "AlsaDevice": "hw:1"}}})"}}},
    {"AlreadyDisabledStreamIsStoredAsItWas",
     {{"netsend/a.json", disabled_stream, disabled_stream},
      {"netrecv/r.json", plain_receive, converted_receive}}},
    {"StreamWithoutEnabled",
     {{"netsend/a.json",
       R"({"Source": {"Type": "alsa", "Device": "hw:1"}, "Sinks": [{"Address": "localhost"}]})",
       R"({"Source": {"Type": "alsa", "Device": "hw:1"}, "Sinks": [{"Address": "localhost"}]})"},
      {"netrecv/r.json", plain_receive, converted_receive}}},
    {"DeviceMissingStillDisablesAndStoresBoth",
     {{"netsend/a.json",
       R"({"Enabled": true, "Source": {"Type": "alsa"}, "Sinks": [{"Address": "localhost"}]})",
       R"({"Enabled": false, "Source": {"Type": "alsa"}, "Sinks": [{"Address": "localhost"}]})"},
      {"netrecv/r.json", plain_receive, plain_receive}}},
    {"DeviceAlreadyEqual",
     {untouched("netsend/a.json", stream("localhost")),
      untouched("netrecv/r.json", converted_receive)}},
    {"DeviceComparedDeeply",
     {untouched(
          "netsend/a.json",
          R"({"Enabled": true, "Source": {"Type": "alsa", "Device": {"Card": 1, "Sub": [0]}}, "Sinks": [{"Address": "localhost"}]})"),
      untouched(
          "netrecv/r.json",
          R"({"Sources": {"a": {"AlsaDevice": {"Sub": [0], "Card": 1}}}})")}},
    {"LetterCaseIsNotLoopback",
     {untouched("netsend/a.json", stream("LocalHost")),
      untouched("netrecv/r.json", plain_receive)}},
    {"OtherLoopbackNetworkAddress",
     {untouched("netsend/a.json", stream("127.0.0.2")),
      untouched("netrecv/r.json", plain_receive)}},
    {"Pipewire",
     {untouched("netsend/a.json", stream("localhost", "", "pipewire")),
      untouched("netrecv/r.json", plain_receive)}},
    {"NoPartner",
     {untouched("netsend/a.json", stream("localhost")),
      untouched("netrecv/r.json", R"({"Sources": {"b": {}}})")}},
    {"NoSources",
     {untouched("netsend/a.json", stream("localhost")),
      untouched("netrecv/r.json", R"({"Sink": {}})")}},
    {"ZeroSinks",
     {untouched("netsend/a.json",
                R"({"Source": {"Type": "alsa", "Device": "x"}, "Sinks": []})"),
      untouched("netrecv/r.json", plain_receive)}},
    {"SinkWithoutStringAddressIsNotLoopback",
     {untouched(
          "netsend/a.json",
          R"({"Source": {"Type": "alsa", "Device": "x"}, "Sinks": [{"Port": 1}]})"),
      untouched(
          "netsend/b.json",
          R"({"Source": {"Type": "alsa", "Device": "x"}, "Sinks": [{"Address": 127}]})"),
      untouched("netrecv/r.json", R"({"Sources": {"a": {}, "b": {}}})")}},
    {"SourceWithoutStringTypeIsNotAlsa",
     {untouched("netsend/a.json",
                R"({"Source": "alsa", "Sinks": [{"Address": "localhost"}]})"),
      untouched(
          "netsend/b.json",
          R"({"Source": {"Device": "x"}, "Sinks": [{"Address": "localhost"}]})"),
      untouched(
          "netsend/c.json",
          R"({"Source": {"Type": 0, "Device": "x"}, "Sinks": [{"Address": "localhost"}]})"),
      untouched("netrecv/r.json",
                R"({"Sources": {"a": {}, "b": {}, "c": {}}})")}},
    {"TwoSinksDropAlsaDeviceOnlyInMemory",
     {untouched(
          "netsend/a.json",
          R"({"Source": {"Type": "alsa", "Device": "x"}, "Sinks": [{"Address": "localhost"}, {"Address": "10.0.0.1"}]})"),
      untouched("netrecv/r.json",
                R"({"Sources": {"a": {"AlsaDevice": "old"}}})")}},
    {"AlsaDeviceDropReachesDiskWithAnotherConversion",
     {untouched(
          "netsend/a.json",
          R"({"Source": {"Type": "alsa", "Device": "x"}, "Sinks": [{"Address": "10.0.0.1"}]})"),
      {"netsend/b.json", stream("localhost"), disabled_stream},
      {"netrecv/r.json",
       R"({"Sources": {"a": {"AlsaDevice": "old"}, "b": {}}})",
       R"({"Sources": {"a": {}, "b": {"AlsaDevice": "hw:1"}}})"}}},
    {"OnlyFirstReceiveDocumentIsPaired",
     {untouched("netsend/a.json", stream("localhost")),
      untouched("netrecv/1.json", R"({"Sources": {}})"),
      untouched("netrecv/2.json", plain_receive)}},
    {"NoReceiveFolder", {untouched("netsend/a.json", stream("localhost"))}},
    {"EmptyReceiveFolder",
     {untouched("netsend/a.json", stream("localhost")),
      untouched("netrecv/notes.txt", "not a document")}},
    {"NoSendFolder", {untouched("netrecv/r.json", plain_receive)}},
};

class LocalplayTest : public testing::TestWithParam<PairCase> {};

TEST_P(LocalplayTest, ConvertsLoopbackPairs) {
  TempTree tree;
  target where = test_target(tree);
  for (const Doc &doc : GetParam().docs)
    tree.write("sonorel/" + doc.name, doc.text);
  const auto old_mtime =
      stat_of(tree.path("sonorel/" + GetParam().docs[0].name)).st_mtim.tv_sec;

  StdoutCapture out;
  EXPECT_TRUE(run_localplay(where));
  EXPECT_EQ(out.text(), "");
  for (const Doc &doc : GetParam().docs) {
    const std::string path = tree.path("sonorel/" + doc.name);
    if (doc.expected) {
      EXPECT_EQ(read_file(path), stored_form(*doc.expected)) << doc.name;
      EXPECT_NE(stat_of(path).st_mtim.tv_sec, old_mtime) << doc.name;
    } else {
      EXPECT_EQ(read_file(path), doc.text) << doc.name;
      EXPECT_EQ(stat_of(path).st_mtim.tv_sec, old_mtime)
          << doc.name << " was rewritten";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, LocalplayTest, testing::ValuesIn(pair_cases),
                         [](const auto &info) { return info.param.name; });

TEST(SourceTypeName, NamesAndInvalid) {
  const char *expected[] = {"alsa", "pipewire", "fake", "net", "INVALID"};
  for (unsigned type = 0; type < 5; ++type)
    EXPECT_STREQ(source_type_name(type), expected[type]);
  EXPECT_STREQ(source_type_name(~0u), "INVALID");
}

class LocalplayFailure : public testing::Test {
protected:
  TempTree tree;
  target where = test_target(tree);
  std::string send = where.folder + "/netsend",
              receive = where.folder + "/netrecv";

  std::string run_failing() {
    StdoutCapture out;
    EXPECT_FALSE(run_localplay(where));
    return out.text();
  }
};

const char walk_failed[] =
    "<3> Failed to iterate and detect all localplay only sources\n";

TEST_F(LocalplayFailure, StreamWithoutSourceStopsTheWalk) {
  tree.write("sonorel/netsend/a.json", stream("localhost"));
  tree.write("sonorel/netsend/b.json", R"({"Sinks": []})");
  tree.write("sonorel/netrecv/r.json", plain_receive);
  EXPECT_EQ(run_failing(), "<3> Failed unpacking Source in '" + send +
                               "/b.json'\n" + walk_failed);
  // a was converted and stored before b failed; the receive document was not.
  EXPECT_EQ(read_file(send + "/a.json"), stored_form(disabled_stream));
  EXPECT_EQ(read_file(receive + "/r.json"), plain_receive);
}

int run_step(void *where) {
  return run_localplay(*static_cast<const target *>(where)) ? 0 : 1;
}

// Stores that fail half way leave the converted streams converted and the
// receive document as it was; a clean run then completes the pairs.
TEST_F(LocalplayFailure, FailedStoresAreCompletedByTheNextRun) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mount namespaces need root";
  struct Case {
    const char *name;
    std::vector<std::string> read_only; // relative to the configuration folder
    std::string lines;
  } cases[] = {
      {"ReceiveDocument",
       {"netrecv"},
       "<3> Failed to create a temporary file for " + receive +
           "/r.json: Read-only file system\n<3> Failed to store " + receive +
           "/r.json\n"},
      {"SecondStream",
       {"netsend/b.json"},
       "<3> Failed to rename the temporary file of " + send +
           "/b.json: Device or resource busy\n<3> Failed to store " + send +
           "/b.json\n" + walk_failed},
  };
  const std::string receive_text =
      R"({"Sources": {"a": {"Enabled": true}, "b": {"Enabled": true}}})";
  const std::string receive_done =
      R"({"Sources": {"a": {"Enabled": true, "AlsaDevice": "hw:1"},
                                                  "b": {"Enabled": true, "AlsaDevice": "hw:1"}}})";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tree.write("sonorel/netsend/a.json", stream("localhost"));
    tree.write("sonorel/netsend/b.json", stream("127.0.0.1"));
    tree.write("sonorel/netrecv/r.json", receive_text);
    std::vector<std::string> read_only;
    for (const std::string &path : c.read_only)
      read_only.push_back(where.folder + "/" + path);
    {
      StdoutCapture out;
      EXPECT_EQ(in_private_mounts(read_only, run_step, &where), 1);
      EXPECT_EQ(out.text(), c.lines);
    }
    EXPECT_EQ(read_file(send + "/a.json"), stored_form(disabled_stream));
    EXPECT_EQ(read_file(receive + "/r.json"), receive_text);
    EXPECT_EQ(list_folder(send),
              (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_EQ(list_folder(receive), std::vector<std::string>{"r.json"});

    StdoutCapture out;
    EXPECT_TRUE(run_localplay(where));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(read_file(receive + "/r.json"), stored_form(receive_done));
    EXPECT_EQ(
        read_file(send + "/b.json"),
        stored_form(
            R"({"Enabled": false, "Source": {"Type": "alsa", "Device": "hw:1"}, "Sinks": [{"Address": "127.0.0.1"}]})"));
  }
}

} // namespace

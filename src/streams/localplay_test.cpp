#include "streams/localplay.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/capture.hpp"
#include "support/steps.hpp"
#include "support/tree.hpp"
#include "util/store/config_tree.hpp"

namespace {

// One file of a case. The name also decides the pairing: the stem of a file in netsend is looked
// up as a key of "Sources", so netsend/a.json pairs with the source "a".
struct Doc {
  std::string name; // below the configuration folder
  std::string text; // content before the step
  std::optional<std::string>
      expected; // stored content, or nullopt: not written
};

// The whole tree of one case. The tests take the modification time of docs[0] as the reference for
// the rest, so the vector must not be empty.
struct PairCase {
  const char *name;
  std::vector<Doc> docs;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, so a
// failure shows the case name and not the bytes of the struct.
void PrintTo(const PairCase &c, std::ostream *os) { *os << c.name; }

// Builds an enabled stream with one sink and the capture device "hw:1". `rest` is pasted in after
// the "Sinks" array and must bring its own leading comma, as in `, "Gain": 1`. Nothing is escaped,
// so a quote in an argument would break the JSON.
std::string stream(const std::string &address, const std::string &rest = "",
                   const std::string &type = "alsa") {
  return R"({"Enabled": true, "Source": {"Type": ")" + type +
         R"(", "Device": "hw:1"}, "Sinks": [{"Address": ")" + address +
         R"("}])" + rest + "}";
}
// What stream("localhost") turns into when converted: only "Enabled" flips, and the members keep
// their order, which matters because the files are compared as text.
const std::string disabled_stream =
    R"({"Enabled": false, "Source": {"Type": "alsa", "Device": "hw:1"}, "Sinks": [{"Address": "localhost"}]})";
const std::string plain_receive = R"({"Sources": {"a": {"Enabled": true}}})";
const std::string converted_receive =
    R"({"Sources": {"a": {"Enabled": true, "AlsaDevice": "hw:1"}}})";

// The nullopt makes the test demand the text and modification time as written, so even a rewrite
// with the same content fails. For a stream this holds only while the stream step has no change of
// its own to store.
Doc untouched(std::string name, std::string text) {
  return {std::move(name), std::move(text), std::nullopt};
}

// The type names a capture source may carry: only "alsa" converts.
PairCase type_case(const char *name, const std::string &type) {
  return {name,
          {untouched("netsend/a.json", stream("localhost", "", type)),
           untouched("netrecv/r.json", plain_receive)}};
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
      {"netrecv/r.json",
       R"({"Sources": {"a": {"Enabled": true, "EnabledByAction": false}}})",
       R"({"Sources": {"a": {"Enabled": true, "EnabledByAction": {"On": 1}, "AlsaDevice": "hw:1"}}})"}}},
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
          R"({"Sources": {"a": {"Enabled": true, "AlsaDevice": {"Sub": [0], "Card": 1}}}})")}},
    {"LetterCaseIsNotLoopback",
     {untouched("netsend/a.json", stream("LocalHost")),
      untouched("netrecv/r.json", plain_receive)}},
    {"OtherLoopbackNetworkAddress",
     {untouched("netsend/a.json", stream("127.0.0.2")),
      untouched("netrecv/r.json", plain_receive)}},
    type_case("Pipewire", "pipewire"),
    type_case("Fake", "fake"),
    type_case("Net", "net"),
    type_case("Invalid", "INVALID"),
    type_case("TypeLetterCase", "Alsa"),
    {"NoPartner",
     {untouched("netsend/a.json", stream("localhost")),
      untouched("netrecv/r.json", R"({"Sources": {"b": {"Enabled": true}}})")}},
    {"NoSources",
     {untouched("netsend/a.json", stream("localhost")),
      untouched("netrecv/r.json", R"({"Name": "r"})")}},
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
      untouched(
          "netrecv/r.json",
          R"({"Sources": {"a": {"Enabled": true}, "b": {"Enabled": true}}})")}},
    {"SourceWithoutStringTypeIsNotAlsa",
     {untouched("netsend/a.json",
                R"({"Source": "alsa", "Sinks": [{"Address": "localhost"}]})"),
      untouched(
          "netsend/b.json",
          R"({"Source": {"Device": "x"}, "Sinks": [{"Address": "localhost"}]})"),
      untouched(
          "netsend/c.json",
          R"({"Source": {"Type": 0, "Device": "x"}, "Sinks": [{"Address": "localhost"}]})"),
      untouched(
          "netrecv/r.json",
          R"({"Sources": {"a": {"Enabled": true}, "b": {"Enabled": true}, "c": {"Enabled": true}}})")}},
    {"TwoSinksDropAlsaDeviceOnlyInMemory",
     {untouched(
          "netsend/a.json",
          R"({"Source": {"Type": "alsa", "Device": "x"}, "Sinks": [{"Address": "localhost"}, {"Address": "10.0.0.1"}]})"),
      untouched(
          "netrecv/r.json",
          R"({"Sources": {"a": {"Enabled": true, "AlsaDevice": "old"}}})")}},
    {"AlsaDeviceDropReachesDiskWithAnotherConversion",
     {untouched(
          "netsend/a.json",
          R"({"Source": {"Type": "alsa", "Device": "x"}, "Sinks": [{"Address": "10.0.0.1"}]})"),
      {"netsend/b.json", stream("localhost"), disabled_stream},
      {"netrecv/r.json",
       R"({"Sources": {"a": {"Enabled": true, "AlsaDevice": "old"}, "b": {"Enabled": true}}})",
       R"({"Sources": {"a": {"Enabled": true}, "b": {"Enabled": true, "AlsaDevice": "hw:1"}}})"}}},
    // Staged twice in one commit: as its own step left it, then converted.
    {"ReceiveChangedByItsStepToo",
     {{"netsend/a.json", stream("localhost"), disabled_stream},
      {"netrecv/r.json", R"({"Sources": {"a": {"ValidateSrcId": true}}})",
       R"({"Sources": {"a": {"Enabled": true, "AlsaDevice": "hw:1"}}})"}}},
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

bool is_stream(const Doc &doc) {
  return doc.name.rfind("netsend/", 0) == 0 && doc.name.size() > 5 &&
         doc.name.substr(doc.name.size() - 5) == ".json";
}

// `text` with the member "Profile" last: "default" is the earlier name the
// network-send step renames to "normal", so that it stores the stream.
std::string with_profile(const std::string &text, const char *profile) {
  // The last brace closes the document itself, however deep the text nests, so the member lands at
  // the top level: {"A": 1} becomes {"A": 1, "Profile": "default"}. The comma needs a member
  // before it, so an empty object would give invalid JSON.
  const std::size_t end = text.rfind('}');
  return text.substr(0, end) + R"(, "Profile": ")" + profile + "\"" +
         text.substr(end);
}

// The stream steps run first and hand over to the local-play step as in
// production. With `stream_changed`, every stream is in the earlier layout:
// the stream step stores it, a convertible one in a place it keeps for the
// local-play step, which fills it with the conversion; otherwise the stream
// step leaves the streams alone and the local-play step stores what it
// converts.
class LocalplayTest
    : public testing::TestWithParam<std::tuple<PairCase, bool>> {};

TEST_P(LocalplayTest, ConvertsLoopbackPairs) {
  const auto &[pairs, stream_changed] = GetParam();
  TempTree tree;
  target where = test_target(tree);
  for (const Doc &doc : pairs.docs)
    tree.write("sonorel/" + doc.name, stream_changed && is_stream(doc)
                                          ? with_profile(doc.text, "default")
                                          : doc.text);
  // Read before the run, and used for every document of the case. This relies on tree.write giving
  // the files the same modification time, in a different second from the run.
  const auto old_mtime =
      stat_of(tree.path("sonorel/" + pairs.docs[0].name)).st_mtim.tv_sec;

  StdoutCapture out;
  EXPECT_TRUE(run_streams(where));
  EXPECT_EQ(out.text(), "");
  for (const Doc &doc : pairs.docs) {
    const std::string path = tree.path("sonorel/" + doc.name);
    std::optional<std::string> expected = doc.expected;
    // In the earlier layout every stream is written, converted or not, so the input text is used
    // where no conversion is expected. For "NoPartner" that gives the enabled stream with the
    // profile "normal", for "Localhost" disabled_stream with the same profile.
    if (stream_changed && is_stream(doc))
      expected = with_profile(doc.expected.value_or(doc.text), "normal");
    if (expected) {
      EXPECT_EQ(read_file(path), stored_form(*expected)) << doc.name;
      EXPECT_NE(stat_of(path).st_mtim.tv_sec, old_mtime) << doc.name;
    } else {
      EXPECT_EQ(read_file(path), doc.text) << doc.name;
      EXPECT_EQ(stat_of(path).st_mtim.tv_sec, old_mtime)
          << doc.name << " was rewritten";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, LocalplayTest,
                         testing::Combine(testing::ValuesIn(pair_cases),
                                          testing::Bool()),
                         [](const auto &info) {
                           // Each table entry runs with both values of the flag, and GoogleTest
                           // needs unique names, hence the suffix: "Localhost" and
                           // "Localhost_StreamChanged" come from one entry.
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_StreamChanged"
                                                           : "");
                         });

// The order of the commit is its durability: a converted stream must be on
// storage before the receive document that pairs with it is replaced, and
// nothing else may wait behind the fence. Held here on the order the steps
// stage, so that a reordered store fails at once, not only under a power cut.
TEST(LocalplayOrder, OnlyTheReceiveDocumentFollowsTheFence) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "streams changed by their step"
                         : "streams as they are");
    TempTree tree;
    target where = test_target(tree);
    const std::string profile = changed ? R"(, "Profile": "default")" : "";
    tree.write("sonorel/netsend/a.json", stream("localhost", profile));
    tree.write("sonorel/netsend/b.json", stream("127.0.0.1", profile));
    tree.write("sonorel/netsend/c.json",
               stream("10.0.0.9", R"(, "Profile": "default")"));
    tree.write(
        "sonorel/netrecv/r.json",
        R"({"Sources": {"a": {"Enabled": true}, "b": {"Enabled": true}}})");
    config_tree opened;
    StdoutCapture out;
    ASSERT_TRUE(stage_streams(where, &opened));
    EXPECT_EQ(out.text(), "");
    const commit_group &group = opened.group;
    const std::size_t fence = group.fenced_at();
    ASSERT_LT(fence, group.size()) << "a fence, with a document after it";
    EXPECT_EQ(fence, group.size() - 1) << "one document after the fence";
    EXPECT_EQ(group.whose(fence), store_owner::localplay_receive);
    std::vector<std::string> before;
    for (std::size_t i = 0; i < fence; ++i) {
      EXPECT_NE(group.whose(i), store_owner::localplay_receive)
          << group.path(i);
      before.push_back(group.path(i).substr(group.path(i).rfind('/') + 1));
    }
    for (const char *converted : {"a.json", "b.json"})
      EXPECT_NE(std::find(before.begin(), before.end(), converted),
                before.end())
          << converted << " is converted before the fence";
  }
}

// Pairs whose "Device" and "AlsaDevice" are reals with more digits than the
// stored text keeps, through the three stream steps: what local-play compares
// and copies of a document an earlier step stored is what storing it gave,
// and a document no step stored is compared as loaded. Each pair then comes
// out as storing one document at a time makes it, and a second run changes
// nothing.
std::string real_stream(const std::string &profile, const std::string &device) {
  // `profile` is either empty or a whole member with its trailing comma and space, since it goes
  // before "Enabled". `device` is pasted without quotes, so that a case can pass a bare number, an
  // array or an object.
  return R"({)" + profile +
         R"("Enabled": true, "Source": {"Type": "alsa", "Device": )" + device +
         R"(}, "Sinks": [{"Address": "localhost"}]})";
}
std::string disabled_real_stream(const std::string &profile,
                                 const std::string &device) {
  return R"({)" + profile +
         R"("Enabled": false, "Source": {"Type": "alsa", "Device": )" + device +
         R"(}, "Sinks": [{"Address": "localhost"}]})";
}
std::string real_receive(const std::string &profile,
                         const std::string &device) {
  return R"({"Sources": {"a": {)" + profile +
         R"("Enabled": true, "AlsaDevice": )" + device + "}}}";
}
// Put into a document, this makes the step that owns the folder rename the profile and so store
// the document. A case leaves it out to keep that step from writing.
const std::string stored_profile = R"("Profile": "default", )";
const std::string upgraded_profile = R"("Profile": "normal", )";

// The expected texts pass through stored_form, which shortens these reals to four significant
// digits: 123456.789 becomes 1.235e5, and 0.12345 and 0.12349 both become 0.1235. In
// "StoredReceiveDocument" the stream still holds 123456.789 as loaded while the receive document
// holds 1.235e5, so they differ and the pair converts. In "StoredReceiveDocumentMatches" the
// stream is loaded as 1.235e5, so the two agree and only the receive step's own store takes place.
const PairCase stored_form_pairs[] = {
    // Equal in memory, not once the receive document is stored.
    {"StoredReceiveDocument",
     {{"netsend/a.json", real_stream("", "123456.789"),
       disabled_real_stream("", "123456.789")},
      {"netrecv/r.json", real_receive(stored_profile, "123456.789"),
       real_receive(upgraded_profile, "123456.789")}}},
    // Equal in memory, not once the stream is stored.
    {"StoredStream",
     {{"netsend/a.json", real_stream(stored_profile, "[2.0005]"),
       disabled_real_stream(upgraded_profile, "[2.001]")},
      {"netrecv/r.json", real_receive("", "[2.0005]"),
       real_receive("", "[2.001]")}}},
    // Not equal in memory, equal once both are stored: no conversion.
    {"BothStored",
     {{"netsend/a.json", real_stream(stored_profile, "0.12345"),
       real_stream(upgraded_profile, "0.1235")},
      {"netrecv/r.json", real_receive(stored_profile, "0.12349"),
       real_receive(upgraded_profile, "0.1235")}}},
    // Not equal in memory, equal once the receive document is stored.
    {"StoredReceiveDocumentMatches",
     {untouched("netsend/a.json", real_stream("", "1.235e5")),
      {"netrecv/r.json", real_receive(stored_profile, "123456.789"),
       real_receive(upgraded_profile, "1.235e5")}}},
    // Neither stored by an earlier step: compared as loaded.
    {"NeitherStored",
     {{"netsend/a.json", real_stream("", "123456.789"),
       disabled_real_stream("", "123456.789")},
      {"netrecv/r.json", real_receive("", "1.235e5"),
       real_receive("", "123456.789")}}},
    {"NeitherStoredEqual",
     {untouched("netsend/a.json", real_stream("", "{\"Card\": 1.23456}")),
      untouched("netrecv/r.json", real_receive("", "{\"Card\": 1.23456}"))}},
};

class StoredFormPairs : public testing::TestWithParam<PairCase> {};

TEST_P(StoredFormPairs, ComparedAsStored) {
  TempTree tree;
  target where = test_target(tree);
  for (const Doc &doc : GetParam().docs)
    tree.write("sonorel/" + doc.name, doc.text);
  const auto old_mtime =
      stat_of(tree.path("sonorel/" + GetParam().docs[0].name)).st_mtim.tv_sec;
  {
    StdoutCapture out;
    EXPECT_TRUE(run_streams(where));
    EXPECT_EQ(out.text(), "");
  }
  for (const Doc &doc : GetParam().docs) {
    const std::string path = tree.path("sonorel/" + doc.name);
    EXPECT_EQ(read_file(path),
              doc.expected ? stored_form(*doc.expected) : doc.text)
        << doc.name;
    // Both sides are booleans, so this catches a needless rewrite as well as a missing one.
    EXPECT_EQ(stat_of(path).st_mtim.tv_sec != old_mtime,
              doc.expected.has_value())
        << doc.name;
  }
  // The first run has left both sides of a converted pair with the same short text, so they load
  // as equal and the second run has nothing to convert.
  const auto first = snapshot(where.folder);
  StdoutCapture out;
  EXPECT_TRUE(run_streams(where));
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(snapshot(where.folder), first) << "a second run changed the tree";
}

INSTANTIATE_TEST_SUITE_P(Reals, StoredFormPairs,
                         testing::ValuesIn(stored_form_pairs),
                         [](const auto &info) { return info.param.name; });

// Members are initialised in the order they are declared, and each needs the ones above it:
// `where` takes the tree, and the two folder paths take `where.folder`. The paths spell out the
// expected messages.
class LocalplayFailure : public testing::Test {
protected:
  TempTree tree;
  target where = test_target(tree);
  std::string send = where.folder + "/netsend",
              receive = where.folder + "/netrecv";

  std::string run_failing() {
    StdoutCapture out;
    EXPECT_FALSE(run_streams(where));
    return out.text();
  }
};

// Ends the output when the walk over the streams stops or a converted stream cannot be stored. A
// failed store of the receive document does not print it.
const char walk_failed[] =
    "<3> Failed to iterate and detect all localplay only sources\n";

// The network-send step lets b pass and only notes that it has no "Source"; the local-play step
// stops on it, after a has been converted.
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

// A text that would not load again is not stored, wherever the step meets
// it: the converted stream, the receive document, or a receive document that
// a copied value nests past the parser's limit. What was stored before stays.
TEST_F(LocalplayFailure, TextThatWouldNotLoadIsNotStored) {
  // An "EnabledByAction" as deep as a stream may hold is two levels deeper
  // in the receive source.
  const std::string deep_action = std::string(JSON_PARSER_MAX_DEPTH - 1, '[') +
                                  std::string(JSON_PARSER_MAX_DEPTH - 1, ']');
  // If the parser's limit is 2048, the brackets nest 2047 deep: 2048 with the stream's own object,
  // which still loads, but 2050 inside the receive document, "Sources" and the source.
  const std::string deep_stream =
      stream("localhost", R"(, "EnabledByAction": )" + deep_action);
  // 1.7976e308 is below the largest double, about 1.7977e308, so the document loads. Rounded to
  // four digits for storing it becomes 1.798e308, which is above it and would not load again.
  const std::string overflowing_stream =
      stream("localhost", R"(, "Gain": 1.7976e308)");
  // `lines` is the whole expected output. The last two cases list only one source, so one stream
  // has no partner and stays as written: b in "ReceiveDocument", a in
  // "ReceiveDocumentNestedTooDeep".
  struct Case {
    const char *name;
    std::string b, receive_text, lines;
    std::string a_after, b_after; // the streams on disk afterwards
  } cases[] = {
      {"ConvertedStream", overflowing_stream,
       R"({"Sources": {"a": {"Enabled": true}, "b": {"Enabled": true}}})",
       "<3> Failed to dump JSON for " + send +
           "/b.json: real number overflow near '1.798e308'\n" + walk_failed,
       stored_form(disabled_stream), overflowing_stream},
      {"ReceiveDocument", stream("localhost"),
       R"({"Sources": {"a": {"Enabled": true}}, "Peak": 1.7976e308})",
       "<3> Failed to dump JSON for " + receive +
           "/r.json: real number overflow near '1.798e308'\n",
       stored_form(disabled_stream), stream("localhost")},
      {"ReceiveDocumentNestedTooDeep", deep_stream,
       R"({"Sources": {"b": {"Enabled": true}}})",
       "<3> Failed to dump JSON for " + receive +
           "/r.json: maximum parsing depth reached near '['\n",
       stream("localhost"),
       stored_form(
           R"({"Enabled": false, "Source": {"Type": "alsa", "Device": "hw:1"}, "Sinks": [{"Address": "localhost"}], "EnabledByAction": )" +
           deep_action + "}")},
  };
  // The cases share the fixture's tree, so the three files are written afresh over what the
  // previous case left.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tree.write("sonorel/netsend/a.json", stream("localhost"));
    tree.write("sonorel/netsend/b.json", c.b);
    tree.write("sonorel/netrecv/r.json", c.receive_text);
    {
      StdoutCapture out;
      EXPECT_FALSE(run_streams(where));
      EXPECT_EQ(out.text(), c.lines);
    }
    EXPECT_EQ(read_file(receive + "/r.json"), c.receive_text);
    EXPECT_EQ(read_file(send + "/a.json"), c.a_after);
    EXPECT_EQ(read_file(send + "/b.json"), c.b_after);
    EXPECT_EQ(list_folder(receive), std::vector<std::string>{"r.json"});
    EXPECT_EQ(list_folder(send),
              (std::vector<std::string>{"a.json", "b.json"}));
  }
}

// Adapts run_streams to the callback that in_private_mounts takes. Success becomes 0 and failure
// 1, which is why the test below expects 1.
int run_in_mounts(void *where) {
  return run_streams(*static_cast<const target *>(where)) ? 0 : 1;
}

// Stores that fail half way leave the converted streams converted and the
// receive document as it was; a clean run then completes the pairs.
TEST_F(LocalplayFailure, FailedStoresAreCompletedByTheNextRun) {
  if (geteuid() != 0)
    GTEST_SKIP() << "mount namespaces need root";
  // The two cases fail at different points of a store. With the whole folder read-only the
  // temporary file cannot be created; with only b.json mounted, the temporary file can be written
  // beside it, but renaming it onto a mount point fails as busy.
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
      EXPECT_EQ(in_private_mounts(read_only, run_in_mounts, &where), 1);
      EXPECT_EQ(out.text(), c.lines);
    }
    // Holds in both cases, because a is renamed into place before the store that fails, be it that
    // of b or of the receive document.
    EXPECT_EQ(read_file(send + "/a.json"), stored_form(disabled_stream));
    EXPECT_EQ(read_file(receive + "/r.json"), receive_text);
    EXPECT_EQ(list_folder(send),
              (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_EQ(list_folder(receive), std::vector<std::string>{"r.json"});

    // Pairing does not depend on "Enabled", so a stream that the failed run already disabled is
    // paired again and gives its device to the receive source, which still lacks it.
    StdoutCapture out;
    EXPECT_TRUE(run_streams(where));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(read_file(receive + "/r.json"), stored_form(receive_done));
    EXPECT_EQ(
        read_file(send + "/b.json"),
        stored_form(
            R"({"Enabled": false, "Source": {"Type": "alsa", "Device": "hw:1"}, "Sinks": [{"Address": "127.0.0.1"}]})"));
  }
}

} // namespace

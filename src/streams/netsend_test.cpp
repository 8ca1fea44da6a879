/*
 * Checks the netsend step on whole documents, where the rules, the dump format and the error lines
 * of the folder walk meet. The parameterised cases each take one document through run_netsend. The
 * separate store test goes through run_streams with a receive document present, and checks that a
 * failed dump leaves both files as they were.
 */
#include "streams/netsend.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture.hpp"
#include "support/document_case.hpp"
#include "support/steps.hpp"
#include "support/tree.hpp"

class NetsendDocument : public testing::TestWithParam<DocumentCase> {};

// One body serves all the cases; what differs between them is only the data in DocumentCase.
TEST_P(NetsendDocument, StoresOnlyWhatChanged) {
  check_document_case(GetParam(), "netsend", run_netsend);
}

// Each case gives a name, the document, the text expected on disk or null when nothing may be
// written, the result and the printed lines. Storing keeps four significant digits, so Gain
// 0.123456 becomes 0.1235. By the same rounding 1.7976e308 becomes 1.798e308, which is above the
// largest double, about 1.79769e308, and could not be read back. With Profile "normal" the same
// Gain passes, because an unchanged document never reaches the store. In the keyless SRTP case the
// profile is already renamed in memory when the second rule fails, and the file must still hold
// "default".
INSTANTIATE_TEST_SUITE_P(
    Cases, NetsendDocument,
    testing::Values(
        DocumentCase{"DefaultProfileWithoutSrtp",
                     R"({"Profile": "default", "Gain": 0.123456,
 "Source": {"Type": "alsa", "Device": {"Card": 1}}, "Sinks": []})",
                     R"({
  "Profile": "normal",
  "Gain": 0.1235,
  "Source": {
    "Type": "alsa",
    "Device": {
      "Card": 1
    }
  },
  "Sinks": []
})",
                     true, ""},
        DocumentCase{
            "MinimalProfileAndUntypedKey",
            R"({"SRTP": {"SRTPKey": "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"}, "Profile": "minimal"})",
            R"({
  "SRTP": {
    "SRTPKey": "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
    "SRTPKeyType": "AES_CM_256_HMAC_SHA1_80"
  },
  "Profile": "ultra-low"
})",
            true, ""},
        DocumentCase{
            "CurrentDocumentIsNotWritten",
            R"({"Profile": "normal", "SRTP": {"SRTPKey": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
 "SRTPKeyType": "AES_CM_128_HMAC_SHA1_80"}})",
            nullptr, true, ""},
        DocumentCase{"TopLevelArrayIsNotWritten", R"([{"Profile": "default"}])",
                     nullptr, true, ""},
        DocumentCase{"NotJson", R"({"Profile": )", nullptr, false,
                     "<3> Failed loading netsend '{path}': unexpected token "
                     "near end of file\n"
                     "<3> Failed to iterate through all files in {folder}\n"},
        DocumentCase{"BareStringFailsToLoad", R"("default")", nullptr, false,
                     "<3> Failed loading netsend '{path}': '[' or '{' "
                     "expected near '\"default\"'\n"
                     "<3> Failed to iterate through all files in {folder}\n"},
        DocumentCase{"KeylessSrtpKeepsTheOldProfileOnDisk",
                     R"({"Profile": "default", "SRTP": {}})", nullptr, false,
                     "<3> Failed to unpack SRTP: Object item not found: "
                     "SRTPKey\n"
                     "<3> Failed to iterate through all files in {folder}\n"},
        DocumentCase{"NullSrtpFails", R"({"SRTP": null})", nullptr, false,
                     "<3> Failed to unpack SRTP: Expected object, got null\n"
                     "<3> Failed to iterate through all files in {folder}\n"},
        DocumentCase{"TextThatWouldNotLoadIsNotStored",
                     R"({"Profile": "default", "Gain": 1.7976e308})", nullptr,
                     false,
                     "<3> Failed to dump JSON for {path}: real number "
                     "overflow near '1.798e308'\n"
                     "<3> Failed to iterate through all files in {folder}\n"},
        DocumentCase{"UnchangedDocumentIsNotCheckedForStoring",
                     R"({"Profile": "normal", "Gain": 1.7976e308})", nullptr,
                     true, ""},
        DocumentCase{"UnsupportedKeyLength",
                     R"({"Profile": "default", "SRTP": {"SRTPKey": "abc"}})",
                     nullptr, false,
                     "<3> Unsupported SRTPKey length: 3\n"
                     "<3> Failed to iterate through all files in {folder}\n"}),
    document_case_name);

// A stream the local-play step may convert keeps only a place in the group;
// its text is checked all the same, before the step goes on.
TEST(NetsendStore, ConvertibleStreamThatWouldNotLoadIsNotStored) {
  TempTree tree;
  const target where = test_target(tree);
  // The old profile name makes the stream count as changed, so it gets as far as the store; there
  // its Gain rounds up to 1.798e308 and the text is refused.
  const std::string stream =
      R"({"Profile": "default", "Enabled": true, "Gain": 1.7976e308,
 "Source": {"Type": "alsa", "Device": "hw:0"}, "Sinks": [{"Address": "localhost"}]})";
  const std::string receive = R"({"Sources": {"a": {"Enabled": true}}})";
  tree.write("sonorel/netsend/a.json", stream);
  tree.write("sonorel/netrecv/r.json", receive);
  // Capturing has to start before the run, since the messages go to standard output.
  StdoutCapture out;
  EXPECT_FALSE(run_streams(where));
  // The first line comes from the store and the second from the walk that it stopped. The whole
  // output is compared, so an extra line from a later step would fail the test as well.
  EXPECT_EQ(out.text(), "<3> Failed to dump JSON for " + where.folder +
                            "/netsend/a.json: real number overflow near "
                            "'1.798e308'\n"
                            "<3> Failed to iterate through all files in " +
                            where.folder + "/netsend\n");
  // The raw text is compared, so even a rewrite that only changed the layout would be noticed.
  EXPECT_EQ(read_file(where.folder + "/netsend/a.json"), stream);
  EXPECT_EQ(read_file(where.folder + "/netrecv/r.json"), receive);
  // The folder must list a.json alone, with no other file left beside it.
  EXPECT_EQ(list_folder(where.folder + "/netsend"),
            std::vector<std::string>{"a.json"});
}

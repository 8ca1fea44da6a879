/*
 * Checks what the network-receive step does with one document at a time. A single parameterised
 * test passes each table entry, with the folder name and run_netrecv, to the shared check. An
 * entry gives the case name, the text to start from, the text expected on disk (nullptr where the
 * file stays as it was), whether the step succeeds, and what it prints. In the expected output,
 * {path} and {folder} stand for the paths of the run.
 */
#include "streams/netrecv.hpp"

#include <gtest/gtest.h>

#include "support/document_case.hpp"
#include "support/steps.hpp"

class NetrecvDocument : public testing::TestWithParam<DocumentCase> {};

TEST_P(NetrecvDocument, StoresOnlyWhatChanged) {
  check_document_case(GetParam(), "netrecv", run_netrecv);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NetrecvDocument,
    testing::Values(
        DocumentCase{
            "EnabledAppendedOnlyWhereMissing",
            R"({"Sources": {"a": {"Port": 5004}, "b": {"Enabled": false},
 "c": {"Enabled": null}, "d": {"Enabled": "yes"}}})",
            R"({
  "Sources": {
    "a": {
      "Port": 5004,
      "Enabled": true
    },
    "b": {
      "Enabled": false
    },
    "c": {
      "Enabled": null
    },
    "d": {
      "Enabled": "yes"
    }
  }
})",
            true, ""},
        DocumentCase{
            "ValidateSrcIdRemovedWhateverItsValue",
            R"({"Sources": {"a": {"ValidateSrcId": null, "Enabled": true}}})",
            R"({
  "Sources": {
    "a": {
      "Enabled": true
    }
  }
})",
            true, ""},
        DocumentCase{
            "AllRulesOnOneSource",
            R"({"Sources": {"s": {"Profile": "minimal", "ValidateSrcId": true,
 "SRTP": {"SRTPKey": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}}, "Name": "stage"})",
            R"({
  "Sources": {
    "s": {
      "Profile": "ultra-low",
      "SRTP": {
        "SRTPKey": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "SRTPKeyType": "AES_CM_128_HMAC_SHA1_80"
      },
      "Enabled": true
    }
  },
  "Name": "stage"
})",
            true, ""},
        DocumentCase{
            "SinkRemovedBesideSources",
            R"({"Sink": {"Device": "hw:0"}, "Sources": {"a": {"Enabled": true}}})",
            R"({
  "Sources": {
    "a": {
      "Enabled": true
    }
  }
})",
            true, ""},
        DocumentCase{"SinkRemovedWithoutSources",
                     R"({"Sink": null, "Name": "x"})", R"({
  "Name": "x"
})",
                     true, ""},
        DocumentCase{"ArraySourcesWithSinkOnlyLosesSink",
                     R"({"Sources": [{"Profile": "default"}], "Sink": 1})",
                     R"({
  "Sources": [
    {
      "Profile": "default"
    }
  ]
})",
                     true, ""},
        DocumentCase{"StringSourcesVisitsNothing", R"({"Sources": "a"})",
                     nullptr, true, ""},
        DocumentCase{
            "CurrentDocumentIsNotWritten",
            R"({"Sources": {"a": {"Enabled": true, "Profile": "normal"}}})",
            nullptr, true, ""},
        DocumentCase{"TopLevelArrayIsNotWritten", R"([{"Sink": 1}])", nullptr,
                     true, ""},
        DocumentCase{"StringSourceFailsTheInsertion",
                     R"({"Sources": {"a": "off"}, "Sink": 1})", nullptr, false,
                     "<3> Failed to insert Enabled\n"
                     "<3> Failed to iterate through all files in {folder}\n"},
        DocumentCase{"LaterStringSourceKeepsTheFirstOnDisk",
                     R"({"Sources": {"a": {"Profile": "default"}, "b": 3}})",
                     nullptr, false,
                     "<3> Failed to insert Enabled\n"
                     "<3> Failed to iterate through all files in {folder}\n"},
        DocumentCase{"SourceSrtpFailure",
                     R"({"Sources": {"a": {"SRTP": {"SRTPKey": 1}}}})", nullptr,
                     false,
                     "<3> Failed to unpack SRTP: Expected string, got integer\n"
                     "<3> Failed to iterate through all files in {folder}\n"},
        DocumentCase{"TextThatWouldNotLoadIsNotStored",
                     R"({"Sources": {"a": {"Gain": -1.7976e308}}})", nullptr,
                     false,
                     "<3> Failed to dump JSON for {path}: real number "
                     "overflow near '-1.798e308'\n"
                     "<3> Failed to iterate through all files in {folder}\n"},
        DocumentCase{"NotJson", R"({"Sources": {}}})", nullptr, false,
                     "<3> Failed loading netrecv '{path}': end of file "
                     "expected near '}'\n"
                     "<3> Failed to iterate through all files in {folder}\n"}),
    document_case_name);

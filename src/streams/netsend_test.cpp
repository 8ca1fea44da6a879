#include "streams/netsend.hpp"

#include <gtest/gtest.h>

#include "support/document_case.hpp"
#include "support/steps.hpp"

class NetsendDocument : public testing::TestWithParam<DocumentCase> {};

TEST_P(NetsendDocument, StoresOnlyWhatChanged) {
  check_document_case(GetParam(), "netsend", run_netsend);
}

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

// Table cases for the steps that upgrade one folder of stream documents:
// one document in, the stored text (or none) and the printed trail out.
#pragma once

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "util/store/target.hpp"

struct DocumentCase {
  const char *name;
  const char *before; // the document's text on disk
  const char *after;  // the stored text, or null when it must stay unwritten
  bool ok;
  // The printed trail; "{path}" and "{folder}" stand for the real paths.
  const char *lines;
};

using Step = bool (*)(const target &);

// Replaces every "{path}" and "{folder}" in `text`.
std::string with_paths(std::string text, const std::string &folder,
                       const std::string &path);

// Runs `step` over a tree whose folder `folder_name` holds the case's
// document as "doc.json", and checks result, trail and the file afterwards.
void check_document_case(const DocumentCase &c, const char *folder_name,
                         Step step);

void PrintTo(const DocumentCase &c, std::ostream *out);

std::string
document_case_name(const testing::TestParamInfo<DocumentCase> &info);

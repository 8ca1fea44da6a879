// A folder held open as a run holds it, and the account of the test itself,
// for the tests of the group commit and the kept set.
#pragma once

#include <string>

#include "util/kb/account.hpp"
#include "util/store/folder.hpp"

// `path` held open (any link on the way followed); a failure fails the test.
held_folder hold(const std::string &path);

// The running test's own uid and gid, as the owner of what it stores.
kb_account me();

#include "util/kitbox.hpp"

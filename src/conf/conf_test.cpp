#include "conf/conf.hpp"

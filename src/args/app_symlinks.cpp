#include "args/options.h"

#include "args/paths.h"

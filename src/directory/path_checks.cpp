#include "directory/path_checks.h"

#include "directory/utils.h"

#include "directory/file_system.h"

#include "directory/install_path.h"

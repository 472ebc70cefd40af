#include "args/java_static_config.h"

#include "args/java_discovery.h"

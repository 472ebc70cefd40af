#include "process/fork.h"

#include "process/capture.h"

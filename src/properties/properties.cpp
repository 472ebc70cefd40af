#include "properties/properties.h"

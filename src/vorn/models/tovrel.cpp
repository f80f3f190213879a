// The records of this module are declared whole in its header.
#include "vorn/models/tovrel.hpp"

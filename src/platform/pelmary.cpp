// The record of this module is declared whole in its header.
#include "platform/pelmary.hpp"

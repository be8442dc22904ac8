#include "tk/themed.hpp"

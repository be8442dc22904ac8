#include "client_test_env.hpp"

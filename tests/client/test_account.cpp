/*
 * Registers one test with an empty body, which passes simply by running.
 */
#include "client_test_env.hpp"
TEST(Placeholder, Account) {}
